// Ctrl-C while the GIL is released: Python's signal handlers run while the
// work goes on, and what they raise waits for it to stop.
#include "module.h"

namespace yarnel::python {

interrupts::~interrupts() { Py_XDECREF(raised_exception_); }

bool interrupts::raised()
{
    if (raised_)
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_)
        return false;
    next_ = now + std::chrono::milliseconds(50);
    const py::gil_scoped_acquire held;
    if (while_held)
        while_held();
    if (PyErr_CheckSignals() != 0) {
#if PY_VERSION_HEX >= 0x030C0000
        raised_exception_ = PyErr_GetRaisedException();
#else
        PyObject *type = nullptr;
        PyObject *trace = nullptr;
        PyErr_Fetch(&type, &raised_exception_, &trace);
        PyErr_NormalizeException(&type, &raised_exception_, &trace);
        if (trace != nullptr && raised_exception_ != nullptr)
            (void)PyException_SetTraceback(raised_exception_, trace);
        Py_XDECREF(type);
        Py_XDECREF(trace);
#endif
        raised_ = true;
    }
    return raised_;
}

void interrupts::raise_pending()
{
    if (!raised_ || raised_exception_ == nullptr)
        return;
    PyObject *exception = raised_exception_;
    raised_exception_ = nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception);
    Py_DECREF(exception);
    throw py::error_already_set();
}

} // namespace yarnel::python

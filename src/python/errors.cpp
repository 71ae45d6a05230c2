// Names and errors: the caller's path and offset arguments, the names the
// module gives back, and the one place where the library's failures become
// Python exceptions (OSError, yarnel.Fault).
#include "module.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace yarnel::python {

namespace {

// yarnel.Fault, held for the interpreter's life.
PyObject *fault_type = nullptr;

bool has_values(const fault &x)
{
    return x.cause == fault_kind::header || x.cause == fault_kind::bad_type || x.cause == fault_kind::bad_size;
}

} // namespace

// mapfile=: None, or the name of ddrescue's mapfile of the input; one that
// cannot be read or parsed raises ValueError with its line.
std::optional<mapfile> mapfile_arg(const py::handle &value)
{
    if (value.is_none())
        return std::nullopt;
    const path_arg name = to_path(value);
    mapfile map;
    if (!read_mapfile(name.bytes.c_str(), map))
        throw py::value_error("mapfile " + name.bytes + ": " + map.problem);
    return map;
}

path_arg to_path(const py::handle &value)
{
    path_arg p;
    p.original = py::reinterpret_borrow<py::object>(value);
    const py::object encoded = py::module_::import("os").attr("fsencode")(value);
    p.bytes = encoded.cast<std::string>();
    p.as_bytes = py::isinstance<py::bytes>(value) || py::isinstance<py::bytearray>(value);
    if (p.bytes.empty())
        throw py::value_error("an empty file name");
    if (p.bytes.find('\0') != std::string::npos)
        throw py::value_error("a file name with a NUL byte");
    return p;
}

// A name the module made, as the caller gave theirs: bytes for bytes.
py::object name_object(const std::string &bytes, bool as_bytes)
{
    if (as_bytes)
        return py::bytes(bytes);
    return py::module_::import("os").attr("fsdecode")(py::bytes(bytes));
}

[[noreturn]] void raise_overflow(const std::string &text)
{
    PyErr_SetString(PyExc_OverflowError, text.c_str());
    throw py::error_already_set();
}

// An int argument, or anything with __index__ (else TypeError), clamped to
// long long; overflowed tells whether it had to be.
long long int_arg(const py::handle &value, bool &overflowed)
{
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index)
        throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred() != nullptr)
        throw py::error_already_set();
    overflowed = overflow != 0;
    return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : n;
}

std::uint64_t to_offset(const py::handle &value)
{
    bool overflowed = false;
    const long long offset = int_arg(value, overflowed);
    if (offset < 0)
        throw py::value_error("offset must not be negative");
    if (overflowed)
        raise_overflow("offset " + py::str(value).cast<std::string>() + " is too large");
    return static_cast<std::uint64_t>(offset);
}

[[noreturn]] void raise_os_error(int error, const std::string &text, const py::object &filename)
{
    const py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(
        error, text.empty() ? std::string(std::strerror(error)) : text, filename);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_fault(const fault_info &f, const py::object &names)
{
    const py::object exc = py::reinterpret_borrow<py::object>(fault_type)(f.message);
    exc.attr("fault") = py::cast(f);
    exc.attr("names") = names;
    PyErr_SetObject(fault_type, exc.ptr());
    throw py::error_already_set();
}

// Raises what o holds, if anything; file names as the caller's path came.
void raise_outcome(const outcome &o, const path_arg &path, const py::object &names)
{
    if (o.error != 0) {
        const py::object file = o.error_file == path.bytes ? path.original : name_object(o.error_file, path.as_bytes);
        raise_os_error(o.error, o.error_text, file);
    }
    if (o.fault)
        raise_fault(*o.fault, names);
}

// Opens path as the walks need it: a regular file or a sized block device.
// A FIFO without a writer is not waited for.
bool open_input(input &in, const std::string &path, outcome &o)
{
    o.error_file = path;
    if (!in.open(path.c_str())) {
        o.error = in.failure().code != 0 ? in.failure().code : EIO;
        return false;
    }
    if (in.kind() == input_kind::directory) {
        o.error = EISDIR;
        return false;
    }
    if (in.kind() != input_kind::regular && (in.kind() != input_kind::block_device || !in.sized())) {
        o.error = ESPIPE;
        o.error_text = "not a regular file or a block device";
        return false;
    }
    return true;
}

// The fault as Yarnel-info tells it.
fault_info fault_of(const fault &x)
{
    fault_info f;
    f.message = x.message();
    if (x.frame >= 0) {
        f.frame = x.frame;
        f.position = x.position;
    }
    if (!x.part.empty())
        f.part = x.part;
    if (has_values(x)) {
        f.expected = x.expected;
        f.found = x.found;
    }
    return f;
}

fault_info message_fault(std::string message)
{
    fault_info f;
    f.message = std::move(message);
    return f;
}

void take_fault(const fault &x, const std::string &path, outcome &o)
{
    if (x.read_failed()) {
        o.error = x.code != 0 ? x.code : EIO;
        o.error_file = path;
    } else {
        o.fault = fault_of(x);
    }
}

// What the stream files met, as the module raises it: a refusal or a broken
// chunk as a fault, a failed call as an OSError on the file; a stop is
// Ctrl-C's, raised on its own.
void take_write_failure(const write_failure &f, outcome &o)
{
    switch (f.step) {
    case write_step::none:
    case write_step::stop:
        return;
    case write_step::refused:
        o.fault = message_fault(f.what);
        return;
    case write_step::read:
        if (f.input.cause == fault_kind::truncated)
            o.fault = message_fault(f.input.message());
        else
            take_fault(f.input, "", o);
        return;
    default:
        o.error = f.code != 0 ? f.code : EIO;
        o.error_file = f.path;
        return;
    }
}

// Why the salvage of path ended early, as the module raises it: a failed
// read as an OSError on the file, a container cut short or no stream count
// as a fault; a stop is Ctrl-C's, and the sink's failure the stream files'.
void take_salvage_failure(const salvage_failure &f, const std::string &path, outcome &o)
{
    switch (f.step) {
    case salvage_step::open:
    case salvage_step::walk:
    case salvage_step::probe:
        if (f.cause == fault_kind::truncated)
            o.fault = message_fault(f.message());
        else
            take_fault(f, path, o);
        if (o.error != 0)
            o.error_file = path;
        break;
    case salvage_step::count:
        o.fault = message_fault("no stream count: the first next_size gives none, and " + f.what + "; give streams=N");
        break;
    default:
        break;
    }
}

// A scan that could not read its file: an OSError on it.
[[noreturn]] void raise_scan_failure(const scan_failure &f, const py::object &file)
{
    raise_os_error(f.code != 0 ? f.code : EIO, "", file);
}

// What the system refused is an OSError with its errno, on the image or the
// output directory; the recovery's own refusals are ValueErrors, and a run
// that ended early an OSError on the output directory.
[[noreturn]] void raise_recovery_failure(const recovery_failure &f, bool opened, const std::vector<path_arg> &images,
                                         const path_arg &output)
{
    if (!opened && f.code != 0) {
        py::object file = output.original;
        if (f.where == recovery_failure::step::image)
            for (const path_arg &image : images)
                if (image.bytes == f.path)
                    file = image.original;
        raise_os_error(f.code, "", file);
    }
    if (!opened)
        throw py::value_error(f.message());
    raise_os_error(EIO, f.message(), output.original);
}

void init_errors(py::module_ &m)
{
    fault_type = PyErr_NewExceptionWithDoc(
        "yarnel.Fault",
        "A broken container where a result cannot be given: .fault is the ContainerFault, .names\n"
        "the stream files written before it (or None).",
        PyExc_Exception, nullptr);
    m.attr("Fault") = py::reinterpret_borrow<py::object>(fault_type);
    // Of a Fault made by hand, as of one raised here.
    m.attr("Fault").attr("fault") = py::none();
    m.attr("Fault").attr("names") = py::none();

    auto fault_class = py::class_<fault_info>(m, "ContainerFault",
                                       "Where and why a container is broken, in Yarnel's words.")
        .def_readonly("message", &fault_info::message, "The splitter's message: 'bad intro', 'fread: unexpected EOF'.")
        .def_readonly("frame", &fault_info::frame, "The frame being read, 0 for the first; None before the frames.")
        .def_readonly("position", &fault_info::position, "Byte position of that frame; None before the frames.")
        .def_readonly("part", &fault_info::part,
                      "What was being read: 'header', 'frame header', 'size table', 'chunk of stream I'; or None.")
        .def_readonly("expected", &fault_info::expected, "For header, type and size faults: the value required.")
        .def_readonly("found", &fault_info::found, "For header, type and size faults: the value found.");
    as_value(fault_class,
             "message frame position part expected found",
             &fault_info::message, &fault_info::frame, &fault_info::position, &fault_info::part,
             &fault_info::expected, &fault_info::found);
}

} // namespace yarnel::python

// yarnel.Reader and yarnel.Frame: a container walked frame by frame.
#include "module.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>

namespace yarnel::python {

namespace {

// yarnel.Frame: a struct sequence, a tuple with named fields, made in one
// allocation with its values built once. Held for the interpreter's life.
PyTypeObject *frame_struct_type = nullptr;

// A frame as the walk read it: what a Frame is made of.
struct walked_frame {
    std::uint64_t index = 0;
    std::uint64_t position = 0;
    std::uint32_t type = 0;
    std::uint32_t next_size = 0;
};

// With the GIL held: a new Frame, or null with the Python error set.
PyObject *new_frame(const walked_frame &f, const std::uint32_t *sizes, unsigned streams)
{
    // As PyStructSequence_New makes one, without its lookups of the field
    // counts in the type's dict: every field is a visible one.
    auto *made = PyObject_GC_NewVar(PyTupleObject, frame_struct_type, 5);
    if (made == nullptr)
        return nullptr;
    PyObject *out = reinterpret_cast<PyObject *>(made);
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(streams));
    bool ok = list != nullptr;
    for (unsigned i = 0; ok && i < streams; ++i) {
        PyObject *size = PyLong_FromUnsignedLong(sizes[i]);
        ok = size != nullptr;
        if (ok)
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), size);
    }
    PyObject *values[] = {PyLong_FromUnsignedLongLong(f.index), PyLong_FromUnsignedLongLong(f.position),
                          PyLong_FromUnsignedLong(f.type), PyLong_FromUnsignedLong(f.next_size), list};
    for (Py_ssize_t k = 0; k < 5; ++k) {
        ok = ok && values[k] != nullptr;
        PyStructSequence_SET_ITEM(out, k, values[k]);
    }
    PyObject_GC_Track(out);
    if (!ok) {
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

// As a struct sequence's, without its lookup of the field count.
void frame_dealloc(PyObject *self)
{
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    for (Py_ssize_t k = 0; k < 5; ++k)
        Py_XDECREF(PyStructSequence_GET_ITEM(self, k));
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject *frame_repr(PyObject *self)
{
    return PyUnicode_FromFormat("Frame(index=%R, position=%R, type=%R, next_size=%R, chunk_sizes=%R)",
                                PyStructSequence_GET_ITEM(self, 0), PyStructSequence_GET_ITEM(self, 1),
                                PyStructSequence_GET_ITEM(self, 2), PyStructSequence_GET_ITEM(self, 3),
                                PyStructSequence_GET_ITEM(self, 4));
}

class reader_object {
public:
    reader_object(const py::handle &path_object, const py::handle &offset) : path_(to_path(path_object))
    {
        const std::uint64_t start = to_offset(offset);
        outcome o;
        {
            py::gil_scoped_release unlocked;
            if (open_input(in_, path_.bytes, o) && !reader_.open(in_, start))
                take_fault(reader_.failure(), path_.bytes, o);
        }
        // A broken container is kept, for .fault.
        fault_ = o.fault;
        o.fault.reset();
        raise_outcome(o, path_);
        open_ = true;
        keep_state();
    }

    // The next frame (a Frame), or None after the last or at a fault. While
    // the caller passes the frames' chunks over, frames are walked in
    // batches, the GIL released once for each; the walk goes back to the
    // current frame when its chunks are read after all.
    py::object next_frame()
    {
        const busy_guard guard(busy_);
        py::object f = next_walked();
        // Past the last frame, or at a fault, there are no chunks.
        if (f.is_none())
            current_sizes_.clear();
        return f;
    }

    // With busy_ held.
    py::object next_walked()
    {
        check_open();
        // Chunks read: the caller reads them frame by frame, walk no further.
        batch_ = read_any_ ? 1 : std::min(batch_ * 2, max_batch);
        read_any_ = false;
        if (next_ahead_ < ahead_.size()) {
            current_ = ahead_[next_ahead_];
            const auto sizes = ahead_sizes_.begin() + static_cast<std::ptrdiff_t>(next_ahead_ * streams_);
            current_sizes_.assign(sizes, sizes + streams_);
            ++next_ahead_;
            behind_ = next_ahead_ < ahead_.size() || ahead_ended_;
            keep_state();
            return current_frame();
        }
        outcome o;
        if (ahead_ended_) {
            // What the batch's walk met after its last frame.
            ahead_ended_ = false;
            behind_ = false;
            o = std::move(ahead_end_);
            ahead_end_ = outcome();
        } else {
            if (fault_ || reader_.finished() || !reader_.header())
                return py::none();
            bool got = false;
            {
                py::gil_scoped_release unlocked;
                got = walk(o);
            }
            if (got) {
                in_frame_ = true;
                keep_state();
                return current_frame();
            }
        }
        fault_ = o.fault;
        o.fault.reset();
        keep_state();
        raise_outcome(o, path_);
        return py::none();
    }

    // The next size bytes of the current frame's chunks; all that is left by
    // default.
    py::bytes read(const py::handle &size_object)
    {
        bool overflowed = false;
        long long size = int_arg(size_object, overflowed);
        const busy_guard guard(busy_);
        check_open();
        const std::uint64_t left = current_remaining();
        if (size < 0)
            size = static_cast<long long>(left);
        if (static_cast<std::uint64_t>(size) > left)
            throw py::value_error("size " + py::str(size_object).cast<std::string>() + " is more than the " +
                                  std::to_string(left) + " chunk bytes left in the frame");
        catch_up();
        return read_bytes(static_cast<std::size_t>(size));
    }

    // The current frame's chunks, stream 0 first.
    std::vector<py::bytes> chunks()
    {
        const busy_guard guard(busy_);
        check_open();
        if (!in_frame_ || fault_)
            throw py::value_error("no current frame: call next_frame() first");
        if (current_remaining() != current_payload())
            throw py::value_error("the frame's chunks are read in part already");
        catch_up();
        std::vector<py::bytes> out;
        for (const std::uint32_t size : current_sizes_)
            out.push_back(read_bytes(size));
        return out;
    }

    void close()
    {
        const busy_guard guard(busy_);
        open_ = false;
        reader_ = frame_reader();
        in_.close();
        ahead_.clear();
        ahead_sizes_.clear();
        next_ahead_ = 0;
        ahead_ended_ = behind_ = false;
        keep_state();
    }

    // What another thread may ask while one reads: the state after the last
    // call, kept with the GIL held, never the reader's own fields, which the
    // reading thread changes without it.
    [[nodiscard]] std::optional<unsigned> streams() const
    {
        return state_.streams != 0 ? std::optional<unsigned>(state_.streams) : std::nullopt;
    }
    [[nodiscard]] const std::optional<fault_info> &fault_value() const { return fault_; }
    [[nodiscard]] bool finished() const { return state_.finished; }
    [[nodiscard]] bool closed() const { return !open_; }
    [[nodiscard]] std::uint64_t remaining() const { return state_.remaining; }
    [[nodiscard]] std::uint64_t position() const { return state_.position; }

private:
    // Frames walked ahead at most, and the bytes a batch walks past its
    // first frame: on a slow disk a batch costs a read at most.
    static constexpr std::uint32_t max_batch = 1024;
    static constexpr std::uint64_t batch_bytes = 256 << 10;

    void check_open() const
    {
        if (!open_)
            throw py::value_error("the reader is closed");
    }

    // Without the GIL: the next frame, made current, and up to batch_ - 1
    // more behind it while no batch_bytes have been passed. False, with
    // what stopped it, when there is no next frame.
    bool walk(outcome &o)
    {
        frame f;
        if (!reader_.next(f)) {
            if (reader_.failure())
                take_fault(reader_.failure(), path_.bytes, o);
            return false;
        }
        streams_ = reader_.stream_count();
        current_ = {f.index, f.position, f.type, f.next_size};
        current_sizes_ = f.chunk_sizes;
        ahead_.clear();
        ahead_sizes_.clear();
        next_ahead_ = 0;
        const std::uint64_t from = reader_.position();
        for (std::uint32_t n = 1; n < batch_ && reader_.position() - from < batch_bytes; ++n) {
            if (!reader_.next(f)) {
                ahead_ended_ = true;
                if (reader_.failure())
                    take_fault(reader_.failure(), path_.bytes, ahead_end_);
                break;
            }
            ahead_.push_back({f.index, f.position, f.type, f.next_size});
            ahead_sizes_.insert(ahead_sizes_.end(), f.chunk_sizes.begin(), f.chunk_sizes.end());
        }
        behind_ = !ahead_.empty() || ahead_ended_;
        return true;
    }

    // With the walk past the current frame: back to the start of its chunks.
    void catch_up()
    {
        read_any_ = true;
        if (!behind_)
            return;
        frame f;
        bool back = false;
        outcome o;
        {
            py::gil_scoped_release unlocked;
            back = reader_.resume(current_.position, streams_, current_.index) && reader_.next(f);
            if (!back)
                take_fault(reader_.failure(), path_.bytes, o);
            if (!back && o.error == 0 && !o.fault)
                o.error = EIO;
        }
        ahead_.clear();
        ahead_sizes_.clear();
        next_ahead_ = 0;
        ahead_ended_ = behind_ = false;
        ahead_end_ = outcome();
        if (!back) {
            fault_ = o.fault;
            keep_state();
            raise_outcome(o, path_);
            raise_fault(*fault_);
        }
        keep_state();
    }

    py::object current_frame()
    {
        PyObject *made = new_frame(current_, current_sizes_.data(), streams_);
        if (made == nullptr)
            throw py::error_already_set();
        return py::reinterpret_steal<py::object>(made);
    }

    [[nodiscard]] std::uint64_t current_remaining() const
    {
        if (!in_frame_ || fault_)
            return 0;
        return behind_ ? current_payload() : reader_.remaining();
    }

    // With the GIL held, by the thread that holds busy_ (or builds this).
    void keep_state()
    {
        state_.position = behind_ ? current_.position + 8 + 4 * std::uint64_t{streams_} : reader_.position();
        state_.remaining = current_remaining();
        state_.streams = reader_.stream_count();
        state_.finished = !behind_ && reader_.finished();
    }

    [[nodiscard]] std::uint64_t current_payload() const
    {
        std::uint64_t total = 0;
        for (const std::uint32_t s : current_sizes_)
            total += s;
        return total;
    }

    py::bytes read_bytes(std::size_t size)
    {
        // In pieces, the buffer growing with what was read: a size table
        // may announce gigabytes that a small file does not hold.
        constexpr std::size_t piece = 1 << 20;
        std::string buffer;
        bool done = true;
        outcome o;
        {
            py::gil_scoped_release unlocked;
            while (done && buffer.size() < size) {
                const std::size_t at = buffer.size();
                const std::size_t n = std::min(piece, size - at);
                buffer.resize(at + n);
                done = reader_.read(reinterpret_cast<std::uint8_t *>(buffer.data() + at), n);
            }
            if (!done)
                take_fault(reader_.failure(), path_.bytes, o);
        }
        if (!done)
            fault_ = o.fault;
        keep_state();
        raise_outcome(o, path_);
        if (!done)
            raise_fault(*fault_);
        return py::bytes(buffer);
    }

    path_arg path_;
    input in_;
    frame_reader reader_;
    std::optional<fault_info> fault_;
    // The frame last given, and its chunk sizes.
    walked_frame current_;
    std::vector<std::uint32_t> current_sizes_;
    unsigned streams_ = 0;
    // Frames the last batch walked past the current one, not given yet
    // (their chunk sizes one after the other), and what the walk met after
    // them when it stopped at a fault or the end.
    std::vector<walked_frame> ahead_;
    std::vector<std::uint32_t> ahead_sizes_;
    std::size_t next_ahead_ = 0;
    bool ahead_ended_ = false;
    outcome ahead_end_;
    // The walk is past the current frame.
    bool behind_ = false;
    std::uint32_t batch_ = 1;
    bool read_any_ = false;
    bool in_frame_ = false;
    bool open_ = false;
    struct {
        std::uint64_t position = 0;
        std::uint64_t remaining = 0;
        unsigned streams = 0;
        bool finished = false;
    } state_;
    std::atomic<bool> busy_{false};
};

// The Reader type, for its instances' C++ object to be found at once.
PyTypeObject *reader_struct_type = nullptr;

reader_object &reader_of(PyObject *self)
{
    auto *made = reinterpret_cast<py::detail::instance *>(self);
    if (Py_TYPE(self) == reader_struct_type && made->simple_layout && made->simple_holder_constructed)
        return *static_cast<reader_object *>(made->simple_value_holder[0]);
    return py::handle(self).cast<reader_object &>();
}

// A for loop's next(): straight to the reader, without the bindings' call.
PyObject *reader_iternext(PyObject *self)
{
    try {
        py::object f = reader_of(self).next_frame();
        return f.is_none() ? nullptr : f.release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

} // namespace

void init_frames(py::module_ &m)
{
    static PyStructSequence_Field frame_fields[] = {
        {"index", "0 for the first frame."},
        {"position", "Byte position of its type field in the file."},
        {"type", "Always 3."},
        {"next_size", "The size of the next frame, 0 in the last."},
        {"chunk_sizes", "One chunk size per stream."},
        {nullptr, nullptr}};
    static PyStructSequence_Desc frame_desc = {
        "yarnel.Frame", "A frame of a container, as checked by the walk: a tuple with named fields.", frame_fields, 5};
    frame_struct_type = PyStructSequence_NewType(&frame_desc);
    if (frame_struct_type == nullptr)
        throw py::error_already_set();
    frame_struct_type->tp_repr = frame_repr;
    frame_struct_type->tp_dealloc = frame_dealloc;
    PyType_Modified(frame_struct_type);
    m.attr("Frame") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(frame_struct_type));

    auto reader_class = py::class_<reader_object>(m, "Reader",
                              "A container walked frame by frame, as Yarnel walks it. Iterating gives the\n"
                              "frames; a fault ends the walk and is kept in .fault. Use it in a with block.")
        .def("next_frame", &reader_object::next_frame,
             "The next frame (its chunks not yet read are passed over), or None after the last or at a fault.")
        .def("read", &reader_object::read, py::arg("size") = -1,
             "The next size bytes of the current frame's chunks (stream 0 first); all that is left by default.\n"
             "Raises Fault when the input ends first.")
        .def("chunks", &reader_object::chunks, "The current frame's chunks as bytes, one per stream.")
        .def("close", &reader_object::close, "Closes the file.")
        .def_property_readonly("streams", &reader_object::streams, "The stream count, or None.")
        .def_property_readonly("fault", &reader_object::fault_value, "None, or the ContainerFault met.")
        .def_property_readonly("finished", &reader_object::finished, "True once past the last frame.")
        .def_property_readonly("closed", &reader_object::closed, "True once closed.")
        .def_property_readonly("remaining", &reader_object::remaining, "Chunk bytes of the current frame not read.")
        .def_property_readonly("position", &reader_object::position, "Where the next read starts in the file.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](reader_object &r) {
            py::object f = r.next_frame();
            if (f.is_none())
                throw py::stop_iteration();
            return f;
        })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](reader_object &r, const py::args &) {
            r.close();
            return false;
        });
    // for loops call the slot, not __next__.
    reader_struct_type = reinterpret_cast<PyTypeObject *>(reader_class.ptr());
    reader_struct_type->tp_iternext = reader_iternext;
    PyType_Modified(reader_struct_type);

    m.def(
        "frames",
        [](const py::handle &path, const py::handle &offset) { return std::make_unique<reader_object>(path, offset); },
        py::arg("path"), py::arg("offset") = 0,
        "An iterator of the container's frames (a Reader): it stops at the last frame or a fault, kept in .fault.");
    m.def(
        "open",
        [](const py::handle &path, const py::handle &offset) { return std::make_unique<reader_object>(path, offset); },
        py::arg("path"), py::arg("offset") = 0, "A Reader of the container at offset in path, for a with block.");
}

} // namespace yarnel::python

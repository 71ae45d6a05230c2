// The yarnel Python module: the library's reader, scanner and salvage as
// Python objects, and Yarnel's split.
//
// Nothing here may end the interpreter: only the library's reader, input,
// scanner, salvage and stream files are called, which return faults as
// values, never the checked stream calls of <yarnel/util.h>. The work runs
// without the GIL; Python objects are made, and exceptions raised, once it
// is held again.
#include "cli/files.h"
#include "cli/recover_map.h"
#include "cli/recover_report.h"
#include "cli/stream_files.h"

#include <yarnel/format.h>
#include <yarnel/input.h>
#include <yarnel/mapfile.h>
#include <yarnel/reader.h>
#include <yarnel/recovery.h>
#include <yarnel/salvage.h>
#include <yarnel/scan.h>
#include <yarnel/stream_files.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace py = pybind11;
using namespace yarnel;

namespace {

// ---- What the calls give back

// A broken container, as the programs tell it.
struct fault_info {
    std::string message;
    std::optional<std::int64_t> frame;
    std::optional<std::uint64_t> position;
    std::optional<std::string> part;
    std::optional<std::uint32_t> expected;
    std::optional<std::uint32_t> found;
};

struct header_field {
    unsigned offset = 0;
    std::string name;
    std::uint32_t value = 0;
    std::string verdict;
};

struct info_result {
    py::object path;
    std::uint64_t container_start = 0;
    std::optional<std::vector<header_field>> header;
    std::optional<py::bytes> free;
    std::optional<std::uint32_t> first_next_size;
    std::optional<unsigned> streams;
    std::uint64_t frames = 0;
    std::vector<std::uint64_t> payload;
    std::optional<fault_info> fault;
    [[nodiscard]] bool ok() const { return !fault.has_value(); }
};

struct candidate_info {
    std::uint64_t offset = 0;
    std::string status;
    std::optional<unsigned> streams;
    std::uint64_t frames = 0;
    std::optional<std::uint64_t> length;
    std::optional<std::string> fault;
    std::optional<std::uint64_t> fault_frame;
    std::optional<std::uint64_t> fault_position;
    std::optional<std::uint64_t> inside;
};

struct gap_info {
    std::optional<std::uint64_t> after_frame;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::string fault;
    std::uint64_t frames_lost = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> unreadable;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> untried;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> mapfile;
};

struct stream_file_info {
    py::object name;
    std::uint64_t bytes_written = 0;
};

struct salvage_result {
    py::object file;
    std::uint64_t container_start = 0;
    std::optional<std::string> header_fault;
    unsigned stream_count = 0;
    std::string stream_count_from;
    std::optional<std::string> stream_count_note;
    std::optional<unsigned> stream_count_hint;
    std::vector<gap_info> gaps;
    std::vector<stream_file_info> streams;
    std::uint64_t frames_salvaged = 0;
    std::uint64_t frames_lost = 0;
    std::uint64_t bytes_skipped = 0;
    std::uint64_t bytes_after_last_frame = 0;
    int status = 0;
    // Where and why the container ended before the file did.
    std::optional<std::uint64_t> stopped_at;
    std::optional<std::string> stopped_by;
};

// A call that failed: an errno with the file it concerns, or a broken
// container. Filled without the GIL, raised with it.
struct outcome {
    int error = 0;             // OSError when not 0
    std::string error_text;    // "" for strerror(error)
    std::string error_file;    // bytes of the name
    std::optional<fault_info> fault;  // yarnel.Fault
};

// ---- Names and errors

// A name as bytes, as os.fsencode gives it, and how it came.
struct path_arg {
    std::string bytes;
    py::object original;
    bool as_bytes = false;
};

path_arg to_path(const py::handle &value);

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

// yarnel.Fault, held for the interpreter's life.
PyObject *fault_type = nullptr;

[[noreturn]] void raise_os_error(int error, const std::string &text, const py::object &filename)
{
    const py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(
        error, text.empty() ? std::string(std::strerror(error)) : text, filename);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_fault(const fault_info &f, const py::object &names = py::none())
{
    const py::object exc = py::reinterpret_borrow<py::object>(fault_type)(f.message);
    exc.attr("fault") = py::cast(f);
    exc.attr("names") = names;
    PyErr_SetObject(fault_type, exc.ptr());
    throw py::error_already_set();
}

// Raises what o holds, if anything; file names as the caller's path came.
void raise_outcome(const outcome &o, const path_arg &path, const py::object &names = py::none())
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
        o.error = in.error() != 0 ? in.error() : EIO;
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

bool has_values(const fault &x)
{
    return x.kind == fault_kind::header || x.kind == fault_kind::bad_type || x.kind == fault_kind::bad_size;
}

// The fault as Yarnel-info tells it.
fault_info fault_of(const fault &x)
{
    fault_info f;
    f.message = x.message;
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

// A reader's fault that is a failed read rather than a broken container.
bool is_read_failure(const fault &x)
{
    return x.kind == fault_kind::read_error || x.kind == fault_kind::unreadable || x.kind == fault_kind::seek;
}

void take_fault(const fault &x, const std::string &path, outcome &o)
{
    if (is_read_failure(x)) {
        o.error = x.error != 0 ? x.error : EIO;
        o.error_file = path;
    } else {
        o.fault = fault_of(x);
    }
}

// One call at a time on an object that threads share.
class busy_guard {
public:
    explicit busy_guard(std::atomic<bool> &busy) : busy_(busy)
    {
        if (busy_.exchange(true))
            throw std::runtime_error("in use by another thread");
    }
    ~busy_guard() { busy_ = false; }
    busy_guard(const busy_guard &) = delete;
    busy_guard &operator=(const busy_guard &) = delete;

private:
    std::atomic<bool> &busy_;
};

// Ctrl-C while the GIL is released: at most every 50 ms the work takes the
// GIL back for a moment, for Python's signal handlers to run. What a handler
// raised is kept until the work has stopped and the GIL is held again. Made
// and destroyed with the GIL held; asked by one thread at a time.
class interrupts {
public:
    interrupts() = default;
    interrupts(const interrupts &) = delete;
    interrupts &operator=(const interrupts &) = delete;
    ~interrupts() { Py_XDECREF(raised_exception_); }

    // Without the GIL: whether a handler has raised; the work then stops.
    bool raised()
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

    [[nodiscard]] bool pending() const { return raised_; }

    // Run each time the GIL is taken back: what the work shows to other
    // threads is brought up to date there.
    std::function<void()> while_held;

    // With the GIL: raises what a handler raised, if one did.
    void raise_pending()
    {
        if (!raised_ || raised_exception_ == nullptr)
            return;
        PyObject *exception = raised_exception_;
        raised_exception_ = nullptr;
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception);
        Py_DECREF(exception);
        throw py::error_already_set();
    }

private:
    std::chrono::steady_clock::time_point next_{};
    bool raised_ = false;
    PyObject *raised_exception_ = nullptr;  // normalized, with its traceback
};

// ---- info

struct info_work {
    std::uint8_t header[header_size] = {};
    bool have_header = false;
    bool have_first_next_size = false;
    std::uint32_t first_next_size = 0;
    unsigned streams = 0;
    std::uint64_t frames = 0;
    std::vector<std::uint64_t> payload;
    outcome o;
};

// Walks the container as the splitter would, to its end or first fault, as
// Yarnel-info does.
void examine(const std::string &path, std::uint64_t start, info_work &w)
{
    input in;
    if (!open_input(in, path, w.o))
        return;
    w.o.error_file.clear();
    frame_reader reader;
    const bool opened = reader.open(in, start);
    if (reader.header() != nullptr) {
        std::memcpy(w.header, reader.header(), header_size);
        w.have_header = true;
    }
    w.have_first_next_size = reader.has_first_next_size();
    w.first_next_size = reader.first_next_size();
    const bool header_sound = w.have_header && reader.failure().kind != fault_kind::header;
    if (header_sound && start > static_cast<std::uint64_t>(LONG_MAX) - header_size) {
        w.o.fault = message_fault("offset too large");
        return;
    }
    // The splitter creates its stream files between learning the count and
    // going back to the first frame.
    if (reader.stream_count() != 0 && (opened || reader.failure().kind == fault_kind::seek)) {
        const std::string refusal = cli::stream_names_refusal(path.c_str(), reader.stream_count(), cli::facts_of(in));
        if (!refusal.empty()) {
            w.streams = reader.stream_count();
            w.o.fault = message_fault(refusal);
            return;
        }
    }
    if (!opened) {
        take_fault(reader.failure(), path, w.o);
        return;
    }
    w.streams = reader.stream_count();
    w.payload.assign(w.streams, 0);
    frame f;
    while (reader.next(f)) {
        if (!reader.skip(reader.remaining()))
            break;
        ++w.frames;
        for (unsigned i = 0; i < w.streams; ++i)
            w.payload[i] += f.chunk_sizes[i];
    }
    if (reader.failure())
        take_fault(reader.failure(), path, w.o);
}

std::uint32_t peek_be(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

info_result info(const py::handle &path_object, const py::handle &offset)
{
    const path_arg path = to_path(path_object);
    const std::uint64_t start = to_offset(offset);
    info_work w;
    {
        py::gil_scoped_release unlocked;
        examine(path.bytes, start, w);
    }
    if (w.o.error != 0)
        raise_outcome(w.o, path);
    info_result r;
    r.path = path.original;
    r.container_start = start;
    if (w.have_header) {
        std::vector<header_field> fields;
        for (const header_check &check : header_checks) {
            const std::uint32_t value = peek_be(w.header + check.offset);
            fields.push_back({check.offset, check.name, value, value == check.required ? "ok" : check.message});
        }
        r.header = std::move(fields);
        r.free = py::bytes(reinterpret_cast<const char *>(w.header + 0x08), 16);
    }
    if (w.have_first_next_size)
        r.first_next_size = w.first_next_size;
    if (w.streams != 0)
        r.streams = w.streams;
    r.frames = w.frames;
    r.payload = w.payload;
    r.fault = w.o.fault;
    return r;
}

// ---- The reader: frames and open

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

// ---- scan

std::string scan_fault_text(const fault &x)
{
    if (x.kind == fault_kind::unreadable)
        return std::string("fread: ") + std::strerror(x.error);
    return x.message;
}

candidate_info candidate_of(const candidate &c)
{
    candidate_info r;
    r.offset = c.offset;
    r.status = c.complete ? "complete" : "broken";
    if (c.streams != 0)
        r.streams = c.streams;
    r.frames = c.frames;
    if (c.complete)
        r.length = c.end - c.offset;
    else {
        r.fault = scan_fault_text(c.failure);
        if (c.failure.frame >= 0)
            r.fault_frame = static_cast<std::uint64_t>(c.failure.frame);
        r.fault_position = c.failure.position;
    }
    r.inside = c.inside;
    return r;
}

class scan_object {
public:
    scan_object(const py::handle &path_object, bool nested, const py::handle &mapfile_object)
        : path_(to_path(path_object))
    {
        const std::optional<mapfile> map = mapfile_arg(mapfile_object);
        outcome o;
        {
            py::gil_scoped_release unlocked;
            if (open_input(in_, path_.bytes, o)) {
                if (map)
                    in_.set_mapfile(*map);
                scan_options options;
                options.nested = nested;
                options.stop = [this] { return interrupts_.raised(); };
                scanner_.start(in_, options);
            }
        }
        raise_outcome(o, path_);
        interrupts_.while_held = [this] { keep_state(); };
    }

    candidate_info next()
    {
        const busy_guard guard(busy_);
        if (done_)
            throw py::stop_iteration();
        std::optional<candidate> c;
        {
            py::gil_scoped_release unlocked;
            c = scanner_.next();
        }
        keep_state();
        if (c)
            return candidate_of(*c);
        done_ = true;
        // A scan stopped by Ctrl-C is over.
        interrupts_.raise_pending();
        if (const scan_failure &failed = scanner_.failure())
            raise_os_error(failed.error != 0 ? failed.error : EIO, "", path_.original);
        throw py::stop_iteration();
    }

    // As of the last candidate, or of the last moment a scan under way took
    // the GIL: the input's list grows without it.
    [[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint64_t>> unreadable() const
    {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        out.reserve(unreadable_.size());
        for (const byte_range &r : unreadable_)
            out.emplace_back(r.from, r.to);
        return out;
    }

    [[nodiscard]] std::uint64_t hidden() const { return hidden_; }

private:
    // With the GIL held, by the thread that scans.
    void keep_state()
    {
        unreadable_ = in_.unreadable();
        hidden_ = scanner_.hidden();
    }

    path_arg path_;
    input in_;
    scanner scanner_;
    interrupts interrupts_;
    std::vector<byte_range> unreadable_;
    std::uint64_t hidden_ = 0;
    bool done_ = false;
    std::atomic<bool> busy_{false};
};

// ---- carve

constexpr std::size_t carve_piece = 1 << 20;

std::string hex_of(std::uint64_t value)
{
    char text[24];
    (void)std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// A temporary file's name in the folder, as Yarnel-scan names its own: short
// whatever the target's, so that a carve of the longest name still fits.
std::string temporary_in(const std::string &directory, std::random_device &random)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = cli::directory_prefix(directory.c_str()) + ".yarnel-";
    for (int i = 0; i < 3; ++i) {
        const unsigned value = random();
        for (int shift = 0; shift < 32; shift += 4)
            out += digits[(value >> shift) & 0xF];
    }
    return out + ".tmp";
}

// Writes [offset, offset + length) of path to DIR/NAME@0xOFFSET.bin as
// Yarnel-scan writes a carve: under a temporary name in DIR, flushed to the
// disk, renamed over it and the folder flushed, so that the name never
// holds half a carve; the temporary is removed on a failure and on Ctrl-C.
// Refused as Yarnel-scan refuses: a symbolic link, the input itself,
// anything but a regular file.
void carve_work(const std::string &path, std::uint64_t offset, std::uint64_t length, const std::string &directory,
                std::string &target, bool &out_of_range, outcome &o, interrupts &stop)
{
    input in;
    if (!open_input(in, path, o))
        return;
    if (offset > in.size() || length > in.size() - offset) {
        out_of_range = true;
        return;
    }
    const cli::file_facts folder = cli::facts_of(directory.c_str());
    if (!folder.exists || !folder.directory) {
        o.error = folder.exists ? ENOTDIR : ENOENT;
        o.error_file = directory;
        return;
    }
    const std::size_t cut = path.rfind('/');
    target = cli::directory_prefix(directory.c_str()) + (cut == std::string::npos ? path : path.substr(cut + 1)) + "@" +
             hex_of(offset) + ".bin";
    if (cli::is_symbolic_link(target.c_str())) {
        o.fault = message_fault("carve " + target + " is a symbolic link");
        return;
    }
    const cli::file_facts existing = cli::facts_of(target.c_str());
    if (cli::same_file(existing, cli::facts_of(in))) {
        o.fault = message_fault("carve " + target + " is a scanned file");
        return;
    }
    if (existing.exists && !existing.regular) {
        o.fault = message_fault("carve " + target + " exists and is not a regular file");
        return;
    }
    std::string temporary;
    int fd = -1;
    std::random_device random;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
        temporary = temporary_in(directory, random);
        // O_EXCL: never an existing file, nor a link placed there.
        fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    const auto fail = [&](int error, const std::string &file) {
        o.error = error != 0 ? error : EIO;
        o.error_file = file;
        if (fd >= 0)
            (void)::close(fd);
        (void)unlink(temporary.c_str());
    };
    if (fd < 0) {
        o.error = errno != 0 ? errno : EIO;
        o.error_file = temporary;
        return;
    }
    struct stat old;
    if (existing.exists && stat(target.c_str(), &old) == 0)
        (void)fchmod(fd, old.st_mode & 07777);
    std::vector<std::uint8_t> buffer(carve_piece);
    for (std::uint64_t at = offset, end = offset + length; at != end;) {
        if (stop.raised()) {
            (void)::close(fd);
            (void)unlink(temporary.c_str());
            return;
        }
        const std::size_t n = end - at < carve_piece ? static_cast<std::size_t>(end - at) : carve_piece;
        std::size_t got = 0;
        if (!in.read_at(at, buffer.data(), n, got) || got != n || in.unreadable_in(at, at + n)) {
            fail(got != n ? in.error() : EIO, path);
            return;
        }
        for (std::size_t done = 0; done != n;) {
            const ssize_t wrote = ::write(fd, buffer.data() + done, n - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0) {
                fail(errno, target);
                return;
            }
            done += static_cast<std::size_t>(wrote);
        }
        at += n;
    }
    if (fsync(fd) != 0) {
        fail(errno, target);
        return;
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0 || rename(temporary.c_str(), target.c_str()) != 0) {
        fail(errno, target);
        return;
    }
    // As Yarnel-scan has it: a file system that cannot flush a folder at all
    // (EINVAL, ENOTSUP) is no failure; the carve is on the disk either way.
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || (fsync(dir) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP)) {
        o.error = errno != 0 ? errno : EIO;
        o.error_text = std::string("the carve is in place, but its folder could not be flushed: ") + std::strerror(o.error);
        o.error_file = directory;
    }
    if (dir >= 0)
        (void)::close(dir);
}

py::object carve(const py::handle &path_object, const candidate_info &c, const py::handle &directory_object)
{
    const path_arg path = to_path(path_object);
    const path_arg directory = to_path(directory_object);
    if (c.status != "complete" || !c.length)
        throw py::value_error("only a complete candidate is carved");
    std::string target;
    bool out_of_range = false;
    outcome o;
    interrupts stop;
    {
        py::gil_scoped_release unlocked;
        carve_work(path.bytes, c.offset, *c.length, directory.bytes, target, out_of_range, o, stop);
    }
    stop.raise_pending();
    if (out_of_range)
        throw py::value_error("the candidate does not lie within the file");
    if (o.error != 0) {
        const py::object file = o.error_file == path.bytes        ? path.original
                                : o.error_file == directory.bytes ? directory.original
                                                                  : name_object(o.error_file, directory.as_bytes);
        raise_os_error(o.error, o.error_text, file);
    }
    raise_outcome(o, path);
    return name_object(target, directory.as_bytes);
}

// ---- Stream files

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
        if (f.input.kind == fault_kind::truncated)
            o.fault = message_fault(f.input.message);
        else
            take_fault(f.input, "", o);
        return;
    default:
        o.error = f.error != 0 ? f.error : EIO;
        o.error_file = f.file;
        return;
    }
}

// ---- split

constexpr std::size_t copy_piece = 256 << 10;
// The pieces Yarnel copies a chunk in; copy_piece is a multiple.
constexpr std::size_t yarnel_piece = 2048;
static_assert(copy_piece % yarnel_piece == 0);

// Yarnel's split: the stream files it writes, and on a fault what its files
// would keep: every frame before it, and of a frame cut short by the end of
// the input, each chunk's bytes up to there.
void split_work(const std::string &path, std::uint64_t start, const std::string &stem, std::vector<std::string> &names,
                outcome &o, interrupts &stop)
{
    input in;
    if (!open_input(in, path, o))
        return;
    o.error_file.clear();
    frame_reader reader;
    const bool opened = reader.open(in, start);
    if (!opened && (reader.failure().kind == fault_kind::header || reader.header() == nullptr)) {
        take_fault(reader.failure(), path, o);
        return;
    }
    if (start > static_cast<std::uint64_t>(LONG_MAX) - header_size) {
        o.fault = message_fault("offset too large");
        return;
    }
    if (!opened) {
        take_fault(reader.failure(), path, o);
        return;
    }
    const unsigned count = reader.stream_count();
    yarnel::stream_files files;
    const bool created = files.create_in_turn(count, prefix_naming(stem), in);
    for (unsigned i = 0; i < files.count(); ++i)
        names.push_back(files.name(i));
    if (!created) {
        take_write_failure(files.failure(), o);
        return;
    }
    std::vector<std::uint8_t> buffer(copy_piece);
    frame f;
    bool failed = false;
    // Stopped by Ctrl-C, the files keep the frames before the one being
    // copied.
    bool stopped = false;
    while (!failed && !(stopped = stop.raised()) && reader.next(f)) {
        if (!files.begin_frame(f.chunk_sizes.data(), count)) {
            take_write_failure(files.failure(), o);
            break;
        }
        for (unsigned i = 0; i < count && !failed; ++i) {
            for (std::uint64_t left = f.chunk_sizes[i]; left != 0;) {
                if (stop.raised()) {
                    stopped = true;
                    failed = true;
                    if (!files.drop_frame())
                        take_write_failure(files.failure(), o);
                    break;
                }
                std::size_t n = left < copy_piece ? static_cast<std::size_t>(left) : copy_piece;
                // Of a chunk that the end of the input cuts, the file keeps
                // what Yarnel's copy writes before it reports: its whole
                // pieces.
                const std::uint64_t here = reader.position();
                const std::uint64_t there = reader.stream_size() > here ? reader.stream_size() - here : 0;
                const bool short_piece = reader.sized() && there < n;
                if (short_piece)
                    n = static_cast<std::size_t>(there / yarnel_piece * yarnel_piece);
                if (n != 0 && !reader.read(buffer.data(), n)) {
                    failed = true;
                    break;
                }
                if (n != 0 && !files.write(i, buffer.data(), n)) {
                    take_write_failure(files.failure(), o);
                    failed = true;
                    break;
                }
                left -= n;
                if (short_piece) {
                    // Meets the end, which the reader tells as the splitter
                    // does: fewer bytes are left than this asks for.
                    (void)reader.read(buffer.data(), static_cast<std::size_t>(left < copy_piece ? left : copy_piece));
                    failed = true;
                    break;
                }
            }
        }
        if (!failed && !files.end_frame()) {
            take_write_failure(files.failure(), o);
            failed = true;
        }
    }
    if (o.error == 0 && !stopped && reader.failure())
        take_fault(reader.failure(), path, o);
    // A write error on a buffered file may only show as they are closed;
    // a frame cut short by the input keeps what was copied of it.
    const bool failed_before = static_cast<bool>(files.failure());
    if (!files.finish() && !failed_before && o.error == 0)
        take_write_failure(files.failure(), o);
}

py::list split(const py::handle &path_object, const py::handle &offset, const py::handle &prefix_object)
{
    const path_arg path = to_path(path_object);
    const std::uint64_t start = to_offset(offset);
    const path_arg stem = prefix_object.is_none() ? path : to_path(prefix_object);
    std::vector<std::string> names;
    outcome o;
    interrupts stop;
    {
        py::gil_scoped_release unlocked;
        split_work(path.bytes, start, stem.bytes, names, o, stop);
    }
    stop.raise_pending();
    py::list out;
    for (const std::string &name : names)
        out.append(name_object(name, stem.as_bytes));
    raise_outcome(o, path, out);
    return out;
}

// ---- salvage

// The library's stream files as the salvage's sink, with the gaps kept for
// the result. Ctrl-C is asked between pieces: the frame is taken back.
class files_sink : public stream_files_sink {
public:
    files_sink(yarnel::stream_files &files, const std::string &stem, const input &in, interrupts &stop)
        : stream_files_sink(files, prefix_naming(stem), in)
    {
        stop_when([&stop] { return stop.raised(); });
    }

    void take_gap(const salvage_gap &g) override
    {
        stream_files_sink::take_gap(g);
        gaps.push_back(g);
    }

    std::vector<salvage_gap> gaps;
};

struct salvage_work {
    salvage_summary summary;
    std::vector<salvage_gap> gaps;
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::uint64_t salvaged = 0;
    outcome o;
};

void salvage_run(const std::string &path, std::uint64_t start, std::uint64_t end, const std::string &stem,
                 unsigned streams, salvage_work &w, interrupts &stop, const mapfile *map,
                 const std::string &map_name)
{
    input in;
    if (!open_input(in, path, w.o))
        return;
    if (map != nullptr)
        in.set_mapfile(*map);
    w.o.error_file.clear();
    yarnel::stream_files files;
    files_sink sink(files, stem, in, stop);
    // The mapfile is the caller's: no stream file may write over it.
    if (map != nullptr)
        sink.keep_apart({kept_file{map_name, "the mapfile"}});
    salvage_options options;
    options.start = start;
    options.streams = streams;
    options.end = end;
    options.stop = [&stop] { return stop.raised(); };
    w.summary = yarnel::salvage(in, options, sink);
    take_write_failure(files.failure(), w.o);
    const salvage_summary &s = w.summary;
    const auto read_failure = [&](const fault &x) {
        if (x.kind == fault_kind::truncated)
            w.o.fault = message_fault(x.message);
        else
            take_fault(x, path, w.o);
        if (w.o.error != 0)
            w.o.error_file = path;
    };
    switch (s.failed) {
    case salvage_step::open:
    case salvage_step::walk:
    case salvage_step::probe:
        read_failure(s.failure);
        break;
    case salvage_step::count:
        w.o.fault = message_fault("no stream count: the first next_size gives none, and " + s.count_failure +
                                  "; give streams=N");
        break;
    default:
        break;
    }
    if (w.o.error == 0 && !w.o.fault && files.frames() == 0 && !stop.pending() && sink.gaps.empty() &&
        s.bound != salvage_bound::none)
        w.o.fault = message_fault(std::string("nothing to salvage: ") + salvage_bound_text(s.bound) + " at byte " +
                                  std::to_string(s.bounded_at));
    if (w.o.error == 0 && !w.o.fault && files.frames() == 0 && !stop.pending()) {
        const salvage_gap g = sink.gaps.empty() ? salvage_gap{} : sink.gaps.front();
        const unsigned count = s.found.stream_count;
        std::string message = "nothing to salvage: " + g.fault + " at byte " + std::to_string(g.from) +
                              ", and no sound frame of " + std::to_string(count) +
                              (count == 1 ? " stream" : " streams") + " after it";
        if (s.found.hint != 0)
            message += "; the frames fit " + std::to_string(s.found.hint) + " streams: try streams=" +
                       std::to_string(s.found.hint);
        w.o.fault = message_fault(message);
        if (!sink.gaps.empty()) {
            w.o.fault->position = g.from;
        }
    }
    // A write error on a buffered file may only show as they are closed.
    const bool failed_before = static_cast<bool>(files.failure());
    if (!files.finish() && !failed_before && w.o.error == 0)
        take_write_failure(files.failure(), w.o);
    for (unsigned i = 0; i < files.count(); ++i)
        w.files.emplace_back(files.name(i), files.bytes(i));
    w.gaps = std::move(sink.gaps);
    w.salvaged = files.frames();
}

salvage_result salvage_call(const py::handle &path_object, const py::handle &offset, const py::handle &prefix_object,
                            const py::handle &streams_object, const py::handle &end_object,
                            const py::handle &mapfile_object)
{
    const std::optional<mapfile> map = mapfile_arg(mapfile_object);
    const path_arg path = to_path(path_object);
    const std::uint64_t start = to_offset(offset);
    const std::uint64_t end = end_object.is_none() ? UINT64_MAX : to_offset(end_object);
    if (end < start + header_size)
        throw py::value_error("end must be past the container's header");
    const path_arg stem = prefix_object.is_none() ? path : to_path(prefix_object);
    unsigned streams = 0;
    if (!streams_object.is_none()) {
        if (!py::isinstance<py::int_>(streams_object) || py::isinstance<py::bool_>(streams_object))
            throw py::type_error("streams must be an int or None");
        bool overflowed = false;
        const long long n = int_arg(streams_object, overflowed);
        if (overflowed || n < 1 || n > static_cast<long long>(max_streams))
            throw py::value_error("streams must be 1 to 509");
        streams = static_cast<unsigned>(n);
    }
    const std::string map_name = mapfile_object.is_none() ? std::string() : to_path(mapfile_object).bytes;
    salvage_work w;
    interrupts stop;
    {
        py::gil_scoped_release unlocked;
        salvage_run(path.bytes, start, end, stem.bytes, streams, w, stop, map ? &*map : nullptr, map_name);
    }
    stop.raise_pending();
    py::list names;
    for (const auto &f : w.files)
        names.append(name_object(f.first, stem.as_bytes));
    raise_outcome(w.o, path, names);
    const salvage_summary &s = w.summary;
    salvage_result r;
    r.file = path.original;
    r.container_start = start;
    if (!s.found.header_fault.empty())
        r.header_fault = s.found.header_fault;
    r.stream_count = s.found.stream_count;
    r.stream_count_from = count_source_name(s.found.source);
    if (!s.found.count_note.empty())
        r.stream_count_note = s.found.count_note;
    if (s.found.hint != 0)
        r.stream_count_hint = s.found.hint;
    for (const salvage_gap &g : w.gaps) {
        gap_info one;
        one.after_frame = g.after_frame;
        one.from = g.from;
        one.to = g.to;
        one.fault = g.fault;
        one.frames_lost = g.lost;
        for (const byte_range &b : g.unreadable)
            one.unreadable.emplace_back(b.from, b.to);
        for (const byte_range &b : g.untried)
            one.untried.emplace_back(b.from, b.to);
        for (const byte_range &b : g.mapfile)
            one.mapfile.emplace_back(b.from, b.to);
        r.gaps.push_back(std::move(one));
        r.frames_lost += g.lost;
        r.bytes_skipped += g.to - g.from;
    }
    for (std::size_t i = 0; i < w.files.size(); ++i)
        r.streams.push_back({names[i], w.files[i].second});
    r.frames_salvaged = w.salvaged;
    r.bytes_after_last_frame = s.bytes_after_last_frame;
    r.status = s.clean() ? 0 : 3;
    if (s.bound != salvage_bound::none) {
        r.stopped_at = s.bounded_at;
        r.stopped_by = s.bound == salvage_bound::end ? "end" : "next container";
    }
    return r;
}

// A result as a value: its fields, in order, are its pickled state, what ==
// compares and what repr() shows, under names (one per field, separated by
// spaces), so that it crosses to worker processes and back and prints as
// Python's value objects do.
template <typename T, typename... M>
void as_value(py::class_<T> &cls, const char *names, M T::*...members)
{
    const auto state = [members...](const T &v) { return py::make_tuple(v.*members...); };
    std::vector<std::string> fields(1);
    for (const char *c = names; *c != '\0'; ++c) {
        if (*c == ' ')
            fields.emplace_back();
        else
            fields.back() += *c;
    }
    cls.def("__repr__", [state, fields](const T &v) {
        const py::tuple values = state(v);
        std::string out = py::type::of<T>().attr("__name__").template cast<std::string>() + "(";
        for (std::size_t i = 0; i < values.size() && i < fields.size(); ++i)
            out += (i != 0 ? ", " : "") + fields[i] + "=" + py::repr(values[i]).template cast<std::string>();
        return out + ")";
    });
    cls.def(py::pickle(state, [members...](const py::tuple &t) {
        if (t.size() != sizeof...(M))
            throw py::value_error("not the state of a " +
                                  py::str(py::type::of<T>().attr("__name__")).cast<std::string>());
        T v;
        std::size_t i = 0;
        ((v.*members = t[i++].template cast<M>()), ...);
        return v;
    }));
    cls.def("__eq__", [state](const T &a, const py::object &b) -> py::object {
        if (!py::isinstance<T>(b))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(state(a).equal(state(b.cast<const T &>())));
    });
    cls.def("__ne__", [state](const T &a, const py::object &b) -> py::object {
        if (!py::isinstance<T>(b))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(state(a).not_equal(state(b.cast<const T &>())));
    });
    // Equal by value, so not hashed by identity; they hold lists.
    cls.attr("__hash__") = py::none();
}

} // namespace

// ---- recover

// Yarnel-recover on images into output: its files written as it writes them,
// and its report returned as objects (types.SimpleNamespace, keys as in
// report.json). mapfile names ddrescue's mapfile of the one image.
py::object recover_call(const py::handle &images_object, const py::handle &output_object,
                        const py::handle &mapfile_object, bool nested)
{
    if (py::isinstance<py::str>(images_object) || py::isinstance<py::bytes>(images_object))
        throw py::type_error("images must be a list of paths, not one path");
    std::vector<std::string> images;
    std::vector<path_arg> image_args;
    for (const py::handle image : images_object) {
        image_args.push_back(to_path(image));
        images.push_back(image_args.back().bytes);
    }
    const path_arg output = to_path(output_object);
    yarnel::recovery r;
    interrupts stop;
    yarnel::recovery_options options;
    options.nested = nested;
    options.map = mapfile_arg(mapfile_object);
    options.stop = [&stop] { return stop.raised(); };
    bool opened = false;
    bool reserved = false;
    int error = 0;
    std::string failed;
    std::string json;
    {
        py::gil_scoped_release unlocked;
        opened = r.open(images, output.bytes, options);
        const std::string prefix = cli::directory_prefix(output.bytes.c_str());
        if (opened) {
            failed = prefix + "report.json";
            reserved = cli::reserve_report(failed);
            error = reserved ? 0 : errno;
        }
        if (reserved) {
            (void)r.run();
            json = cli::recovery_json(r.report(), r.failure() ? r.report().stopped : std::string());
            if (!cli::write_report(prefix + "report.json", json) || !cli::write_maps(prefix, r.report(), failed) ||
                !cli::write_read_maps(prefix, r, failed))
                error = errno;
        }
    }
    stop.raise_pending();
    // What the system refused is an OSError with its errno; our refusals are not.
    if (!opened && r.failure().error != 0) {
        py::object file = output.original;
        if (r.failure().where == yarnel::recovery_failure::step::image)
            for (const path_arg &image : image_args)
                if (image.bytes == r.failure().path)
                    file = image.original;
        raise_os_error(r.failure().error, "", file);
    }
    if (!opened)
        throw py::value_error(r.failure().message);
    if (error != 0 || !reserved)
        raise_os_error(error != 0 ? error : EIO, "", name_object(failed, output.as_bytes));
    if (r.failure())
        raise_os_error(EIO, r.failure().message, output.original);
    const py::object loads = py::module_::import("json").attr("loads");
    const py::object names = py::module_::import("types").attr("SimpleNamespace");
    return loads(json, py::arg("object_hook") = py::cpp_function([names](const py::dict &d) {
                     return names(**d);
                 }));
}

PYBIND11_MODULE(yarnel, m)
{
    m.doc() = "Yarnel containers: check, walk, scan for, split and salvage them.\n\n"
              "A broken container is a value (a ContainerFault) where Yarnel's programs report one; a file\n"
              "that cannot be opened or read raises OSError with its errno; a bad argument raises\n"
              "ValueError or TypeError. The GIL is released while files are read and written.";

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

    auto field_class = py::class_<header_field>(m, "HeaderField",
                                       "One of the six fixed header fields, with its verdict.")
        .def_readonly("offset", &header_field::offset, "Offset of the 32-bit field from the container start.")
        .def_readonly("name", &header_field::name, "'intro', 'header size', or '' for the fixed words.")
        .def_readonly("value", &header_field::value, "The value found.")
        .def_readonly("verdict", &header_field::verdict, "'ok', or the splitter's message for this field.");
    as_value(field_class,
             "offset name value verdict",
             &header_field::offset, &header_field::name, &header_field::value, &header_field::verdict);

    auto info_class = py::class_<info_result>(m, "Info", "What Yarnel-info reports of a container.")
        .def_readonly("path", &info_result::path, "The file, as given.")
        .def_readonly("container_start", &info_result::container_start, "The offset given.")
        .def_readonly("header", &info_result::header, "The header fields (HeaderField), or None if unread.")
        .def_readonly("free", &info_result::free, "The 16 free header bytes at 0x08, or None.")
        .def_readonly("first_next_size", &info_result::first_next_size, "The first frame's next_size, or None.")
        .def_readonly("streams", &info_result::streams, "The stream count, or None when none is deduced.")
        .def_readonly("frames", &info_result::frames, "Whole frames before the end or the fault.")
        .def_readonly("payload", &info_result::payload, "Bytes per stream in those frames.")
        .def_property_readonly("ok", &info_result::ok, "True when Yarnel would split it.")
        .def_readonly("fault", &info_result::fault, "None, or the ContainerFault that stops Yarnel.");
    as_value(info_class,
             "path container_start header free first_next_size streams frames payload fault",
             &info_result::path, &info_result::container_start, &info_result::header, &info_result::free,
             &info_result::first_next_size, &info_result::streams, &info_result::frames, &info_result::payload,
             &info_result::fault);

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

    auto candidate_class = py::class_<candidate_info>(m, "Candidate",
                                       "A position whose 40 bytes pass the header checks, walked as Yarnel would.")
        .def_readonly("offset", &candidate_info::offset)
        .def_readonly("status", &candidate_info::status, "'complete' or 'broken'.")
        .def_readonly("streams", &candidate_info::streams, "The stream count, or None.")
        .def_readonly("frames", &candidate_info::frames, "Whole frames before the end or the fault.")
        .def_readonly("length", &candidate_info::length, "Bytes of a complete container, else None.")
        .def_readonly("fault", &candidate_info::fault, "The splitter's message for a broken one, else None.")
        .def_readonly("fault_frame", &candidate_info::fault_frame, "The frame of the fault; None at the header.")
        .def_readonly("fault_position", &candidate_info::fault_position, "The position of the fault, or None.")
        .def_readonly("inside", &candidate_info::inside,
                      "With nested: the start of the complete container holding it, else None.");

    as_value(candidate_class,
             "offset status streams frames length fault fault_frame fault_position inside",
             &candidate_info::offset, &candidate_info::status, &candidate_info::streams,
             &candidate_info::frames, &candidate_info::length, &candidate_info::fault, &candidate_info::fault_frame,
             &candidate_info::fault_position, &candidate_info::inside);

    py::class_<scan_object>(m, "Scan", "The candidates of a file, in order of offset.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &scan_object::next)
        .def_property_readonly("unreadable", &scan_object::unreadable,
                               "Unreadable byte ranges met, (from, to), as of the last candidate (or of the last\n"
                               "50 ms of a scan under way in another thread).")
        .def_property_readonly("hidden", &scan_object::hidden,
                               "Without nested: complete containers inside complete ones, not given.");

    auto gap_class = py::class_<gap_info>(m, "Gap", "Bytes the salvage stepped over.")
        .def_readonly("after_frame", &gap_info::after_frame, "The last frame kept before it, or None.")
        .def_readonly("from_", &gap_info::from, "Its first byte.")
        .def_readonly("to", &gap_info::to, "The byte after it.")
        .def_readonly("fault", &gap_info::fault, "What opened it.")
        .def_readonly("frames_lost", &gap_info::frames_lost, "An estimate of the frames it held.")
        .def_readonly("unreadable", &gap_info::unreadable, "Its unreadable ranges, (from, to).")
        .def_readonly("untried", &gap_info::untried, "Of them, the ranges never tried (inside a dead zone).")
        .def_readonly("mapfile", &gap_info::mapfile, "Of them, the ranges a mapfile said were not rescued.")
        .def("__getattr__", [](const gap_info &g, const std::string &name) -> std::uint64_t {
            if (name == "from")
                return g.from;
            throw py::attribute_error(name);
        });

    as_value(gap_class,
             "after_frame from_ to fault frames_lost unreadable untried mapfile",
             &gap_info::after_frame, &gap_info::from, &gap_info::to, &gap_info::fault,
             &gap_info::frames_lost, &gap_info::unreadable, &gap_info::untried, &gap_info::mapfile);

    auto stream_file_class = py::class_<stream_file_info>(m, "StreamFile", "A stream file the salvage wrote.")
        .def_readonly("name", &stream_file_info::name)
        .def_readonly("bytes_written", &stream_file_info::bytes_written);
    as_value(stream_file_class,
             "name bytes_written",
             &stream_file_info::name, &stream_file_info::bytes_written);

    auto salvage_class = py::class_<salvage_result>(m, "Salvage", "What Yarnel-salvage reports, and its exit status.")
        .def_readonly("file", &salvage_result::file)
        .def_readonly("container_start", &salvage_result::container_start)
        .def_readonly("header_fault", &salvage_result::header_fault, "The header's fault, or None.")
        .def_readonly("stream_count", &salvage_result::stream_count)
        .def_readonly("stream_count_from", &salvage_result::stream_count_from,
                      "'first next_size', '--streams' (given) or 'trial', as Yarnel-salvage --json says.")
        .def_readonly("stream_count_note", &salvage_result::stream_count_note)
        .def_readonly("stream_count_hint", &salvage_result::stream_count_hint)
        .def_readonly("gaps", &salvage_result::gaps, "The gaps (Gap), in order.")
        .def_readonly("streams", &salvage_result::streams, "The stream files (StreamFile).")
        .def_readonly("frames_salvaged", &salvage_result::frames_salvaged)
        .def_readonly("frames_lost", &salvage_result::frames_lost)
        .def_readonly("bytes_skipped", &salvage_result::bytes_skipped)
        .def_readonly("bytes_after_last_frame", &salvage_result::bytes_after_last_frame)
        .def_property_readonly("stopped", [](const salvage_result &) { return py::none(); }, "Always None.")
        .def_readonly("status", &salvage_result::status, "0 when nothing was wrong, 3 when frames were salvaged past damage.")
        .def_readonly("stopped_at", &salvage_result::stopped_at,
                      "Where the container ended before the file did (the next container's header, or end), or None.")
        .def_readonly("stopped_by", &salvage_result::stopped_by, "'next container', 'end' or None.");
    as_value(salvage_class,
             "file container_start header_fault stream_count stream_count_from stream_count_note "
             "stream_count_hint gaps streams frames_salvaged frames_lost bytes_skipped bytes_after_last_frame status "
             "stopped_at stopped_by",
             &salvage_result::file, &salvage_result::container_start, &salvage_result::header_fault,
             &salvage_result::stream_count, &salvage_result::stream_count_from, &salvage_result::stream_count_note,
             &salvage_result::stream_count_hint, &salvage_result::gaps, &salvage_result::streams,
             &salvage_result::frames_salvaged, &salvage_result::frames_lost, &salvage_result::bytes_skipped,
             &salvage_result::bytes_after_last_frame, &salvage_result::status, &salvage_result::stopped_at,
             &salvage_result::stopped_by);

    m.def("info", &info, py::arg("path"), py::arg("offset") = 0,
          "Checks the container at offset in path as Yarnel would split it; writes nothing.");
    m.def(
        "frames",
        [](const py::handle &path, const py::handle &offset) { return std::make_unique<reader_object>(path, offset); },
        py::arg("path"), py::arg("offset") = 0,
        "An iterator of the container's frames (a Reader): it stops at the last frame or a fault, kept in .fault.");
    m.def(
        "open",
        [](const py::handle &path, const py::handle &offset) { return std::make_unique<reader_object>(path, offset); },
        py::arg("path"), py::arg("offset") = 0, "A Reader of the container at offset in path, for a with block.");
    m.def(
        "scan",
        [](const py::handle &path, bool nested, const py::handle &map) {
            return std::make_unique<scan_object>(path, nested, map);
        },
        py::arg("path"), py::arg("nested") = false, py::arg("mapfile") = py::none(),
        "An iterator of the candidates in path, as Yarnel-scan lists them; nested also gives those inside\n"
        "complete containers. mapfile names ddrescue's mapfile of path: bytes it did not rescue are unreadable.");
    m.def("carve", &carve, py::arg("path"), py::arg("candidate"), py::arg("directory"),
          "Writes a complete candidate of path to directory/NAME@0xOFFSET.bin as Yarnel-scan --carve does\n"
          "and returns that name. A target Yarnel-scan refuses raises Fault.");
    m.def("split", &split, py::arg("path"), py::arg("offset") = 0, py::arg("prefix") = py::none(),
          "Writes the stream files Yarnel writes (prefix_000 ..., prefix defaulting to path) and returns their\n"
          "names. A broken container raises Fault once the files hold what Yarnel's would.");
    m.def("salvage", &salvage_call, py::arg("path"), py::arg("offset") = 0, py::arg("prefix") = py::none(),
          py::arg("streams") = py::none(), py::arg("end") = py::none(), py::arg("mapfile") = py::none(),
          "Salvages the container as Yarnel-salvage does, writing its stream files, and returns the summary.\n"
          "end, as Yarnel-salvage --end, is where the container ends at the latest; mapfile names\n"
          "ddrescue's mapfile of path.\n"
          "Raises Fault when nothing can be salvaged.");
    m.def("recover", &recover_call, py::arg("images"), py::arg("output"), py::arg("mapfile") = py::none(),
          py::arg("nested") = false,
          "Recovers every container in images into output as Yarnel-recover does (output must not exist\n"
          "or be empty) and returns its report.json as objects. mapfile names ddrescue's mapfile of the\n"
          "one image: bytes it did not rescue are unreadable. A refusal (a bad mapfile too) raises\n"
          "ValueError; an image or output the system refuses (missing, not a directory), a file that\n"
          "cannot be written or a run that cannot finish OSError with its errno; kinds are None.");
}

// What the module's files share: the results the calls give back, names
// and errors, the guards, and each part's bindings (init_*).
#pragma once

#include <yarnel/info.h>
#include <yarnel/input.h>
#include <yarnel/mapfile.h>
#include <yarnel/reader.h>
#include <yarnel/recovery.h>
#include <yarnel/salvage.h>
#include <yarnel/scan.h>
#include <yarnel/stream_files.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace yarnel::python {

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
std::optional<mapfile> mapfile_arg(const py::handle &value);
py::object name_object(const std::string &bytes, bool as_bytes);
[[noreturn]] void raise_overflow(const std::string &text);
long long int_arg(const py::handle &value, bool &overflowed);
std::uint64_t to_offset(const py::handle &value);
[[noreturn]] void raise_os_error(int error, const std::string &text, const py::object &filename);
[[noreturn]] void raise_fault(const fault_info &f, const py::object &names = py::none());
void raise_outcome(const outcome &o, const path_arg &path, const py::object &names = py::none());
bool open_input(input &in, const std::string &path, outcome &o);
fault_info fault_of(const fault &x);
fault_info message_fault(std::string message);
void take_fault(const fault &x, const std::string &path, outcome &o);
void take_write_failure(const write_failure &f, outcome &o);
void take_salvage_failure(const salvage_failure &f, const std::string &path, outcome &o);
[[noreturn]] void raise_scan_failure(const scan_failure &f, const py::object &file);
[[noreturn]] void raise_recovery_failure(const recovery_failure &f, bool opened, const std::vector<path_arg> &images,
                                         const path_arg &output);

// ---- Guards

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
    ~interrupts();

    // Without the GIL: whether a handler has raised; the work then stops.
    bool raised();

    [[nodiscard]] bool pending() const { return raised_; }

    // Run each time the GIL is taken back: what the work shows to other
    // threads is brought up to date there.
    std::function<void()> while_held;

    // With the GIL: raises what a handler raised, if one did.
    void raise_pending();

private:
    std::chrono::steady_clock::time_point next_{};
    bool raised_ = false;
    PyObject *raised_exception_ = nullptr;  // normalized, with its traceback
};

// ---- Results as values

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

// ---- Each part's classes and functions, added to the module in this order.
void init_errors(py::module_ &m);
void init_info(py::module_ &m);
void init_frames(py::module_ &m);
void init_scan(py::module_ &m);
void init_carve(py::module_ &m);
void init_split(py::module_ &m);
void init_salvage(py::module_ &m);
void init_recover(py::module_ &m);

} // namespace yarnel::python

// yarnel.scan: the candidates of a file, as Yarnel-scan lists them.
#include "module.h"

#include "cli/errors.h"

#include <yarnel/scan.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace yarnel::python {

namespace {

// Exposes a file scan to Python as an iterator that finds one candidate per step. The constructor
// opens the input and starts the scanner. Each next then runs the scanner without the GIL, takes
// the GIL back and turns the result into a candidate_info. What other threads may ask for
// meanwhile is answered from copies, refreshed only with the GIL held. The end of the scan, an
// interrupt and a read failure all come out of next as exceptions.
candidate_info candidate_of(const candidate &c)
{
    candidate_info r;
    r.offset = c.offset;
    r.status = c.complete ? "complete" : "broken";
    // Zero means no stream count is known, so the field stays empty and Python sees None.
    if (c.streams != 0)
        r.streams = c.streams;
    r.frames = c.frames;
    // A complete candidate gets only a length, a broken one only the fault fields: offset 512 and
    // end 4608 give length 4096.
    if (c.complete)
        r.length = c.end - c.offset;
    else {
        r.fault = cli::scan_fault_text(c.failure);
        // A negative frame means the fault lies in the header. It must not reach the cast, which
        // would turn -1 into 2^64 - 1.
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
        // Read before the GIL is released, as it works on a Python object.
        const std::optional<mapfile> map = mapfile_arg(mapfile_object);
        outcome o;
        {
            py::gil_scoped_release unlocked;
            // A failed open leaves the scanner unstarted. The reason waits in o, because a Python
            // exception can be raised only once the GIL is back.
            if (open_input(in_, path_.bytes, o)) {
                if (map)
                    in_.set_mapfile(*map);
                scan_options options;
                options.nested = nested;
                // Captures this, as while_held does below, so the object must stay at one address
                // for its whole life.
                options.stop = [this] { return interrupts_.raised(); };
                scanner_.start(in_, options);
            }
        }
        raise_outcome(o, path_);
        interrupts_.while_held = [this] { keep_state(); };
    }

    candidate_info next()
    {
        // The GIL is released during the scan, so another thread can call next on the same object.
        // The flag covers the whole call, however it ends.
        const busy_guard guard(busy_);
        if (done_)
            throw py::stop_iteration();
        std::optional<candidate> c;
        {
            py::gil_scoped_release unlocked;
            c = scanner_.next();
        }
        // Done before the result is looked at, so that the last step, which gives no candidate,
        // also brings its ranges and count up to date.
        keep_state();
        if (c)
            return candidate_of(*c);
        // Set before anything is raised: an interrupt or failure is reported once, and later calls
        // just stop.
        done_ = true;
        // A scan stopped by Ctrl-C is over.
        interrupts_.raise_pending();
        // Asked after the interrupt, which therefore wins when both are present.
        if (const scan_failure &failed = scanner_.failure())
            raise_scan_failure(failed, path_.original);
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
    // Declared before the scanner that works on it, and so destroyed after it.
    input in_;
    scanner scanner_;
    interrupts interrupts_;
    std::vector<byte_range> unreadable_;
    std::uint64_t hidden_ = 0;
    bool done_ = false;
    std::atomic<bool> busy_{false};
};

} // namespace

void init_scan(py::module_ &m)
{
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

    // The names and the member pointers must stay in the same order, nine of each.
    as_value(candidate_class,
             "offset status streams frames length fault fault_frame fault_position inside",
             &candidate_info::offset, &candidate_info::status, &candidate_info::streams,
             &candidate_info::frames, &candidate_info::length, &candidate_info::fault, &candidate_info::fault_frame,
             &candidate_info::fault_position, &candidate_info::inside);

    // Without an init, Python cannot construct a Scan itself; instances come from scan below.
    py::class_<scan_object>(m, "Scan", "The candidates of a file, in order of offset.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &scan_object::next)
        .def_property_readonly("unreadable", &scan_object::unreadable,
                               "Unreadable byte ranges met, (from, to), as of the last candidate (or of the last\n"
                               "50 ms of a scan under way in another thread).")
        .def_property_readonly("hidden", &scan_object::hidden,
                               "Without nested: complete containers inside complete ones, not given.");

    m.def(
        "scan",
        [](const py::handle &path, bool nested, const py::handle &map) {
            // On the heap, and handed over by pointer, the object never moves, which its callbacks
            // rely on. A file that cannot be opened raises here, not at the first next.
            return std::make_unique<scan_object>(path, nested, map);
        },
        py::arg("path"), py::arg("nested") = false, py::arg("mapfile") = py::none(),
        "An iterator of the candidates in path, as Yarnel-scan lists them; nested also gives those inside\n"
        "complete containers. mapfile names ddrescue's mapfile of path: bytes it did not rescue are unreadable.");
}

} // namespace yarnel::python

// yarnel.salvage: a damaged container salvaged as Yarnel-salvage does.
#include "module.h"

#include <yarnel/format.h>
#include <yarnel/salvage.h>

#include <cstdint>

namespace yarnel::python {

namespace {

// The library's stream files as the salvage's sink, with the gaps kept for
// the result. Ctrl-C is asked between pieces: the frame is taken back.
class files_sink : public stream_files_sink {
public:
    // stop is captured by reference and must outlive the sink.
    files_sink(yarnel::stream_files &files, const std::string &stem, const input &in, interrupts &stop)
        : stream_files_sink(files, prefix_naming(stem), in)
    {
        stop_when([&stop] { return stop.raised(); });
    }

    // The base class still gets every gap; the copy kept here serves the error text and the
    // result.
    void take_gap(const salvage_gap &g) override
    {
        stream_files_sink::take_gap(g);
        gaps.push_back(g);
    }

    // In the order reported, so front() is the first gap. Moved out once the salvage is over.
    std::vector<salvage_gap> gaps;
};

// What salvage_run hands back to salvage_call. It holds C++ values and no Python objects, so it
// can be filled without the GIL.
struct salvage_work {
    salvage_summary summary;
    std::vector<salvage_gap> gaps;
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::uint64_t salvaged = 0;
    outcome o;
};

// Runs without the GIL and reports failures in w.o for the caller to raise later. When the file
// cannot be opened, the rest of w stays at its defaults.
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
    // The same interrupts object also serves the sink. Its raised() stays true once a handler has
    // raised, so the reader and the writer both see the stop.
    options.stop = [&stop] { return stop.raised(); };
    w.summary = yarnel::salvage(in, options, sink);
    take_write_failure(files.failure(), w.o);
    const salvage_summary &s = w.summary;
    take_salvage_failure(s.failure, path, w.o);
    // The container's bound was met with no frame kept and no gap to blame, so the bound itself is
    // the reason given. An interrupted run is excluded, since having no frames then proves
    // nothing. Setting the fault here also keeps the next block from replacing it.
    if (w.o.error == 0 && !w.o.fault && files.frames() == 0 && !stop.pending() && sink.gaps.empty() &&
        s.bound != salvage_bound::none)
        w.o.fault = message_fault(std::string("nothing to salvage: ") + salvage_bound_text(s.bound) + " at byte " +
                                  std::to_string(s.bounded_at));
    // Nothing was kept and no reason is recorded yet: the first gap is blamed, as the place where
    // the container stopped being readable as frames.
    if (w.o.error == 0 && !w.o.fault && files.frames() == 0 && !stop.pending()) {
        const salvage_gap g = sink.gaps.empty() ? salvage_gap{} : sink.gaps.front();
        const unsigned count = s.found.stream_count;
        // With a gap from byte 64 and a count of 1 this ends "at byte 64, and no sound frame of 1
        // stream after it"; a count of 2 gives "2 streams".
        std::string message = "nothing to salvage: " + g.fault + " at byte " + std::to_string(g.from) +
                              ", and no sound frame of " + std::to_string(count) +
                              (count == 1 ? " stream" : " streams") + " after it";
        // A hint of 3 adds "the frames fit 3 streams: try streams=3", which the caller can pass
        // straight back as the streams argument.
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
    // finish() stands first in the condition so that it runs even after an earlier failure. Its
    // own failure is recorded only if no write had failed before and no errno is held, so the
    // first cause is kept.
    if (!files.finish() && !failed_before && w.o.error == 0)
        take_write_failure(files.failure(), w.o);
    // Listed after finish() and also when the salvage failed, because the names go with the
    // exception.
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
    // Without an end the limit is the largest offset, which leaves the container unbounded by the
    // caller.
    const std::uint64_t end = end_object.is_none() ? UINT64_MAX : to_offset(end_object);
    // end is exclusive, so one that falls exactly where the header stops is accepted and one byte
    // less is refused.
    if (end < start + header_size)
        throw py::value_error("end must be past the container's header");
    // The stem also decides whether the returned file names are str or bytes, through its
    // as_bytes.
    const path_arg stem = prefix_object.is_none() ? path : to_path(prefix_object);
    // 0 stands for a count not given, which is why an explicit 0 is refused below.
    unsigned streams = 0;
    if (!streams_object.is_none()) {
        // bool is a subclass of int in Python: without the second test streams=True would mean 1.
        if (!py::isinstance<py::int_>(streams_object) || py::isinstance<py::bool_>(streams_object))
            throw py::type_error("streams must be an int or None");
        bool overflowed = false;
        const long long n = int_arg(streams_object, overflowed);
        // The range is checked on the long long, before the narrowing to unsigned. An int too
        // large for long long gets the same ValueError.
        if (overflowed || n < 1 || n > static_cast<long long>(max_streams))
            throw py::value_error("streams must be 1 to 509");
        streams = static_cast<unsigned>(n);
    }
    // The name is needed besides the parsed map, so that the sink can keep stream files off that
    // path.
    const std::string map_name = mapfile_object.is_none() ? std::string() : to_path(mapfile_object).bytes;
    salvage_work w;
    interrupts stop;
    {
        py::gil_scoped_release unlocked;
        salvage_run(path.bytes, start, end, stem.bytes, streams, w, stop, map ? &*map : nullptr, map_name);
    }
    // An interrupt takes precedence over whatever the stopped run recorded in w.o.
    stop.raise_pending();
    // Built before the outcome is raised, as an exception carries the names of the files too; on
    // success the same objects go into r.streams.
    py::list names;
    for (const auto &f : w.files)
        names.append(name_object(f.first, stem.as_bytes));
    // Unlike in info, a container fault raises here as well as an errno. Past this line the
    // salvage has something to return.
    raise_outcome(w.o, path, names);
    const salvage_summary &s = w.summary;
    salvage_result r;
    r.file = path.original;
    r.container_start = start;
    // An empty text means no fault and is given as None; the note below follows the same rule, and
    // so does a hint of 0.
    if (!s.found.header_fault.empty())
        r.header_fault = s.found.header_fault;
    r.stream_count = s.found.stream_count;
    r.stream_count_from = count_source_name(s.found.source);
    if (!s.found.count_note.empty())
        r.stream_count_note = s.found.count_note;
    if (s.found.hint != 0)
        r.stream_count_hint = s.found.hint;
    // Each gap is copied into its Python-facing form and added to the totals on the way.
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
        // The range is half open: a gap from 100 to 164 adds 64 bytes.
        r.bytes_skipped += g.to - g.from;
    }
    // names was filled from w.files in order, so index i is the same file in both.
    for (std::size_t i = 0; i < w.files.size(); ++i)
        r.streams.push_back({names[i], w.files[i].second});
    r.frames_salvaged = w.salvaged;
    r.bytes_after_last_frame = s.bytes_after_last_frame;
    // Only 0 and 3 can occur, since failures were raised above.
    r.status = s.clean() ? 0 : 3;
    // Both fields are set together or stay None. A bound other than end is reported as the next
    // container.
    if (s.bound != salvage_bound::none) {
        r.stopped_at = s.bounded_at;
        r.stopped_by = s.bound == salvage_bound::end ? "end" : "next container";
    }
    return r;
}

} // namespace

void init_salvage(py::module_ &m)
{
    // from is a Python keyword, so g.from would be a syntax error; the attribute is registered as
    // from_.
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
            // Python calls __getattr__ only after the normal lookup has failed, so this serves
            // getattr(g, "from") and leaves the registered attributes alone.
            if (name == "from")
                return g.from;
            // It has to be AttributeError: hasattr() and getattr() with a default rely on it for
            // unknown names.
            throw py::attribute_error(name);
        });

    // The first name list entry for the range is from_, so repr() shows a name that can be typed
    // as an attribute. Reordering the members would change the pickled state.
    as_value(gap_class,
             "after_frame from_ to fault frames_lost unreadable untried mapfile",
             &gap_info::after_frame, &gap_info::from, &gap_info::to, &gap_info::fault,
             &gap_info::frames_lost, &gap_info::unreadable, &gap_info::untried, &gap_info::mapfile);

    auto stream_file_class = py::class_<stream_file_info>(m, "StreamFile", "A stream file the salvage wrote.")
        .def_readonly("name", &stream_file_info::name)
        .def_readonly("bytes_written", &stream_file_info::bytes_written);
    // name is a Python object and compares by Python's rules, so a str name and a bytes name of
    // the same file are not equal.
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
    // Sixteen names for sixteen members, matched by position. The literals are joined by the
    // compiler, so each but the last needs its trailing space, or two names would merge and shift
    // those after them. stopped is absent because it has no field behind it.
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

    // The defaults mean the container at byte 0, files named after path, a stream count left to
    // the salvage, no end and no mapfile.
    m.def("salvage", &salvage_call, py::arg("path"), py::arg("offset") = 0, py::arg("prefix") = py::none(),
          py::arg("streams") = py::none(), py::arg("end") = py::none(), py::arg("mapfile") = py::none(),
          "Salvages the container as Yarnel-salvage does, writing its stream files, and returns the summary.\n"
          "end, as Yarnel-salvage --end, is where the container ends at the latest; mapfile names\n"
          "ddrescue's mapfile of path.\n"
          "Raises Fault when nothing can be salvaged.");
}

} // namespace yarnel::python

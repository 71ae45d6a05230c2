// yarnel.info: the library's info walk, as Yarnel-info makes it.
#include "module.h"

#include "cli/files.h"
#include "cli/stream_files.h"

#include <yarnel/info.h>
#include <yarnel/input.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace yarnel::python {

namespace {

// Checks one container in a file and hands Python the finding as an Info value, whose class is
// registered here along with that of its header fields. The arguments are first turned into C++
// values, then the walk runs with the GIL released and leaves its finding in walked and any
// trouble in an outcome. Once the GIL is held again, a pending interrupt is raised, an errno
// becomes an exception, and the result is built. A broken container does not raise: it comes back
// as the result's fault.
info_result info(const py::handle &path_object, const py::handle &offset)
{
    const path_arg path = to_path(path_object);
    const std::uint64_t start = to_offset(offset);
    outcome o;
    container_info walked;
    // Declared outside the unlocked block, because its destructor drops a Python reference and so
    // needs the GIL.
    interrupts stop;
    {
        py::gil_scoped_release unlocked;
        input in;
        if (open_input(in, path.bytes, o)) {
            o.error_file.clear();
            info_options options;
            options.refuse = [&path, &in](unsigned count) {
                return cli::stream_names_refusal(path.bytes.c_str(), count, cli::facts_of(in));
            };
            options.stop = [&stop] { return stop.raised(); };
            walked = walk_container(in, start, options);
        }
    }
    // Comes before walked is looked at: an interrupted walk ended early, and its partial counts
    // must not be returned as a finding.
    stop.raise_pending();
    if (walked.read_failed())
        take_fault(walked.first, path.bytes, o);
    else if (walked.first)
        o.fault = fault_of(walked.first);
    // Tests the errno alone, so a container fault passes by and is returned in r.fault, where it
    // makes ok() false.
    if (o.error != 0)
        raise_outcome(o, path);
    info_result r;
    r.path = path.original;
    r.container_start = start;
    // header and free are set together or both stay None.
    if (walked.have_header) {
        r.header = walked.fields();
        const std::array<std::uint8_t, 16> free_field = walked.free_bytes();
        r.free = py::bytes(reinterpret_cast<const char *>(free_field.data()), free_field.size());
    }
    r.first_next_size = walked.first_next_size;
    // A count of 0 means none was deduced; Python sees None, not 0.
    if (walked.stream_count != 0)
        r.streams = walked.stream_count;
    r.frames = walked.frames;
    r.payload = walked.stream_bytes;
    r.fault = o.fault;
    return r;
}

} // namespace

void init_info(py::module_ &m)
{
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
    // Names and members pair up by position, and that order is also the pickled state. ok is left
    // out because it follows from fault.
    as_value(info_class,
             "path container_start header free first_next_size streams frames payload fault",
             &info_result::path, &info_result::container_start, &info_result::header, &info_result::free,
             &info_result::first_next_size, &info_result::streams, &info_result::frames, &info_result::payload,
             &info_result::fault);

    m.def("info", &info, py::arg("path"), py::arg("offset") = 0,
          "Checks the container at offset in path as Yarnel would split it; writes nothing.");
}

} // namespace yarnel::python

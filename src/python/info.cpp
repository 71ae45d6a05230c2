// yarnel.info: the container walked as Yarnel-info walks it.
#include "module.h"

#include "cli/stream_files.h"

#include <yarnel/format.h>

#include <climits>
#include <cstring>

namespace yarnel::python {

namespace {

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
    const bool header_sound = w.have_header && reader.failure().cause != fault_kind::header;
    if (header_sound && start > static_cast<std::uint64_t>(LONG_MAX) - header_size) {
        w.o.fault = message_fault("offset too large");
        return;
    }
    // The splitter creates its stream files between learning the count and
    // going back to the first frame.
    if (reader.stream_count() != 0 && (opened || reader.failure().cause == fault_kind::seek)) {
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
    as_value(info_class,
             "path container_start header free first_next_size streams frames payload fault",
             &info_result::path, &info_result::container_start, &info_result::header, &info_result::free,
             &info_result::first_next_size, &info_result::streams, &info_result::frames, &info_result::payload,
             &info_result::fault);

    m.def("info", &info, py::arg("path"), py::arg("offset") = 0,
          "Checks the container at offset in path as Yarnel would split it; writes nothing.");
}

} // namespace yarnel::python

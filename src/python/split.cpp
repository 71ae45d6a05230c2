// yarnel.split: the stream files Yarnel writes.
#include "module.h"

#include <yarnel/format.h>

#include <climits>

namespace yarnel::python {

namespace {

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
    if (!opened && (reader.failure().cause == fault_kind::header || reader.header() == nullptr)) {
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

} // namespace

void init_split(py::module_ &m)
{
    m.def("split", &split, py::arg("path"), py::arg("offset") = 0, py::arg("prefix") = py::none(),
          "Writes the stream files Yarnel writes (prefix_000 ..., prefix defaulting to path) and returns their\n"
          "names. A broken container raises Fault once the files hold what Yarnel's would.");
}

} // namespace yarnel::python

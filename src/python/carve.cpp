// yarnel.carve: a complete candidate written out as Yarnel-scan --carve
// writes it.
#include "module.h"

#include "cli/files.h"

#include <yarnel/carves.h>

#include <cerrno>
#include <cstring>

namespace yarnel::python {

namespace {

// Writes [offset, offset + length) of path to DIR/NAME@0xOFFSET.bin through
// the library's carves, one by one, as Yarnel-scan writes a carve: under a
// temporary name in DIR, flushed to the disk, renamed over it and the
// folder flushed, so that the name never holds half a carve; the temporary
// is removed on a failure and on Ctrl-C. Refused as Yarnel-scan refuses: a
// symbolic link, the input itself, anything but a regular file.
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
    carves out(directory, carve_mode::one_by_one);
    const file_identity source{in.volume(), in.index()};
    out.keep(source);
    const carve_start c = out.begin(path.c_str(), source, offset);
    target = c.target;
    if (c.refusal) {
        o.fault = message_fault(c.refusal.message());
        return;
    }
    if (out.copy(c.carve, in, offset, offset + length, [&stop] { return stop.raised(); }) && out.end(c.carve)) {
        // A file system that cannot flush a folder at all is none; the carve
        // is on the disk either way.
        if (const error &unflushed = out.directory_failure()) {
            o.error = unflushed.code != 0 ? unflushed.code : EIO;
            o.error_text =
                std::string("the carve is in place, but its folder could not be flushed: ") + std::strerror(o.error);
            o.error_file = directory;
        }
        return;
    }
    const error &failed = out.failure(c.carve);
    if (failed.kind == error_kind::stopped)
        return;
    o.error = failed.code != 0 ? failed.code : EIO;
    // The temporary for a create that failed; the input for a read.
    o.error_file = failed.kind == error_kind::read ? path : failed.path;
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

} // namespace

void init_carve(py::module_ &m)
{
    m.def("carve", &carve, py::arg("path"), py::arg("candidate"), py::arg("directory"),
          "Writes a complete candidate of path to directory/NAME@0xOFFSET.bin as Yarnel-scan --carve does\n"
          "and returns that name. A target Yarnel-scan refuses raises Fault.");
}

} // namespace yarnel::python

// yarnel.carve: a complete candidate written out as Yarnel-scan --carve
// writes it.
#include "module.h"

#include "cli/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yarnel::python {

namespace {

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
            fail(got != n ? in.failure().code : EIO, path);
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

} // namespace

void init_carve(py::module_ &m)
{
    m.def("carve", &carve, py::arg("path"), py::arg("candidate"), py::arg("directory"),
          "Writes a complete candidate of path to directory/NAME@0xOFFSET.bin as Yarnel-scan --carve does\n"
          "and returns that name. A target Yarnel-scan refuses raises Fault.");
}

} // namespace yarnel::python

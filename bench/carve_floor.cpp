// carve_floor: the least work a carve of known containers can do, as the
// benchmark's lower bound for Yarnel-scan --carve. Each FILE is read whole
// once; each container is written under a temporary name in DIR; then the
// file system is synced once, every temporary renamed to its final name,
// and DIR flushed once. Linux only; built for the benchmark, not a tool.
//
//     carve_floor DIR MANIFEST    MANIFEST: lines "PATH OFFSET LENGTH"
//
// The containers are where the manifest says: nothing is searched or checked.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "carve_floor: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void read_whole(const std::string &path, std::vector<char> &data)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("open " + path);
    data.clear();
    for (;;) {
        const std::size_t at = data.size();
        data.resize(at + (1 << 16));
        const ssize_t n = read(fd, data.data() + at, 1 << 16);
        if (n < 0)
            fail("read " + path);
        data.resize(at + static_cast<std::size_t>(n));
        if (n == 0)
            break;
    }
    (void)close(fd);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: carve_floor DIR MANIFEST\n");
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    std::FILE *manifest = std::fopen(argv[2], "r");
    if (manifest == nullptr)
        fail(std::string("open ") + argv[2]);
    const int dir_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        fail(std::string("open ") + argv[1]);
    std::vector<std::pair<std::string, std::string>> renames;
    std::vector<char> data;
    std::string current;
    char path[4096];
    unsigned long long offset = 0, length = 0;
    while (std::fscanf(manifest, "%4095s %llu %llu", path, &offset, &length) == 3) {
        if (current != path) {
            current = path;
            read_whole(current, data);
        }
        if (offset + length > data.size()) {
            errno = EINVAL;
            fail("a container past the end of " + current);
        }
        const std::string temporary = dir + ".floor-" + std::to_string(renames.size()) + ".tmp";
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            fail("create " + temporary);
        for (std::size_t done = 0; done < length;) {
            const ssize_t n = write(fd, data.data() + offset + done, length - done);
            if (n <= 0)
                fail("write " + temporary);
            done += static_cast<std::size_t>(n);
        }
        if (close(fd) != 0)
            fail("close " + temporary);
        const std::string name = current.substr(current.rfind('/') == std::string::npos ? 0 : current.rfind('/') + 1);
        char at[32];
        (void)std::snprintf(at, sizeof at, "@0x%llx.bin", offset);
        renames.emplace_back(temporary, dir + name + at);
    }
    (void)std::fclose(manifest);
    if (syncfs(dir_fd) != 0)
        fail("syncfs");
    for (const auto &[from, to] : renames)
        if (std::rename(from.c_str(), to.c_str()) != 0)
            fail("rename " + from);
    if (fsync(dir_fd) != 0)
        fail("fsync " + dir);
    return 0;
}

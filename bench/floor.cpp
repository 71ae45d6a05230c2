// floor: the least work a split can do, as the benchmark's lower bound. The
// input is mapped, and each stream file gets its chunks by writev, as many
// chunks per call as the system allows: one copy of every byte, and a call
// per IOV_MAX chunks. Linux only; built for the benchmark, not a tool.
//
//     floor infile        writes infile_000, infile_001, ... as Yarnel does
//
// It checks what it must to stay inside the mapping and write the right
// bytes, and nothing Yarnel would report besides.
#include <yarnel/format.h>
#include <yarnel/reader.h>
#include <yarnel/util.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "floor: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void fail_errno(const std::string &what)
{
    fail(what + ": " + std::strerror(errno));
}

// One stream file and the chunks waiting for it.
struct output {
    int fd = -1;
    std::vector<iovec> pending;
};

// Writes every pending chunk, calling again after a short write.
void flush(output &out, const std::string &name)
{
    iovec *next = out.pending.data();
    std::size_t count = out.pending.size();
    while (count != 0) {
        const ssize_t written = writev(out.fd, next, static_cast<int>(count));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail_errno("writev " + name);
        }
        auto left = static_cast<std::size_t>(written);
        while (count != 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count != 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    out.pending.clear();
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2)
        fail("usage: floor infile");
    const std::string path = argv[1];
    const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0)
        fail_errno("open " + path);
    struct stat status;
    if (fstat(in, &status) != 0)
        fail_errno("fstat " + path);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size < yarnel::header_size + 8)
        fail("too short for a container");
    // Populated up front: faulting the pages in during the writes measured
    // slower here.
    const void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in, 0);
    if (mapped == MAP_FAILED)
        fail_errno("mmap " + path);
    const auto *data = static_cast<const std::uint8_t *>(mapped);

    if (yarnel::header_fault(data) != nullptr)
        fail("bad header");
    const unsigned stream_count = yarnel::stream_count_from(yarnel::peek_32_be(data + yarnel::header_size + 4));
    if (stream_count == 0)
        fail("no stream count");

    const long iov_max = sysconf(_SC_IOV_MAX);
    const std::size_t batch = iov_max > 0 ? static_cast<std::size_t>(iov_max) : 16;
    std::vector<output> outputs(stream_count);
    std::vector<std::string> names(stream_count);
    for (unsigned i = 0; i < stream_count; ++i) {
        char suffix[sizeof "_000"];
        (void)std::snprintf(suffix, sizeof suffix, "_%03u", i);
        names[i] = path + suffix;
        outputs[i].fd = open(names[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (outputs[i].fd < 0)
            fail_errno("open " + names[i]);
        outputs[i].pending.reserve(batch);
    }

    const std::uint64_t table_bytes = yarnel::frame_header_bytes(stream_count);
    std::uint64_t at = yarnel::header_size;
    for (;;) {
        if (size - at < table_bytes)
            fail("frame header past the end");
        const std::uint8_t *frame = data + at;
        if (yarnel::peek_32_be(frame) != yarnel::frame_type)
            fail("bad frame type");
        std::uint64_t chunk = at + table_bytes;
        for (unsigned i = 0; i < stream_count; ++i) {
            const std::uint32_t length = yarnel::peek_32_be(frame + 8 + 4 * i);
            if (size - chunk < length)
                fail("chunk past the end");
            if (length != 0) {
                output &out = outputs[i];
                out.pending.push_back({const_cast<std::uint8_t *>(data + chunk), length});
                if (out.pending.size() == batch)
                    flush(out, names[i]);
            }
            chunk += length;
        }
        at = chunk;
        if (yarnel::peek_32_be(frame + 4) == 0)
            break;
    }

    for (unsigned i = 0; i < stream_count; ++i) {
        flush(outputs[i], names[i]);
        if (close(outputs[i].fd) != 0)
            fail_errno("close " + names[i]);
    }
    return 0;
}

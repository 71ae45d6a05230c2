// Yarnel-join: builds a container from stream files, so that Yarnel splits it
// back into exactly those files.
#include "container.h"
#include "util.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>
#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace {

using container::header_size;

constexpr unsigned max_streams = 509;
constexpr std::uint32_t default_chunk = 65536;
// The stream count is the second frame's size modulo this, less 8, over 4.
constexpr std::uint32_t count_modulus = 2048;

constexpr char usage[] = "usage: Yarnel-join [--chunk BYTES] [--header-from CONTAINER[:offset]] "
                         "[--layout-from CONTAINER[:offset]] outfile stream0 [stream1 ...]";

alignas(4096) char output_buffer[256 << 10];

// The container being written, removed at exit unless it was renamed into
// place, so that a failure never leaves half a container behind.
std::FILE *temporary = nullptr;
char temporary_path[4096];

void remove_temporary()
{
    if (temporary_path[0] == '\0')
        return;
    // Windows cannot remove a file that is still open.
    if (temporary != nullptr)
        (void)std::fclose(temporary);
    (void)std::remove(temporary_path);
}

// fatal_check with a formatted message, at the caller's site.
[[noreturn]] __attribute__((format(printf, 2, 3))) void fatal_checkf(location where, const char *format, ...)
{
    char message[1024];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    fatal_check(where, message);
}

// CONTAINER[:offset]: the offset is what follows the last colon when that
// is a whole number, so Windows drive letters stay part of the path.
struct source {
    std::string path;
    std::string offset;
};

source parse_source(const char *text)
{
    source s{text, ""};
    const char *colon = std::strrchr(text, ':');
    if (colon == nullptr || colon[1] == '\0')
        return s;
    char *end = nullptr;
    errno = 0;
    (void)std::strtol(colon + 1, &end, 0);
    if (errno == 0 && *end == '\0') {
        s.path.assign(text, static_cast<std::size_t>(colon - text));
        s.offset = colon + 1;
    }
    return s;
}

std::uint32_t frame_size(unsigned stream_count, const std::vector<std::uint32_t> &sizes)
{
    std::uint32_t size = 8 + 4 * stream_count;
    for (const std::uint32_t s : sizes)
        size += s;
    return size;
}

// Reads through a stream file for its length, then rewinds it.
std::uint64_t stream_length(std::FILE *stream, const char *path)
{
    static std::uint8_t buffer[1 << 16];
    std::uint64_t length = 0;
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
        length += n;
    if (std::ferror(stream))
        fatal_checkf(HERE, "cannot read %s: %s", path, std::strerror(errno));
    std::rewind(stream);
    return length;
}

// Writes each frame once the next one's size is known: a frame announces it.
struct frame_writer {
    std::FILE *out;
    const std::vector<std::FILE *> &streams;
    std::vector<std::uint32_t> pending;
    std::uint64_t frames = 0;

    void add(const std::vector<std::uint32_t> &sizes)
    {
        if (frames != 0)
            write(frame_size(static_cast<unsigned>(sizes.size()), sizes));
        pending = sizes;
        ++frames;
    }

    void finish() { write(0); }

    void write(std::uint32_t next_size)
    {
        put_32_be(container::frame_type, out);
        put_32_be(next_size, out);
        for (const std::uint32_t size : pending)
            put_32_be(size, out);
        for (std::size_t i = 0; i < streams.size(); ++i)
            dump_here(streams[i], out, pending[i]);
    }
};

bool same_file(const std::string &a, const std::string &b)
{
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

} // namespace

int main(int argc, char *argv[])
{
    std::uint32_t chunk = default_chunk;
    bool chunk_given = false;
    const char *header_from = nullptr;
    const char *layout_from = nullptr;
    int arg = 1;
    for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; ++arg) {
        const std::string option = argv[arg];
        if (option == "--")
            break;
        if (arg + 1 >= argc)
            fatal_check(HERE, usage);
        if (option == "--chunk") {
            const long value = read_long(argv[++arg]);
            if (value < 1 || static_cast<unsigned long>(value) > UINT32_MAX)
                fatal_check(HERE, "--chunk must be 1 or more bytes");
            chunk = static_cast<std::uint32_t>(value);
            chunk_given = true;
        } else if (option == "--header-from") {
            header_from = argv[++arg];
        } else if (option == "--layout-from") {
            layout_from = argv[++arg];
        } else {
            fatal_check(HERE, usage);
        }
    }
    if (arg < argc && std::strcmp(argv[arg], "--") == 0)
        ++arg;
    if (argc - arg < 1)
        fatal_check(HERE, usage);
    const char *output_path = argv[arg++];
    const int given = argc - arg;
    if (given == 0)
        fatal_check(HERE, "no stream files: a container holds 1 to 509 streams");
    if (given > static_cast<int>(max_streams))
        fatal_checkf(HERE, "%d stream files: a container holds at most 509 streams", given);
    const auto stream_count = static_cast<unsigned>(given);
    char **stream_paths = argv + arg;
    if (chunk_given && layout_from != nullptr)
        fatal_check(HERE, "--chunk and --layout-from do not go together");
    if (chunk > (UINT32_MAX - 8 - 4 * stream_count) / stream_count)
        fatal_check(HERE, "--chunk too large: a frame must fit in 32 bits");

#ifdef _WIN32
    // The runtime allows 512 open streams by default.
    (void)_setmaxstdio(2048);
#endif

    // Everything is read and checked before anything is written.
    const source layout_source = layout_from != nullptr ? parse_source(layout_from) : source{};
    const source header_source = header_from != nullptr ? parse_source(header_from) : source{};
    std::vector<std::string> inputs(stream_paths, stream_paths + stream_count);
    if (layout_from != nullptr)
        inputs.push_back(layout_source.path);
    if (header_from != nullptr)
        inputs.push_back(header_source.path);
    for (const std::string &input : inputs)
        if (input == output_path || same_file(input, output_path))
            fatal_checkf(HERE, "the output %s is also an input", output_path);

    std::vector<std::FILE *> streams(stream_count);
    std::vector<std::uint64_t> lengths(stream_count);
    for (unsigned i = 0; i < stream_count; ++i) {
        streams[i] = std::fopen(stream_paths[i], "rb");
        if (streams[i] == nullptr)
            fatal_checkf(HERE, "cannot open stream %u (%s): %s", i, stream_paths[i], std::strerror(errno));
        lengths[i] = stream_length(streams[i], stream_paths[i]);
    }

    std::uint8_t header[header_size] = {};
    for (const container::header_field &field : container::header_fields)
        poke_32_be(field.required, header + field.offset);

    // Walks the layout container, handing each frame's chunk sizes on.
    const auto walk_layout = [&](auto on_frame) {
        container::facts f;
        f.path = layout_source.path.c_str();
        container::examine(f, layout_source.offset.empty() ? nullptr : layout_source.offset.c_str(), on_frame);
        return f;
    };

    // The layout container is checked whole before anything is written.
    if (layout_from != nullptr) {
        const container::facts f = walk_layout([](const std::vector<std::uint32_t> &) {});
        if (f.first.present)
            fatal_checkf(HERE, "layout %s: %s", layout_from, f.first.message.c_str());
        if (f.stream_count != stream_count)
            fatal_checkf(HERE, "layout %s holds %u streams, %u stream files given", layout_from, f.stream_count,
                         stream_count);
        for (unsigned i = 0; i < stream_count; ++i)
            if (f.stream_bytes[i] != lengths[i])
                fatal_checkf(HERE,
                             "stream %u (%s) does not fit the layout: %" PRIu64 " bytes, the layout holds %" PRIu64,
                             i, stream_paths[i], lengths[i], f.stream_bytes[i]);
        std::memcpy(header + 0x08, f.header + 0x08, 16);
    }

    if (header_from != nullptr) {
        const source &s = header_source;
        std::FILE *donor = std::fopen(s.path.c_str(), "rb");
        if (donor == nullptr)
            fatal_checkf(HERE, "cannot open %s: %s", s.path.c_str(), std::strerror(errno));
        std::uint8_t donor_header[header_size];
        const long at = s.offset.empty() ? 0 : read_long(s.offset.c_str());
        if (std::fseek(donor, at, SEEK_SET) != 0 || std::fread(donor_header, 1, header_size, donor) != header_size)
            fatal_checkf(HERE, "header %s: no 40-byte header there", header_from);
        if (const container::header_field *field = container::header_fault(donor_header))
            fatal_checkf(HERE, "header %s: %s", header_from, field->message);
        std::memcpy(header + 0x08, donor_header + 0x08, 16);
        (void)std::fclose(donor);
    }

    std::snprintf(temporary_path, sizeof temporary_path, "%s.%ld.tmp", output_path, static_cast<long>(getpid()));
    std::atexit(remove_temporary);
    temporary = std::fopen(temporary_path, "wb");
    if (temporary == nullptr)
        fatal_call(HERE, "fopen output");
    (void)std::setvbuf(temporary, output_buffer, _IOFBF, sizeof output_buffer);

    put_bytes(temporary, header, header_size);
    frame_writer writer{temporary, streams, {}, 0};
    if (layout_from != nullptr) {
        const container::facts f = walk_layout([&](const std::vector<std::uint32_t> &sizes) { writer.add(sizes); });
        if (f.first.present)
            fatal_checkf(HERE, "layout %s changed while it was read: %s", layout_from, f.first.message.c_str());
    } else {
        // The second frame's chunks must add up to a multiple of 2048 for its
        // size to give the count; the first frame, whose size nothing checks,
        // takes what is left over.
        std::vector<std::uint64_t> left = lengths;
        std::vector<std::uint32_t> first(stream_count, 0), sizes(stream_count);
        std::uint64_t sum = 0;
        for (unsigned i = 0; i < stream_count; ++i) {
            sizes[i] = static_cast<std::uint32_t>(left[i] < chunk ? left[i] : chunk);
            sum += sizes[i];
        }
        auto over = static_cast<std::uint32_t>(sum % count_modulus);
        for (unsigned i = 0; i < stream_count && over != 0; ++i) {
            const std::uint32_t take = sizes[i] < over ? sizes[i] : over;
            first[i] += take;
            sizes[i] -= take;
            over -= take;
        }
        for (unsigned i = 0; i < stream_count; ++i)
            left[i] -= first[i] + sizes[i];
        writer.add(first);
        // Always a second frame, even an empty one: the count needs it.
        for (bool more = true; more;) {
            writer.add(sizes);
            more = false;
            for (unsigned i = 0; i < stream_count; ++i) {
                sizes[i] = static_cast<std::uint32_t>(left[i] < chunk ? left[i] : chunk);
                left[i] -= sizes[i];
                more = more || sizes[i] != 0;
            }
        }
    }
    writer.finish();

    std::FILE *written = temporary;
    temporary = nullptr;
    if (std::fclose(written) != 0)
        fatal_call(HERE, "fclose");
    std::error_code error;
    std::filesystem::rename(temporary_path, output_path, error);
    if (error)
        fatal_checkf(HERE, "cannot rename %s to %s: %s", temporary_path, output_path, error.message().c_str());
    temporary_path[0] = '\0';
    for (std::FILE *stream : streams)
        (void)std::fclose(stream);
    std::printf("%s: %u streams, %" PRIu64 " frames\n", output_path, stream_count, writer.frames);
    return 0;
}

// Yarnel: splits a container file into one file per stream.
#include "cli/files.h"
#include "cli/stream_files.h"
#include "stream_calls.h"

#include <yarnel/format.h>
#include <yarnel/util.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#ifdef YARNEL_HAVE_FSETLOCKING
#include <stdio_ext.h>
#endif

using namespace yarnel;

namespace {

// Stream buffers of our own: with the default 4 KiB ones the system calls
// dominate the run. They live in static storage, so pages cost memory only
// once they are used, and nothing has to outlive a free. A larger input
// buffer measured no faster, and with 509 streams the memory is better
// spent on the stream files.
constexpr std::size_t input_buffer_size = 256 << 10;

// Page-aligned: the kernel copies into an aligned buffer about twice as fast.
alignas(cli::page_size) char input_buffer[input_buffer_size];
alignas(cli::page_size) char output_buffers[cli::stream_buffers_size];

// A frame's type, next size and size table, read in one call.
std::uint8_t frame_head[frame_header_bytes(max_streams)];

// A frame's chunks, read in one call when they fit: small chunks cost a
// stdio call each otherwise.
constexpr std::size_t frame_chunks_size = 64 << 10;
std::uint8_t frame_chunks[frame_chunks_size];

// The stream files and the current frame's chunk sizes, allocated once the
// count is known. Held here, where a leak checker sees them at a report's exit.
std::FILE **outputs = nullptr;
std::uint32_t *chunk_sizes = nullptr;

// What each stream file is, found as it is created.
cli::file_facts output_files[max_streams];

// A report text for a stream file that cannot be created, followed by room
// for the stream file's name.
constexpr char fopen_output[] = "fopen output ";

// One thread uses every stream, so each fread and fwrite can skip taking
// and dropping the stream's lock; the calls stay the standard ones.
void lock_by_caller(std::FILE *stream)
{
#ifdef YARNEL_HAVE_FSETLOCKING
    (void)__fsetlocking(stream, FSETLOCKING_BYCALLER);
#else
    (void)stream;
#endif
}

} // namespace

int main(int argc, char *argv[])
{
    std::puts("Yarnel 0.0");
    cli::start(argc, argv);
    if (argc != 2 && argc != 3)
        fatal_check(YARNEL_HERE, "usage: Yarnel infile [offset]");

#ifdef _WIN32
    // The runtime allows 512 open streams by default; 509 stream files, the
    // input and the three standard streams need more.
    (void)_setmaxstdio(2048);
#endif

    const char *input_path = argv[1];
    std::FILE *input = cli::open_file(input_path, "rb");
    if (input == nullptr)
        fatal_call(YARNEL_HERE, "fopen input");
    // Without its own buffer the input still works, only slower.
    (void)std::setvbuf(input, input_buffer, _IOFBF, sizeof input_buffer);
    lock_by_caller(input);

    long container_start = 0;
    if (argc == 3) {
        container_start = read_long(argv[2]);
        if (std::fseek(input, container_start, SEEK_SET) != 0)
            fatal_call(YARNEL_HERE, "fseek");
    }

    std::uint8_t header[header_size];
    if (std::fread(header, 1, header_size, input) != header_size)
        fatal_stream(YARNEL_HERE, "fread header", input);
    if (const header_check *check = header_fault(header))
        fatal_check(YARNEL_HERE, check->message);
    // Where long is 32 bits, a header read just below 2 GiB leaves the first
    // frame past the largest offset fseek can reach.
    if (container_start > LONG_MAX - static_cast<long>(header_size))
        fatal_check(YARNEL_HERE, "offset too large");

    if (get_32_be(input) != frame_type)
        fatal_check(YARNEL_HERE, bad_frame_type_message);
    const std::uint32_t first_next_size = get_32_be(input);
    // Only the low 11 bits give the count; the whole value is still the
    // announced size of the second frame.
    const unsigned stream_count = stream_count_from(first_next_size);
    if (stream_count == 0)
        fatal_check(YARNEL_HERE, stream_count_message);
    const std::uint32_t table_end = frame_header_bytes(stream_count);
    std::uint32_t announced_size = first_next_size;

    outputs = static_cast<std::FILE **>(std::malloc(stream_count * sizeof(std::FILE *)));
    if (outputs == nullptr)
        fatal_call(YARNEL_HERE, "malloc");
    chunk_sizes = static_cast<std::uint32_t *>(std::malloc(stream_count * sizeof(std::uint32_t)));
    if (chunk_sizes == nullptr)
        fatal_call(YARNEL_HERE, "malloc");
    // What each stream file is, so that no name can truncate the input or
    // make two streams share a file.
    const cli::file_facts input_file = cli::facts_of(input);

    const std::size_t output_buffer_size = cli::stream_buffer_size(stream_count);

    // Underscore, three digits and the terminator: at most 509 streams.
    const std::size_t name_size = std::strlen(input_path) + 5;
    for (unsigned i = 0; i < stream_count; ++i) {
        // The name follows the report text, so a failed creation can say
        // which file it was.
        auto *text = static_cast<char *>(std::malloc(sizeof fopen_output - 1 + name_size));
        if (text == nullptr)
            fatal_call(YARNEL_HERE, "malloc");
        std::memcpy(text, fopen_output, sizeof fopen_output - 1);
        char *name = text + sizeof fopen_output - 1;
        (void)std::snprintf(name, name_size, "%s_%03u", input_path, i);
        // A link to the input, or to an earlier stream file, must not be
        // truncated: checked against the files as created, so that a link
        // that only leads to one once it exists is caught too.
        const std::string refusal =
            cli::stream_file_refusal(input_path, i, cli::facts_of(name), input_file, output_files);
        if (!refusal.empty())
            yarnel::fatal_check(YARNEL_HERE, refusal.c_str());
        std::FILE *output = cli::open_file(name, "wb");
        if (output == nullptr)
            fatal_call(YARNEL_HERE, text);
        output_files[i] = cli::facts_of(output);
        (void)std::setvbuf(output, output_buffers + i * output_buffer_size, _IOFBF, output_buffer_size);
        lock_by_caller(output);
        outputs[i] = output;
        std::printf("%d: %s\n", static_cast<int>(i), name);
        std::free(text);
    }

    // Back to +40: reading the type and size used up the first frame's
    // first 8 bytes.
    if (std::fseek(input, container_start + static_cast<long>(header_size), SEEK_SET) != 0)
        fatal_call(YARNEL_HERE, "fseek");

    bool first_frame = true;
    for (;;) {
        // The type, the next size and the size table in one read. The stream
        // hands over the same bytes whatever the size of the reads (each is
        // smaller than its buffer), so a read that comes up short is taken as
        // far as it got: the first field it did not get whole is read with
        // get_32_be, which then meets the same end or error, and reports it,
        // as the reads field by field did.
        const std::size_t got = stream_calls::read_own(frame_head, table_end, input);
        const int head_error = errno;
        const auto field = [&](std::size_t at) {
            if (at + 4 <= got)
                return peek_32_be(frame_head + at);
            errno = head_error;
            return get_32_be(input);
        };
        const std::uint32_t type = field(0);
        const std::uint32_t next_size = field(4);
        if (type != frame_type)
            fatal_check(YARNEL_HERE, frame_type_message);
        for (unsigned i = 0; i < stream_count; ++i)
            chunk_sizes[i] = field(8 + 4 * i);
        // Nothing announces the first frame's size.
        if (!first_frame &&
            wrapped_frame_size(stream_count, [](unsigned i) { return chunk_sizes[i]; }) != announced_size) {
            // The listing on stdout comes first, as it does before a report.
            stream_calls::flush_stdout();
#ifdef _WIN32
            // long has 32 bits there: past 2 GiB ftell cannot say where we are.
            std::fprintf(stderr, "offset = %llx size (from previous) = %x\n",
                         static_cast<unsigned long long>(_ftelli64(input)), static_cast<unsigned>(announced_size));
#else
            std::fprintf(stderr, "offset = %lx size (from previous) = %x\n",
                         static_cast<unsigned long>(std::ftell(input)), static_cast<unsigned>(announced_size));
#endif
            fatal_check(YARNEL_HERE, frame_size_message);
        }
        // A frame's chunks in one read when they fit, taken as far as it got
        // should it come up short. A held chunk that fits goes into its stream
        // file's buffer; dump_here writes and reports the rest as it always has.
        std::uint64_t chunk_bytes = 0;
        for (unsigned i = 0; i < stream_count; ++i)
            chunk_bytes += chunk_sizes[i];
        if (chunk_bytes <= frame_chunks_size) {
            std::size_t held = stream_calls::read_own(frame_chunks, static_cast<std::size_t>(chunk_bytes), input);
            const int chunks_error = errno;
            const std::uint8_t *chunk = frame_chunks;
            for (unsigned i = 0; i < stream_count; ++i)
                if (!stream_calls::write_held(chunk, held, chunk_sizes[i], outputs[i]))
                    dump_here(chunk, held, chunks_error, input, outputs[i], chunk_sizes[i]);
        } else {
            for (unsigned i = 0; i < stream_count; ++i)
                dump_here(input, outputs[i], chunk_sizes[i]);
        }
        first_frame = false;
        if (next_size == 0)
            break;
        announced_size = next_size;
    }

    std::free(chunk_sizes);
    // A write error on a buffered stream may only show when it is flushed.
    for (unsigned i = 0; i < stream_count; ++i)
        if (std::fclose(outputs[i]) != 0)
            fatal_call(YARNEL_HERE, "fclose");
    std::free(outputs);
    std::puts("Done!");
    return 0;
}

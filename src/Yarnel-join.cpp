// Yarnel-join: builds a container from stream files, so that Yarnel splits it
// back into exactly those files.
#include "cli/files.h"
#include "cli/join_frames.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/reports.h"
#include "cli/staging.h"
#include "cli/words.h"

#include <yarnel/format.h>
#include <yarnel/reader.h>
#include <yarnel/util.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>

using namespace yarnel;

namespace {

const cli::program join = {
    "Yarnel-join",
    "usage: Yarnel-join [--chunk BYTES] [--header-from CONTAINER[:offset]] "
    "[--layout-from CONTAINER[:offset]] [--[no-]progress] outfile stream0 [stream1 ...]",
    "Writes a container that Yarnel splits back into the given stream files.\n"
    "\n"
    "  --chunk BYTES                  bytes of each stream per frame (default 65536)\n"
    "  --header-from CONTAINER[:off]  copy the 16 free header bytes of that container\n"
    "  --layout-from CONTAINER[:off]  reuse that container's chunk sizes frame by frame\n"
    "  --progress                     a progress line on stderr even when it is not a\n"
    "                                 terminal\n"
    "  --no-progress                  no progress line, not even on a terminal\n"
    "  --help                         print this help\n"
    "  --version                      print the version\n"
    "\n"
    "In CONTAINER:offset the offset is what follows the last colon when that begins\n"
    "with a digit; for a file whose name ends so, add :0.\n"
    "\n"
    "Exit status: 0 when outfile is in place, 1 after a report, 2 for a usage error.\n",
};

constexpr std::uint32_t default_chunk = 65536;

alignas(4096) char output_buffer[256 << 10];

// A container named on the command line, with an optional offset.
struct source {
    std::string path;
    std::uint64_t offset = 0;
    const char *text = nullptr;  // as given, for reports
};

struct request {
    std::uint32_t chunk = default_chunk;
    bool chunk_given = false;
    bool have_header_from = false;
    bool have_layout_from = false;
    source header_from;
    source layout_from;
    const char *output = nullptr;
    std::vector<const char *> streams;
    cli::progress_mode progress = cli::progress_mode::automatic;
};

source parse_source(const char *option, const char *text)
{
    source s{text, 0, text};
    const char *colon = std::strrchr(text, ':');
    if (colon == nullptr || colon[1] < '0' || colon[1] > '9')
        return s;
    // 64 bits everywhere, also where long has 32.
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(colon + 1, &end, 0);
    if (errno != 0 || *end != '\0' || value < 0)
        cli::usage_error(join, std::string(option) + " " + text + ": bad offset after the last colon");
    s.path.assign(text, static_cast<std::size_t>(colon - text));
    s.offset = static_cast<std::uint64_t>(value);
    return s;
}

std::uint32_t parse_chunk(const char *text)
{
    std::uint64_t value = 0;
    if (!cli::parse_count(text, UINT32_MAX, value))
        cli::usage_error(join, std::string("--chunk ") + text + ": not a number of bytes from 1 to 4294967295");
    return static_cast<std::uint32_t>(value);
}

request parse_request(int argc, char *argv[])
{
    static const option long_options[] = {
        {"chunk", required_argument, nullptr, 'c'},
        {"header-from", required_argument, nullptr, 'H'},
        {"layout-from", required_argument, nullptr, 'L'},
        cli::progress_options[0],
        cli::progress_options[1],
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    request r;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'c':
            r.chunk = parse_chunk(optarg);
            r.chunk_given = true;
            break;
        case 'H':
            r.header_from = parse_source("--header-from", optarg);
            r.have_header_from = true;
            break;
        case 'L':
            r.layout_from = parse_source("--layout-from", optarg);
            r.have_layout_from = true;
            break;
        case 'P':
            r.progress = cli::progress_mode::always;
            break;
        case 'N':
            r.progress = cli::progress_mode::never;
            break;
        case 'h':
            cli::print_help(join);
        case 'V':
            cli::print_version(join);
        default:
            cli::option_error(join, c, long_options, argv);
        }
    }
    if (optind >= argc)
        cli::usage_error(join, "no outfile");
    r.output = argv[optind];
    r.streams.assign(argv + optind + 1, argv + argc);
    if (r.streams.empty())
        cli::usage_error(join, "no stream files: a container holds 1 to 509 streams");
    if (r.streams.size() > max_streams)
        cli::usage_error(join, std::to_string(r.streams.size()) + " stream files: a container holds at most 509 streams");
    if (r.chunk_given && r.have_layout_from)
        cli::usage_error(join, "--chunk and --layout-from do not go together");
    const auto count = static_cast<std::uint32_t>(r.streams.size());
    if (r.chunk > (UINT32_MAX - frame_header_bytes(count)) / count)
        cli::usage_error(join, "--chunk too large: a frame of " + cli::plural_text(count, "stream") +
                                    " must fit in 32 bits");
    return r;
}

// Refuses an output that is one of the inputs, by any name, or that is
// there and not a regular file, before any work.
void check_output(const request &r)
{
    const cli::file_facts output = cli::facts_of(r.output);
    if (output.exists && !output.regular)
        yarnel::fatal_check(YARNEL_HERE,
                            (std::string("output ") + r.output + " exists and is not a regular file").c_str());
    std::vector<std::string> inputs(r.streams.begin(), r.streams.end());
    if (r.have_layout_from)
        inputs.push_back(r.layout_from.path);
    if (r.have_header_from)
        inputs.push_back(r.header_from.path);
    for (const std::string &input : inputs)
        if (input == r.output || cli::same_file(cli::facts_of(input.c_str()), output))
            yarnel::fatal_check(YARNEL_HERE, (std::string("the output ") + r.output + " is also an input").c_str());
}

// Opens every stream file and takes its length from its size: only regular
// files have one that holds still.
std::vector<cli::join_stream> open_streams(const request &r)
{
    std::vector<cli::join_stream> streams;
    for (const char *path : r.streams) {
        // Looked at before it is opened too: opening a pipe waits for a writer.
        const cli::file_facts named = cli::facts_of(path);
        if (named.exists && !named.regular)
            yarnel::fatal_check(YARNEL_HERE, (std::string("stream file ") + path + " is not a regular file").c_str());
        std::FILE *file = cli::open_file(path, "rb");
        if (file == nullptr)
            fatal_call(YARNEL_HERE, (std::string("fopen input ") + path).c_str());
        const cli::file_facts facts = cli::facts_of(file);
        if (!facts.regular)
            yarnel::fatal_check(YARNEL_HERE, (std::string("stream file ") + path + " is not a regular file").c_str());
        streams.push_back({path, file, facts.size});
    }
    return streams;
}

// A container named by an option: a regular file, for it is read twice, and
// looked at before it is opened, since opening a pipe waits for a writer.
std::FILE *open_container(const source &s)
{
    const cli::file_facts named = cli::facts_of(s.path.c_str());
    if (named.exists && !named.regular)
        yarnel::fatal_check(YARNEL_HERE, (std::string("container ") + s.path + " is not a regular file").c_str());
    std::FILE *file = cli::open_file(s.path.c_str(), "rb");
    if (file == nullptr)
        fatal_call(YARNEL_HERE, ("fopen input " + s.path).c_str());
    return file;
}

// The header every joined container starts from: the required fields, and
// zeros in the free bytes.
void default_header(std::uint8_t *header)
{
    std::memset(header, 0, header_size);
    for (const header_check &check : header_checks)
        poke_32_be(check.required, header + check.offset);
}

// Walks the layout container, handing each frame's chunk sizes on, and
// returns its stream count; free_bytes, if given, receives its 16 free header
// bytes. A stream that cannot be read or positioned is reported as Yarnel
// reports one; a broken container as the check that failed.
template <typename visit>
unsigned walk_layout(const source &s, const char *context, visit on_frame, std::uint8_t *free_bytes = nullptr)
{
    std::FILE *file = open_container(s);
    frame_reader reader;
    frame f;
    if (reader.open(file, s.offset)) {
        if (free_bytes != nullptr)
            std::memcpy(free_bytes, reader.header() + 0x08, 16);
        while (reader.next(f))
            on_frame(f.chunk_sizes);
    }
    const fault &x = reader.failure();
    if (x.cause == fault_kind::seek)
        cli::end_on_failed_call(YARNEL_HERE, "fseek " + s.path, x.code);
    if (x.cause == fault_kind::read_error)
        cli::end_on_failed_call(YARNEL_HERE, (x.where == fault_part::header ? "fread header " : "fread ") + s.path, x.code);
    if (x) {
        cli::erase_progress();
        yarnel::fatal_check(YARNEL_HERE, (std::string("layout ") + s.text + context + ": " + x.message()).c_str());
    }
    (void)std::fclose(file);
    return reader.stream_count();
}

// Checks the layout container whole: sound, of the same stream count, and
// holding exactly each stream's length. Copies its free header bytes.
void check_layout(const source &s, const std::vector<cli::join_stream> &streams, std::uint8_t *header)
{
    std::vector<std::uint64_t> bytes(max_streams, 0);
    const unsigned count = walk_layout(
        s, "",
        [&](const std::vector<std::uint32_t> &sizes) {
            for (std::size_t i = 0; i < sizes.size(); ++i)
                bytes[i] += sizes[i];
        },
        header + 0x08);
    if (count != streams.size())
        yarnel::fatal_check(YARNEL_HERE, (std::string("layout ") + s.text + " holds " + std::to_string(count) +
                                           " streams, " + std::to_string(streams.size()) + " stream files given").c_str());
    for (std::size_t i = 0; i < streams.size(); ++i)
        if (bytes[i] != streams[i].length)
            yarnel::fatal_check(YARNEL_HERE, ("stream " + std::to_string(i) + " (" + streams[i].path +
                                               ") does not fit the layout: " + std::to_string(streams[i].length) +
                                               " bytes, the layout holds " + std::to_string(bytes[i])).c_str());
}

// Copies the 16 free header bytes of another container.
void copy_free_bytes(const source &s, std::uint8_t *header)
{
    std::FILE *file = open_container(s);
    if (s.offset != 0 && !yarnel::seek_64(file, s.offset))
        cli::end_on_failed_call(YARNEL_HERE, "fseek " + s.path, errno);
    std::uint8_t donor[header_size];
    if (std::fread(donor, 1, header_size, file) != header_size)
        cli::end_on_failed_read(YARNEL_HERE, "fread header " + s.path, file, errno);
    if (const header_check *check = header_fault(donor))
        yarnel::fatal_check(YARNEL_HERE, (std::string("header ") + s.text + ": " + check->message).c_str());
    std::memcpy(header + 0x08, donor + 0x08, 16);
    (void)std::fclose(file);
}

// The layout container's frames, walked again; it was checked whole before.
void layout_frames(cli::join_frame_writer &writer, const source &s)
{
    (void)walk_layout(s, " changed while it was read",
                      [&](const std::vector<std::uint32_t> &sizes) { writer.add(sizes); });
}

// Every byte of every stream file was taken, and none came or went meanwhile.
void check_streams_unchanged(const std::vector<cli::join_stream> &streams)
{
    for (const cli::join_stream &s : streams)
        if (cli::facts_of(s.file).size != s.length || std::fgetc(s.file) != EOF)
            yarnel::fatal_check(YARNEL_HERE,
                                (std::string("stream file ") + s.path + " changed size while it was read").c_str());
}

} // namespace

int main(int argc, char *argv[])
{
    cli::start(argc, argv);
    const request r = parse_request(argc, argv);
#ifdef _WIN32
    // The runtime allows 512 open streams by default.
    (void)_setmaxstdio(2048);
#endif

    // Everything is read and checked before anything is written.
    check_output(r);
    const std::vector<cli::join_stream> streams = open_streams(r);
    std::uint8_t header[header_size];
    default_header(header);
    if (r.have_layout_from)
        check_layout(r.layout_from, streams, header);
    // Given both, the free bytes come from --header-from.
    if (r.have_header_from)
        copy_free_bytes(r.header_from, header);

    std::FILE *out = cli::stage_output(r.output);
    (void)std::setvbuf(out, output_buffer, _IOFBF, sizeof output_buffer);
    cli::write_join_output(YARNEL_HERE, out, r.output, header, header_size);
    cli::progress_line progress(r.progress);
    std::uint64_t total = 0;
    for (const cli::join_stream &s : streams)
        total += s.length;
    progress.begin_file(0, 1, r.output, total, 0);
    cli::join_frame_writer writer{out, r.output, streams, {}, 0, {}, progress.active() ? &progress : nullptr};
    if (r.have_layout_from)
        layout_frames(writer, r.layout_from);
    else
        cli::plan_join_frames(writer, streams, r.chunk);
    writer.finish();
    progress.erase();
    check_streams_unchanged(streams);
    // Said before the rename: if it cannot be said, the old output stays.
    std::printf("%s: %zu stream%s, %" PRIu64 " frames\n", r.output, streams.size(), streams.size() == 1 ? "" : "s",
                writer.frames);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fatal_call(YARNEL_HERE, "stdout");
    cli::commit_output();
    for (const cli::join_stream &s : streams)
        (void)std::fclose(s.file);
    return 0;
}

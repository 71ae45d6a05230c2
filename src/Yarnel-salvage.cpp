// Yarnel-salvage: splits a damaged container as Yarnel does, but steps over
// what it cannot trust to the next sound frame and says what was lost.
#include "tool.h"

#include <yarnel/container.h>
#include <yarnel/util.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <getopt.h>

using namespace yarnel;

namespace {

const tool::program salvage = {
    "Yarnel-salvage",
    "usage: Yarnel-salvage [--json] [--streams N] infile [offset]",
    "Splits the container at offset (default 0) in infile into its streams as Yarnel\n"
    "does, but steps over damage: a frame that fails a check is skipped, the walk\n"
    "goes on at the next sound frame, and every gap is reported.\n"
    "\n"
    "  --json       print the listing, gaps and summary as one JSON object\n"
    "  --streams N  the stream count (1 to 509), whatever the first frame says\n"
    "  --help       print this help\n"
    "  --version    print the version\n"
    "\n"
    "Exit status: 0 when nothing was wrong (the files are then Yarnel's), 3 when\n"
    "frames were salvaged past damage, 1 when nothing could be salvaged or a file\n"
    "could not be read or written, 2 for a usage error.\n",
};

// Stream buffers as Yarnel's, for the same reason: with 4 KiB ones the system
// calls dominate the run.
constexpr std::size_t page_size = 4096;
constexpr std::size_t input_buffer_size = 1 << 20;
constexpr std::size_t output_buffers_size = 16 << 20;
constexpr std::size_t output_buffer_max = 256 << 10;
constexpr std::size_t copy_piece = 64 << 10;

alignas(page_size) char input_buffer[input_buffer_size];
alignas(page_size) char output_buffers[output_buffers_size];
alignas(page_size) std::uint8_t copy_buffer[copy_piece];

struct options {
    bool json = false;
    unsigned streams = 0;  // 0: not given
    const char *path = nullptr;
    const char *offset_text = nullptr;
};

enum class count_source { first_next_size, option, trial };

// Bytes skipped between two places where the walk could go on.
struct gap {
    std::optional<std::uint64_t> after_frame;  // the last frame written before it
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::string fault;  // the splitter's words for what opened it
    std::uint64_t lost = 0;
};

struct run {
    options o;
    std::FILE *input = nullptr;
    tool::file_facts input_file;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    frame_reader reader;
    std::string header_fault;
    unsigned stream_count = 0;
    count_source source = count_source::first_next_size;
    unsigned deduced = 0;  // what the first next_size gives, 0 for nothing
    std::vector<std::FILE *> outputs;
    std::vector<std::string> names;
    std::vector<tool::file_facts> output_files;
    std::vector<std::uint64_t> written;
    std::uint64_t salvaged = 0;
    std::vector<gap> gaps;
};

options parse_options(int argc, char *argv[])
{
    static const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"streams", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'j':
            o.json = true;
            break;
        case 's': {
            // Digits only: no sign, no blanks, no other base.
            char *end = nullptr;
            errno = 0;
            const unsigned long value = optarg[0] >= '0' && optarg[0] <= '9' ? std::strtoul(optarg, &end, 10) : 0;
            if (errno != 0 || end == nullptr || *end != '\0' || value < 1 || value > max_streams)
                tool::usage_error(salvage, std::string("--streams ") + optarg + ": not a stream count from 1 to 509");
            o.streams = static_cast<unsigned>(value);
            break;
        }
        case 'h':
            tool::print_help(salvage);
        case 'V':
            tool::print_version(salvage);
        case ':':
            tool::usage_error(salvage, std::string(argv[optind - 1]) + " needs a value");
        default:
            tool::usage_error(salvage, std::string("unknown option ") + argv[optind - 1]);
        }
    }
    const int operands = argc - optind;
    if (operands != 1 && operands != 2)
        tool::usage_error(salvage, operands == 0 ? "no infile" : "too many arguments");
    o.path = argv[optind];
    o.offset_text = operands == 2 ? argv[optind + 1] : nullptr;
    return o;
}

// The offset as read_long reads it, but a bad one is a usage error here.
long parse_offset(const char *text)
{
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 0);
    if (errno != 0)
        tool::usage_error(salvage, std::string("offset ") + text + ": strtol: " + std::strerror(errno));
    if (*end != '\0')
        tool::usage_error(salvage, std::string("offset ") + text + ": bad number format");
    return value;
}

// A failed read or positioning of the input, in the shape of Yarnel's call
// and stream reports: the reader's message already holds what and why.
[[noreturn]] void input_failure(location where, const fault &f)
{
    (void)std::fflush(stdout);
    std::fprintf(stderr, "%s:%d:%s:%s\n", where.file, where.line, where.function, f.message.c_str());
    std::exit(1);
}

// As Yarnel creates them, with the same refusals before anything is
// truncated; done once the first frame is about to be written, so that a
// file with nothing to salvage gets no stream files.
void create_stream_files(run &r)
{
    std::size_t buffer_size = output_buffers_size / r.stream_count / page_size * page_size;
    if (buffer_size > output_buffer_max)
        buffer_size = output_buffer_max;
    const std::size_t name_size = std::strlen(r.o.path) + 5;
    std::vector<char> name(name_size);
    for (unsigned i = 0; i < r.stream_count; ++i) {
        (void)std::snprintf(name.data(), name_size, "%s_%03u", r.o.path, i);
        // A link to the input, or to an earlier stream file, must not be
        // truncated. Devices such as /dev/null may take several streams.
        const tool::file_facts existing = tool::facts_of(name.data());
        if (tool::same_file(existing, r.input_file))
            tool::fatal_check(YARNEL_HERE, std::string("stream file ") + name.data() + " is the input");
        for (unsigned j = 0; existing.regular && j < i; ++j)
            if (tool::same_file(existing, r.output_files[j]))
                tool::fatal_check(YARNEL_HERE, std::string("stream file ") + name.data() + " is stream file " +
                                                   r.names[j]);
        std::FILE *output = tool::open_file(name.data(), "wb");
        if (output == nullptr)
            fatal_call(YARNEL_HERE, (std::string("fopen output ") + name.data()).c_str());
        (void)std::setvbuf(output, output_buffers + i * buffer_size, _IOFBF, buffer_size);
        r.outputs.push_back(output);
        r.names.emplace_back(name.data());
        r.output_files.push_back(tool::facts_of(output));
        r.written.push_back(0);
        if (!r.o.json)
            std::printf("%d: %s\n", static_cast<int>(i), name.data());
    }
}

// Writes the first `whole` chunks of the frame just read; the caller has
// made sure they lie within the file.
void write_chunks(run &r, const frame &f, unsigned whole)
{
    if (r.outputs.empty())
        create_stream_files(r);
    for (unsigned i = 0; i < whole; ++i) {
        for (std::uint64_t left = f.chunk_sizes[i]; left != 0;) {
            const std::size_t n = left < copy_piece ? static_cast<std::size_t>(left) : copy_piece;
            if (!r.reader.read(copy_buffer, n))
                input_failure(YARNEL_HERE, r.reader.failure());
            if (std::fwrite(copy_buffer, 1, n, r.outputs[i]) != n)
                fatal_stream(YARNEL_HERE, ("fwrite " + r.names[i]).c_str(), r.outputs[i]);
            left -= n;
        }
        r.written[i] += f.chunk_sizes[i];
    }
    ++r.salvaged;
}

std::optional<std::uint64_t> last_written(const run &r)
{
    return r.salvaged == 0 ? std::nullopt : std::optional<std::uint64_t>(r.salvaged - 1);
}

void check_probe(run &r)
{
    const fault &f = r.reader.failure();
    if (f.kind == fault_kind::read_error || f.kind == fault_kind::seek)
        input_failure(YARNEL_HERE, f);
}

// Where the walk can go on after a fault in the frame at from: that frame
// itself (the size announced for it may be what was wrong), then where the
// chain puts the frame after it, then the first sound frame further on.
std::optional<std::uint64_t> sound_after(run &r, std::uint64_t from, std::optional<std::uint32_t> announced)
{
    const bool own = r.reader.sound_at(from, r.stream_count);
    check_probe(r);
    if (own)
        return from;
    if (announced && *announced != 0) {
        const bool chained = r.reader.sound_at(from + *announced, r.stream_count);
        check_probe(r);
        if (chained)
            return from + *announced;
    }
    std::uint64_t found = 0;
    const bool searched = r.reader.find_sound(from + 1, r.stream_count, found);
    check_probe(r);
    if (searched)
        return found;
    return std::nullopt;
}

// How many frames a gap took. None when the walk goes on at the frame that
// failed, or when the frame found has the size announced before the gap
// without filling it (the bytes skipped were no frame of the chain). One
// otherwise: a gap over frames whose fields are destroyed cannot tell more.
std::uint64_t frames_lost(run &r, std::uint64_t from, std::optional<std::uint64_t> to,
                          std::optional<std::uint32_t> announced)
{
    if (!to)
        return 1;
    if (*to == from)
        return 0;
    if (announced && from + *announced != *to) {
        frame found;
        const bool read = r.reader.frame_at(*to, r.stream_count, found);
        check_probe(r);
        // Frame sizes wrap at 32 bits, as announcements do.
        if (read && static_cast<std::uint32_t>(found.size()) == *announced)
            return 0;
    }
    return 1;
}

void add_gap(run &r, std::uint64_t from, std::uint64_t to, const std::string &why, std::uint64_t lost)
{
    r.gaps.push_back(gap{last_written(r), from, to, why, lost});
}

// The end of the chunks of f that lie wholly within the file.
std::uint64_t kept_end(const run &r, const frame &f, unsigned whole)
{
    std::uint64_t end = f.position + frame_header_bytes(r.stream_count);
    for (unsigned i = 0; i < whole; ++i)
        end += f.chunk_sizes[i];
    return end;
}

// The walk: Yarnel's checks frame by frame from the first frame, and after
// each fault the next sound frame.
void walk(run &r)
{
    std::uint64_t position = r.start + header_size;
    // The size the frame read next must have; none for a first frame and for
    // one found after a gap.
    std::optional<std::uint32_t> announced;
    bool resume = true;
    // Out here, so that its chunk sizes are not allocated anew per frame.
    frame f;
    for (;;) {
        if (resume && !r.reader.resume(position, r.stream_count, r.salvaged, announced))
            input_failure(YARNEL_HERE, r.reader.failure());
        resume = false;
        fault opened;
        bool cut = false;
        if (r.reader.next(f)) {
            const unsigned whole = r.reader.whole_chunks();
            if (whole == r.stream_count) {
                write_chunks(r, f, whole);
                if (f.next_size == 0)
                    return;
                announced = f.next_size;
                continue;
            }
            // The size announced for it held: the file ends inside it.
            if (announced) {
                write_chunks(r, f, whole);
                add_gap(r, kept_end(r, f, whole), r.size, "fread: unexpected EOF", 0);
                return;
            }
            // Nothing vouches for this one: a sound frame further on is
            // worth more than its first chunks.
            cut = true;
            opened.message = "fread: unexpected EOF";
            opened.position = f.position;
        } else {
            opened = r.reader.failure();
            if (opened.kind == fault_kind::read_error || opened.kind == fault_kind::seek)
                input_failure(YARNEL_HERE, opened);
        }
        // Faults are placed at the start of the frame they were met in.
        const std::uint64_t from = opened.position;
        const std::optional<std::uint64_t> next = sound_after(r, from, announced);
        if (next) {
            add_gap(r, from, *next, opened.message, frames_lost(r, from, next, announced));
            position = *next;
            announced.reset();
            resume = true;
            continue;
        }
        if (cut) {
            // Nothing sound after it: keep what it has, as a truncated last frame.
            if (!r.reader.resume(from, r.stream_count, r.salvaged, std::nullopt) || !r.reader.next(f))
                input_failure(YARNEL_HERE, r.reader.failure());
            const unsigned whole = r.reader.whole_chunks();
            write_chunks(r, f, whole);
            add_gap(r, kept_end(r, f, whole), r.size, opened.message, 0);
            return;
        }
        add_gap(r, from, r.size, opened.message, 1);
        return;
    }
}

// The stream count: the user's, else what the first next_size gives, else
// the one count for which the first frame ends where a sound frame begins.
void find_stream_count(run &r)
{
    const std::uint64_t first = r.start + header_size;
    frame f;
    const bool have_first = r.reader.frame_at(first, 0, f);
    check_probe(r);
    r.deduced = have_first ? stream_count_from(f.next_size) : 0;
    if (r.o.streams != 0) {
        r.stream_count = r.o.streams;
        r.source = count_source::option;
        return;
    }
    if (r.deduced != 0) {
        r.stream_count = r.deduced;
        r.source = count_source::first_next_size;
        return;
    }
    const std::vector<unsigned> fits = r.reader.fitting_stream_counts(first);
    check_probe(r);
    if (fits.size() == 1) {
        r.stream_count = fits[0];
        r.source = count_source::trial;
        return;
    }
    std::string why = fits.empty() ? std::string("none of 1 to 509 fits") : std::to_string(fits.size());
    if (!fits.empty())
        why += " fit:";
    for (std::size_t i = 0; i < fits.size() && i < 8; ++i) {
        why += ' ';
        why += std::to_string(fits[i]);
    }
    if (fits.size() > 8)
        why += " ...";
    tool::fatal_check(YARNEL_HERE, std::string("no stream count: the first next_size gives none, and ") + why +
                                       "; give --streams N");
}

std::uint64_t bytes_skipped(const run &r)
{
    std::uint64_t sum = 0;
    for (const gap &g : r.gaps)
        sum += g.to - g.from;
    return sum;
}

std::uint64_t lost_frames(const run &r)
{
    std::uint64_t sum = 0;
    for (const gap &g : r.gaps)
        sum += g.lost;
    return sum;
}

const char *source_name(count_source source)
{
    switch (source) {
    case count_source::option:
        return "--streams";
    case count_source::trial:
        return "trial";
    default:
        return "first next_size";
    }
}

void print_text(const run &r)
{
    if (!r.header_fault.empty())
        std::printf("header fault: %s\n", r.header_fault.c_str());
    if (r.source == count_source::trial)
        std::printf("stream count: %u, found by trying every count\n", r.stream_count);
    else if (r.source == count_source::option && r.deduced == 0)
        std::printf("stream count: %u, as given\n", r.stream_count);
    else if (r.source == count_source::option && r.deduced != r.stream_count)
        std::printf("stream count: %u, as given; the first next_size gives %u\n", r.stream_count, r.deduced);
    for (const gap &g : r.gaps) {
        std::string where = g.after_frame ? "after frame " + std::to_string(*g.after_frame) : "before frame 0";
        std::printf("gap %s: %" PRIu64 " bytes from %" PRIu64 " to %" PRIu64 ": %s\n", where.c_str(), g.to - g.from,
                    g.from, g.to, g.fault.c_str());
    }
    std::printf("frames salvaged: %" PRIu64 "\n", r.salvaged);
    std::printf("frames lost: %" PRIu64 "\n", lost_frames(r));
    std::printf("gaps: %zu\n", r.gaps.size());
    std::printf("bytes skipped: %" PRIu64 "\n", bytes_skipped(r));
}

// Appends "name":value, value already in JSON.
void member(std::string &out, const char *name, const std::string &value)
{
    if (out.back() != '{')
        out += ',';
    out += '"';
    out += name;
    out += "\":";
    out += value;
}

void print_json(const run &r)
{
    std::string out = "{";
    member(out, "file", tool::json_string(r.o.path));
    member(out, "container_start", std::to_string(r.start));
    member(out, "header_fault", r.header_fault.empty() ? "null" : tool::json_string(r.header_fault));
    member(out, "stream_count", std::to_string(r.stream_count));
    member(out, "stream_count_from", tool::json_string(source_name(r.source)));
    std::string streams = "[";
    for (std::size_t i = 0; i < r.names.size(); ++i) {
        std::string one = "{";
        member(one, "name", tool::json_string(r.names[i]));
        member(one, "bytes_written", std::to_string(r.written[i]));
        if (i != 0)
            streams += ',';
        streams += one + '}';
    }
    member(out, "streams", streams + ']');
    member(out, "frames_salvaged", std::to_string(r.salvaged));
    member(out, "frames_lost", std::to_string(lost_frames(r)));
    std::string gaps = "[";
    for (std::size_t i = 0; i < r.gaps.size(); ++i) {
        const gap &g = r.gaps[i];
        std::string one = "{";
        member(one, "after_frame", g.after_frame ? std::to_string(*g.after_frame) : std::string("null"));
        member(one, "from", std::to_string(g.from));
        member(one, "to", std::to_string(g.to));
        member(one, "fault", tool::json_string(g.fault));
        member(one, "frames_lost", std::to_string(g.lost));
        if (i != 0)
            gaps += ',';
        gaps += one + '}';
    }
    member(out, "gaps", gaps + ']');
    member(out, "bytes_skipped", std::to_string(bytes_skipped(r)));
    std::printf("%s}\n", out.c_str());
}

} // namespace

int main(int argc, char *argv[])
{
    tool::start(argc, argv);
    run r;
    r.o = parse_options(argc, argv);
    if (!r.o.json)
        std::puts("Yarnel-salvage 0.0");

#ifdef _WIN32
    // The runtime allows 512 open streams by default; 509 stream files, the
    // input and the three standard streams need more.
    (void)_setmaxstdio(2048);
#endif

    r.input = tool::open_file(r.o.path, "rb");
    if (r.input == nullptr)
        fatal_call(YARNEL_HERE, "fopen input");
    (void)std::setvbuf(r.input, input_buffer, _IOFBF, sizeof input_buffer);
    if (r.o.offset_text != nullptr)
        r.start = static_cast<std::uint64_t>(parse_offset(r.o.offset_text));
    r.input_file = tool::facts_of(r.input);
    // Stepping over damage means going back and forth, and knowing where
    // the file ends.
    if (!r.input_file.regular)
        tool::fatal_check(YARNEL_HERE, std::string("input ") + r.o.path + " is not a regular file");

    // As Yarnel: the input is positioned only when given an offset.
    const bool opened = r.reader.open(r.input, r.start,
                                      r.o.offset_text != nullptr ? frame_reader::start::seek : frame_reader::start::here);
    const fault &first = r.reader.failure();
    if (!opened) {
        // Nothing in the header is needed past its 40 bytes.
        if (first.kind == fault_kind::header)
            r.header_fault = first.message;
        else if (first.kind == fault_kind::seek || first.kind == fault_kind::read_error || r.reader.header() == nullptr)
            input_failure(YARNEL_HERE, first);
    }
    r.size = r.reader.stream_size();
    find_stream_count(r);

    walk(r);
    if (r.salvaged == 0) {
        const gap &g = r.gaps.front();
        tool::fatal_check(YARNEL_HERE, "nothing to salvage: " + g.fault + " at byte " + std::to_string(g.from) +
                                           ", and no sound frame of " + std::to_string(r.stream_count) +
                                           (r.stream_count == 1 ? " stream" : " streams") + " after it");
    }

    // A write error on a buffered stream may only show when it is flushed.
    for (std::size_t i = 0; i < r.outputs.size(); ++i)
        if (std::fclose(r.outputs[i]) != 0)
            fatal_call(YARNEL_HERE, ("fclose " + r.names[i]).c_str());
    if (r.o.json)
        print_json(r);
    else
        print_text(r);
    if (std::fflush(stdout) != 0)
        fatal_call(YARNEL_HERE, "stdout");
    const bool clean = r.header_fault.empty() && r.deduced == r.stream_count && r.gaps.empty();
    return clean ? 0 : 3;
}

// Yarnel-salvage: splits a damaged container as Yarnel does, but steps over
// what it cannot trust to the next sound frame and says what was lost.
#include "cli/files.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/signals.h"
#include "cli/stream_files.h"

#include <yarnel/format.h>
#include <yarnel/reader.h>
#include <yarnel/util.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <getopt.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

using namespace yarnel;

namespace {

const cli::program salvage = {
    "Yarnel-salvage",
    "usage: Yarnel-salvage [--json] [--streams N] [--prefix PREFIX] infile [offset]",
    "Splits the container at offset (default 0) in infile into its streams as Yarnel\n"
    "does, but steps over damage: a frame that fails a check is skipped, the walk\n"
    "goes on at the next sound frame, and every gap is reported.\n"
    "\n"
    "  --json       print the listing, gaps and summary as one JSON object\n"
    "  --streams N  the stream count (1 to 509), whatever the first frame says\n"
    "  --prefix PREFIX  name the stream files PREFIX_000 ... (default: infile)\n"
    "  --help       print this help\n"
    "  --version    print the version\n"
    "\n"
    "Unreadable sectors are damage like any other: the frames they touch are lost.\n"
    "\n"
    "Exit status: 0 when nothing was wrong (the files are then Yarnel's), 3 when\n"
    "frames were salvaged past damage, 1 when nothing could be salvaged, a file\n"
    "could not be read or written, or the run was interrupted, 2 for a usage error.\n",
};

// The walk reads the input through a buffer this large.
constexpr std::size_t input_buffer_size = 1 << 20;
constexpr std::size_t copy_piece = 64 << 10;
// A search looks at the signals this often.
constexpr std::uint64_t search_slice = 64 << 20;
// How far past the first frame's place a count that fits is looked for.
constexpr std::uint64_t count_search_reach = 1 << 20;
// The frames whose median size stands in for an unknown one.
constexpr std::size_t sizes_kept = 63;

alignas(cli::page_size) char output_buffers[cli::stream_buffers_size];
alignas(cli::page_size) std::uint8_t copy_buffer[copy_piece];
std::uint8_t compare_buffer[copy_piece];

// Their own words for what the splitter has none for.
constexpr char zero_next_size_message[] = "next_size 0, but a sound frame follows";
constexpr char eof_message[] = "fread: unexpected EOF";
constexpr char unreadable_message[] = "unreadable";

// Set by the handler; the walk stops at the next frame boundary.
volatile std::sig_atomic_t stop_signal = 0;

#ifndef _WIN32
extern "C" void on_stop_signal(int signal)
{
    stop_signal = signal;
}
#endif

const char *signal_name(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP:
        return "SIGHUP";
#endif
#ifdef SIGBREAK
    case SIGBREAK:
        return "SIGBREAK";
#endif
    default:
        return "a signal";
    }
}

#ifdef _WIN32
// Called on its own thread for a console event. The walk stops at the next
// frame boundary and ends the process itself; the handler stays installed,
// so a second Ctrl-C cannot end it halfway through a frame, as the runtime's
// signal(), reset before each call, would let it. A closing console ends
// the process once this returns, so it waits for the walk to finish first.
BOOL WINAPI on_console_event(DWORD event)
{
    stop_signal = event == CTRL_BREAK_EVENT ? SIGBREAK : SIGINT;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    Sleep(INFINITE);
    return TRUE;
}
#endif

void catch_stop_signals()
{
#ifdef _WIN32
    (void)SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        cli::catch_unless_ignored(signal, on_stop_signal, SA_RESTART);
#endif
}

struct options {
    bool json = false;
    unsigned streams = 0;  // 0: not given
    const char *prefix = nullptr;  // the stream files' stem; null: path
    const char *path = nullptr;
    const char *offset_text = nullptr;
};

enum class count_source { first_next_size, option, trial };

// Bytes skipped between two places where the walk could go on.
struct gap {
    std::optional<std::uint64_t> after_frame;  // the last frame written before it
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::string fault;  // what opened it, in the splitter's words where it has them
    std::uint64_t lost = 0;
    std::vector<byte_range> unreadable;  // the unreadable bytes in it
};

// A stream file and how much of it is known to be there. Chunks go through
// its buffer; before a frame that would overflow a buffer, and after one
// that did, every file is flushed, so that the files can always be cut back
// to a frame boundary that each of them holds whole.
struct output {
    std::FILE *file = nullptr;
    std::string name;
    std::size_t buffer = 0;
    std::uint64_t written = 0;      // handed to the stream
    std::uint64_t frame_start = 0;  // written when the current frame began
    std::uint64_t flushed = 0;      // written at the last flush that worked for every file
    std::uint64_t pending = 0;      // handed to the stream since then
};

// What the last search for a gap's end passed: the positions that hold the
// type, from the gap's start on.
struct searched_gap {
    std::uint64_t from = 0;
    std::uint64_t typed = 0;
};

struct written_frame {
    std::uint64_t position = 0;
    std::uint64_t size = 0;
};

struct run {
    options o;
    const char *stem = nullptr;  // of the stream files' names
    input in;
    cli::file_facts input_file;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    frame_reader reader;
    std::string header_fault;
    unsigned stream_count = 0;
    count_source source = count_source::first_next_size;
    unsigned deduced = 0;    // what the first next_size gives, 0 for nothing
    std::string count_line;  // how the count was found, when not as Yarnel finds it
    unsigned hint = 0;       // another count the frames fit, when the first next_size's does not
    std::vector<output> outputs;
    bool begun = false;       // the listing and what comes before the gaps are out
    std::vector<gap> early;   // gaps met before the first frame was written
    bool json_gap_out = false;
    bool in_frame = false;  // chunks of a frame are being written
    bool write_failed = false;  // what the buffers hold may not be what reaches the files
    std::uint64_t salvaged = 0;
    std::uint64_t salvaged_flushed = 0;
    std::uint64_t gaps = 0;
    std::uint64_t skipped = 0;
    std::uint64_t lost = 0;
    std::uint64_t trailing = 0;  // bytes after the last frame
    std::optional<written_frame> last;
    std::optional<searched_gap> searched;
    std::array<std::uint64_t, sizes_kept> sizes{};
    std::uint64_t sizes_seen = 0;
};

options parse_options(int argc, char *argv[])
{
    static const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"streams", required_argument, nullptr, 's'},
        {"prefix", required_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    opterr = 0;
    for (int c; (c = cli::next_option(argc, argv, "", long_options)) != -1;) {
        if (c == 'j') {
            o.json = true;
        } else if (c == 's') {
            std::uint64_t value = 0;
            if (!cli::parse_count(optarg, max_streams, value))
                cli::usage_error(salvage, std::string("--streams ") + optarg + ": not a stream count from 1 to 509");
            o.streams = static_cast<unsigned>(value);
        } else if (c == 'p') {
            if (optarg[0] == '\0')
                cli::usage_error(salvage, "--prefix: an empty prefix");
            o.prefix = optarg;
        } else if (c == 'h') {
            cli::print_help(salvage);
        } else if (c == 'V') {
            cli::print_version(salvage);
        } else {
            cli::option_error(salvage, c, long_options, argv);
        }
    }
    cli::infile_operands(salvage, argc, argv, o.path, o.offset_text);
    return o;
}

// Output, text or JSON, written as the walk goes so that memory does not
// grow with the gaps.

std::optional<std::uint64_t> last_written(const run &r)
{
    return r.salvaged == 0 ? std::nullopt : std::optional<std::uint64_t>(r.salvaged - 1);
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

// "bytes A to B, C to D": the unreadable ranges of a gap.
std::string ranges_text(const std::vector<byte_range> &ranges)
{
    std::string text = "bytes";
    for (std::size_t i = 0; i < ranges.size(); ++i)
        text += (i == 0 ? " " : ", ") + std::to_string(ranges[i].from) + " to " + std::to_string(ranges[i].to);
    return text;
}

void print_gap(run &r, const gap &g)
{
    if (!r.o.json) {
        const std::string where = g.after_frame ? "after frame " + std::to_string(*g.after_frame) : "before frame 0";
        std::string bad;
        if (!g.unreadable.empty())
            bad.append(1, ' ').append(ranges_text(g.unreadable));
        std::printf("gap %s: %" PRIu64 " bytes from %" PRIu64 " to %" PRIu64 ": %s%s\n", where.c_str(),
                    g.to - g.from, g.from, g.to, g.fault.c_str(), bad.c_str());
        return;
    }
    std::string one = "{";
    cli::json_member(one, "after_frame", g.after_frame ? std::to_string(*g.after_frame) : std::string("null"));
    cli::json_member(one, "from", std::to_string(g.from));
    cli::json_member(one, "to", std::to_string(g.to));
    cli::json_member(one, "fault", cli::json_string(g.fault));
    cli::json_member(one, "frames_lost", std::to_string(g.lost));
    std::string ranges = "[";
    for (const byte_range &b : g.unreadable) {
        if (ranges.size() > 1)
            ranges += ',';
        ranges += "{\"from\":" + std::to_string(b.from) + ",\"to\":" + std::to_string(b.to) + '}';
    }
    cli::json_member(one, "unreadable", ranges + ']');
    std::printf("%s%s}", r.json_gap_out ? "," : "", one.c_str());
    r.json_gap_out = true;
}

std::string hint_line(const run &r)
{
    return "the frames fit " + std::to_string(r.hint) + " streams: try --streams " + std::to_string(r.hint);
}

// What comes between the listing and the gaps, then the gaps met so far.
void begin_report(run &r)
{
    if (r.o.json) {
        std::string out = "{";
        cli::json_member(out, "file", cli::json_string(r.o.path));
        cli::json_member(out, "container_start", std::to_string(r.start));
        cli::json_member(out, "header_fault", r.header_fault.empty() ? "null" : cli::json_string(r.header_fault));
        cli::json_member(out, "stream_count", std::to_string(r.stream_count));
        cli::json_member(out, "stream_count_from", cli::json_string(source_name(r.source)));
        cli::json_member(out, "stream_count_note", r.count_line.empty() ? "null" : cli::json_string(r.count_line));
        cli::json_member(out, "stream_count_hint", cli::number_or_null(r.hint != 0, r.hint));
        cli::json_member(out, "gaps", "[");
        std::fputs(out.c_str(), stdout);
    } else {
        if (!r.header_fault.empty())
            std::printf("header fault: %s\n", r.header_fault.c_str());
        if (!r.count_line.empty())
            std::printf("%s\n", r.count_line.c_str());
        if (r.hint != 0)
            std::printf("%s\n", hint_line(r).c_str());
    }
    r.begun = true;
    for (const gap &g : r.early)
        print_gap(r, g);
    r.early.clear();
}

void end_report(run &r, const std::string &stopped)
{
    if (!r.o.json) {
        if (r.trailing != 0)
            std::printf("%" PRIu64 " bytes after the last frame\n", r.trailing);
        std::printf("frames salvaged: %" PRIu64 "\n", r.salvaged);
        std::printf("frames lost: %" PRIu64 "\n", r.lost);
        std::printf("gaps: %" PRIu64 "\n", r.gaps);
        std::printf("bytes skipped: %" PRIu64 "\n", r.skipped);
        return;
    }
    std::string out = "]";
    std::string streams = "[";
    for (const output &o : r.outputs) {
        std::string one = "{";
        cli::json_member(one, "name", cli::json_string(o.name));
        cli::json_member(one, "bytes_written", std::to_string(o.written));
        if (streams.size() > 1)
            streams += ',';
        streams += one + '}';
    }
    cli::json_member(out, "streams", streams + ']');
    cli::json_member(out, "frames_salvaged", std::to_string(r.salvaged));
    cli::json_member(out, "frames_lost", std::to_string(r.lost));
    cli::json_member(out, "bytes_skipped", std::to_string(r.skipped));
    cli::json_member(out, "bytes_after_last_frame", std::to_string(r.trailing));
    cli::json_member(out, "stopped", stopped.empty() ? "null" : cli::json_string(stopped));
    std::printf("%s}\n", out.c_str());
}

// The size of the file open on fd, or -1.
std::int64_t size_of(int fd)
{
#ifdef _WIN32
    struct _stati64 status;
    return _fstati64(fd, &status) == 0 ? static_cast<std::int64_t>(status.st_size) : -1;
#else
    struct stat status;
    return fstat(fd, &status) == 0 ? static_cast<std::int64_t>(status.st_size) : -1;
#endif
}

// Cuts the file open on fd back to keep bytes; never makes it longer.
bool truncate_to(int fd, std::uint64_t keep)
{
    const std::int64_t size = size_of(fd);
    if (size < 0 || static_cast<std::uint64_t>(size) < keep)
        return false;
#ifdef _WIN32
    return _chsize_s(fd, static_cast<__int64>(keep)) == 0;
#else
    return ftruncate(fd, static_cast<off_t>(keep)) == 0;
#endif
}

// Cuts a stream file back to keep bytes and closes it. False when the file
// holds fewer bytes than keep, or cannot be cut.
bool cut_back(output &o, std::uint64_t keep)
{
    // A duplicate of the descriptor outlives fclose, which may still write
    // what a failed flush left in the buffer.
#ifdef _WIN32
    const int fd = _dup(_fileno(o.file));
    (void)std::fclose(o.file);
#else
    const int fd = dup(fileno(o.file));
    (void)std::fclose(o.file);
#endif
    const bool cut = fd >= 0 && truncate_to(fd, keep);
    if (fd >= 0) {
#ifdef _WIN32
        (void)_close(fd);
#else
        (void)close(fd);
#endif
    }
    o.file = nullptr;
    o.written = keep;
    return cut;
}

enum class shape { check, call };

// Ends a run that cannot go on: every stream file is cut back to a frame
// boundary that all of them hold whole (where the current frame began when
// every buffer can still be written, else the last flush that worked), the
// summary so far goes to stdout, and one report to stderr; status 1.
[[noreturn]] void fail_run(run &r, bool mid_frame, location where, shape kind, std::string message)
{
    // Once a write has failed, what the buffers held may never have reached
    // the files, whatever a later flush says: only the last flush that
    // worked for every file is a boundary they all hold.
    bool all = !r.write_failed;
    for (output &o : r.outputs)
        if (all && std::fflush(o.file) != 0)
            all = false;
    for (output &o : r.outputs) {
        const std::uint64_t keep = all ? (mid_frame ? o.frame_start : o.written) : o.flushed;
        if (!cut_back(o, keep))
            message += "; " + o.name + " could not be cut back to a frame boundary";
    }
    if (!all)
        r.salvaged = r.salvaged_flushed;
    if (r.begun)
        end_report(r, message);
    (void)std::fflush(stdout);
    std::fprintf(stderr, kind == shape::call ? "%s:%d:%s:%s\n" : "%s:%d:%s: %s\n", where.file, where.line,
                 where.function, message.c_str());
    std::exit(1);
}

// A failed read or positioning of the input, in the shape of Yarnel's call
// and stream reports, the call named once.
[[noreturn]] void input_failure(run &r, location where, const fault &f)
{
    if (f.kind == fault_kind::truncated)
        fail_run(r, false, where, shape::call, f.message);
    const char *what = f.kind == fault_kind::seek ? "fseek: " : "fread: ";
    fail_run(r, false, where, shape::call, what + std::string(std::strerror(f.error)));
}

void check_probe(run &r)
{
    if (r.reader.probe_failure())
        input_failure(r, YARNEL_HERE, r.reader.probe_failure());
}

std::string interrupted(std::uint64_t position)
{
    return std::string("interrupted by ") + signal_name(static_cast<int>(stop_signal)) + " at byte " +
           std::to_string(position);
}

// Flushes every stream file: a frame boundary the files can be cut back to.
void flush_point(run &r)
{
    for (output &o : r.outputs)
        if (std::fflush(o.file) != 0) {
            const int error = errno;
            r.write_failed = true;
            fail_run(r, false, YARNEL_HERE, shape::call, "fflush " + o.name + ": " + std::strerror(error));
        }
    for (output &o : r.outputs) {
        o.flushed = o.written;
        o.pending = 0;
    }
    r.salvaged_flushed = r.salvaged;
}

// As Yarnel names and buffers them, once the first frame is about to be
// written, so that a file with nothing to salvage gets no stream files.
// Every name is checked before any file is created or truncated.
void create_stream_files(run &r)
{
    const std::string refusal = cli::stream_names_refusal(r.stem, r.stream_count, r.input_file);
    if (!refusal.empty())
        yarnel::fatal_check(YARNEL_HERE, refusal.c_str());
    const std::size_t buffer_size = cli::stream_buffer_size(r.stream_count);
    std::vector<cli::file_facts> created;
    for (unsigned i = 0; i < r.stream_count; ++i) {
        output o;
        o.name = cli::stream_file_name(r.stem, i);
        // Again as each is created, as Yarnel checks: a link may lead to an
        // earlier stream's file only once that exists.
        const std::string late =
            cli::stream_file_refusal(r.stem, i, cli::facts_of(o.name.c_str()), r.input_file, created.data());
        if (!late.empty())
            yarnel::fatal_check(YARNEL_HERE, late.c_str());
        o.file = cli::open_file(o.name.c_str(), "wb");
        if (o.file == nullptr)
            fatal_call(YARNEL_HERE, ("fopen output " + o.name).c_str());
        (void)std::setvbuf(o.file, output_buffers + i * buffer_size, _IOFBF, buffer_size);
        o.buffer = buffer_size;
        created.push_back(cli::facts_of(o.file));
        if (!r.o.json)
            std::printf("%d: %s\n", static_cast<int>(i), o.name.c_str());
        r.outputs.push_back(std::move(o));
    }
}

void remember_size(run &r, std::uint64_t size)
{
    r.sizes[static_cast<std::size_t>(r.sizes_seen % sizes_kept)] = size;
    ++r.sizes_seen;
}

std::optional<std::uint64_t> median_size(const run &r)
{
    if (r.sizes_seen == 0)
        return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(r.sizes_seen, sizes_kept));
    std::array<std::uint64_t, sizes_kept> copy = r.sizes;
    std::nth_element(copy.begin(), copy.begin() + n / 2, copy.begin() + n);
    return copy[n / 2];
}

// Takes back the chunks of the frame being written: every file is flushed,
// a frame boundary they all hold, and cut back to where the frame began.
void roll_back_frame(run &r)
{
    flush_point(r);
    for (output &o : r.outputs) {
        if (o.written == o.frame_start)
            continue;
#ifdef _WIN32
        const int fd = _fileno(o.file);
#else
        const int fd = fileno(o.file);
#endif
        if (!truncate_to(fd, o.frame_start) || !yarnel::seek_64(o.file, o.frame_start)) {
            const int error = errno;
            r.write_failed = true;
            fail_run(r, false, YARNEL_HERE, shape::call, "ftruncate " + o.name + ": " + std::strerror(error));
        }
        o.written = o.flushed = o.frame_start;
    }
}

// Writes the first `whole` chunks of the frame just read; the caller has
// made sure they lie within the file. Counts it salvaged. False when a
// chunk lies in sectors that cannot be read: the frame is taken back and
// reader's failure() tells where.
bool write_frame(run &r, const frame &f, unsigned whole)
{
    if (r.outputs.empty()) {
        create_stream_files(r);
        begin_report(r);
    }
    bool before = false;
    bool overflow = false;
    for (unsigned i = 0; i < whole; ++i) {
        const output &o = r.outputs[i];
        before = before || o.pending + f.chunk_sizes[i] > o.buffer;
        overflow = overflow || f.chunk_sizes[i] >= o.buffer;
    }
    // Else a buffer would be written out halfway through the frame, and a
    // failure then could not be told from one in an earlier frame.
    if (before)
        flush_point(r);
    for (output &o : r.outputs)
        o.frame_start = o.written;
    r.in_frame = true;
    for (unsigned i = 0; i < whole; ++i) {
        output &o = r.outputs[i];
        for (std::uint64_t left = f.chunk_sizes[i]; left != 0;) {
            if (stop_signal != 0)
                fail_run(r, true, YARNEL_HERE, shape::check, interrupted(r.reader.position()));
            const std::size_t n = left < copy_piece ? static_cast<std::size_t>(left) : copy_piece;
            if (!r.reader.read(copy_buffer, n)) {
                const fault &x = r.reader.failure();
                if (x.kind == fault_kind::unreadable) {
                    roll_back_frame(r);
                    r.in_frame = false;
                    return false;
                }
                if (x.kind == fault_kind::truncated)
                    fail_run(r, true, YARNEL_HERE, shape::call, x.message);
                input_failure(r, YARNEL_HERE, x);
            }
            if (std::fwrite(copy_buffer, 1, n, o.file) != n) {
                const int error = errno;
                r.write_failed = true;
                fail_run(r, true, YARNEL_HERE, shape::call, "fwrite " + o.name + ": " + std::strerror(error));
            }
            left -= n;
            o.written += n;
            o.pending += n;
        }
    }
    r.in_frame = false;
    ++r.salvaged;
    remember_size(r, f.size());
    r.last = written_frame{f.position, f.size()};
    if (overflow)
        flush_point(r);
    return true;
}

void add_gap(run &r, std::uint64_t from, std::uint64_t to, const std::string &why, std::uint64_t lost)
{
    // No more frames than the gap can hold: each takes its header and size
    // table, and begins with the type, at the gap's start or where the
    // search passed one.
    const std::uint32_t least = frame_header_bytes(r.stream_count);
    lost = std::min<std::uint64_t>(lost, (to - from + least - 1) / least);
    r.searched.reset();
    ++r.gaps;
    r.skipped += to - from;
    r.lost += lost;
    gap g{last_written(r), from, to, why, lost, {}};
    for (const byte_range &b : r.in.unreadable())
        if (b.to > from && b.from < to)
            g.unreadable.push_back(byte_range{std::max(b.from, from), std::min(b.to, to)});
    if (r.begun)
        print_gap(r, g);
    else
        r.early.push_back(g);
}

// An estimate of the frames in `length` skipped bytes: their number at a
// typical frame size, rounded. Where the size announced for the frame at the
// gap's start is known and fits in the file, that frame is one, and the
// rest is at the median of the last frames salvaged, or at that size again
// when none was; else all are at that median, else at the size of the frame
// after the gap. One announcement says nothing of the frames after it: a
// small one must not make a long gap seem to hold many. None when the frame
// after the gap has the size announced and the frame before it another
// size: the bytes skipped were then no frame of the chain, as when bytes are
// inserted. Frames of equal sizes cannot tell that.
std::uint64_t frames_in(const run &r, std::uint64_t length, std::optional<std::uint32_t> announced,
                        std::optional<std::uint64_t> after)
{
    if (length == 0)
        return 0;
    const std::optional<std::uint64_t> median = median_size(r);
    const auto at = [](std::uint64_t bytes, std::uint64_t typical) { return (bytes + typical / 2) / typical; };
    if (announced && *announced != 0 && *announced <= r.size) {
        // Frame sizes wrap at 32 bits, as announcements do.
        if (after && static_cast<std::uint32_t>(*after) == *announced && r.last && r.last->size != *announced)
            return 0;
        if (length <= *announced)
            return at(length, *announced);
        return 1 + at(length - *announced, median && *median != 0 ? *median : *announced);
    }
    if (median && *median != 0)
        return at(length, *median);
    if (after && *after != 0)
        return at(length, *after);
    return 1;
}

std::optional<std::uint64_t> size_at(run &r, std::uint64_t position)
{
    frame f;
    const bool read = r.reader.frame_at(position, r.stream_count, f);
    check_probe(r);
    return read ? std::optional<std::uint64_t>(f.size()) : std::nullopt;
}

// The forward search, in slices between which the signals are looked at; a
// gap from gap_from with its fault is reported if one stops it.
frame_reader::sound_frames search(run &r, std::uint64_t from, std::uint64_t gap_from, const std::string &why)
{
    frame_reader::sound_frames all;
    for (std::uint64_t at = from; at < r.size; at = r.size - at > search_slice ? at + search_slice : r.size) {
        if (stop_signal != 0) {
            add_gap(r, gap_from, at, why, 0);
            fail_run(r, false, YARNEL_HERE, shape::check, interrupted(at));
        }
        const frame_reader::sound_frames part = r.reader.find_sound(at, r.stream_count, at + search_slice);
        check_probe(r);
        if (r.reader.interrupted()) {
            add_gap(r, gap_from, at, why, 0);
            fail_run(r, false, YARNEL_HERE, shape::check, interrupted(at));
        }
        if (!all.last)
            all.last = part.last;
        all.typed += part.typed;
        if (part.chained) {
            all.chained = part.chained;
            break;
        }
    }
    r.searched = searched_gap{gap_from, all.typed};
    return all;
}

// Where the chain puts the frame after the one at from, then the first
// sound frame from search_from on. A sound frame whose next_size is 0 is
// taken only when no other follows: a zero run with one 0x03 in it looks
// like an empty last frame.
std::optional<std::uint64_t> resync_after(run &r, std::uint64_t from, std::uint64_t search_from,
                                          std::optional<std::uint32_t> announced, const std::string &why,
                                          std::optional<std::uint64_t> fallback)
{
    if (announced && *announced != 0 && from <= UINT64_MAX - *announced) {
        const std::optional<std::uint32_t> chained = r.reader.sound_at(from + *announced, r.stream_count);
        check_probe(r);
        if (chained && *chained != 0)
            return from + *announced;
        if (chained && !fallback)
            fallback = from + *announced;
    }
    const frame_reader::sound_frames found = search(r, search_from, from, why);
    if (found.chained)
        return found.chained;
    return fallback ? fallback : found.last;
}

// Where the walk can go on after a fault in the frame at from: that frame
// itself (the size announced for it may be what was wrong), then as
// resync_after() from the next byte.
std::optional<std::uint64_t> resync(run &r, std::uint64_t from, std::optional<std::uint32_t> announced,
                                    const std::string &why)
{
    std::optional<std::uint64_t> fallback;
    const std::optional<std::uint32_t> own = r.reader.sound_at(from, r.stream_count);
    check_probe(r);
    if (own && *own != 0)
        return from;
    if (own)
        fallback = from;
    return resync_after(r, from, from + 1, announced, why, fallback);
}

// True when the length bytes at a and at b are the same.
bool same_bytes(run &r, std::uint64_t a, std::uint64_t b, std::uint64_t length)
{
    while (length != 0) {
        const std::size_t n = length < copy_piece ? static_cast<std::size_t>(length) : copy_piece;
        const bool read = r.reader.read_at(a, copy_buffer, n) && r.reader.read_at(b, compare_buffer, n);
        check_probe(r);
        if (!read || std::memcmp(copy_buffer, compare_buffer, n) != 0)
            return false;
        a += n;
        b += n;
        length -= n;
    }
    return true;
}

// The size of the frame at position when it is byte for byte the frame
// written just before it: a copy, not a frame of its own.
std::optional<std::uint64_t> copy_of_last(run &r, std::uint64_t position)
{
    if (!r.last)
        return std::nullopt;
    const std::optional<std::uint64_t> size = size_at(r, position);
    if (!size || *size != r.last->size || !same_bytes(r, r.last->position, position, *size))
        return std::nullopt;
    return size;
}

// The end of the chunks of f that lie wholly within the file.
std::uint64_t kept_end(const run &r, const frame &f, unsigned whole)
{
    std::uint64_t end = f.position + frame_header_bytes(r.stream_count);
    for (unsigned i = 0; i < whole; ++i)
        end += f.chunk_sizes[i];
    return end;
}

void check_stop(run &r, std::uint64_t position)
{
    if (stop_signal != 0)
        fail_run(r, false, YARNEL_HERE, shape::check, interrupted(position));
}

// The walk: Yarnel's checks frame by frame from the first frame, and after
// each fault the next sound frame.
void walk(run &r)
{
    const unsigned n = r.stream_count;
    std::uint64_t position = r.start + header_size;
    // The size the frame read next must have; none for a first frame and for
    // one found after a gap.
    std::optional<std::uint32_t> announced;
    bool resume = true;
    // Out here, so that its chunk sizes are not allocated anew per frame.
    frame f;
    for (;;) {
        check_stop(r, position);
        if (resume && !r.reader.resume(position, n, r.salvaged, announced))
            input_failure(r, YARNEL_HERE, r.reader.failure());
        resume = false;
        // The frame whose chunks could not all be read, when that is the fault.
        const frame *lost = nullptr;
        if (r.reader.next(f)) {
            const unsigned whole = r.reader.whole_chunks();
            if (whole == n && write_frame(r, f, whole)) {
                if (f.next_size != 0) {
                    announced = f.next_size;
                    continue;
                }
                // A last frame followed at once by a sound frame that is not
                // a copy of it: its next_size was damaged.
                const std::uint64_t end = f.position + f.size();
                const bool followed = r.reader.sound_at(end, n).has_value();
                check_probe(r);
                if (followed && !copy_of_last(r, end)) {
                    add_gap(r, end, end, zero_next_size_message, 0);
                    position = end;
                    announced.reset();
                    resume = true;
                    continue;
                }
                r.trailing = r.size - end;
                return;
            }
            if (whole != n) {
                // The chunks run past the end of the file. Nothing but a sound
                // frame with a next_size other than 0 is worth more than the
                // chunks that are there; sizes that wrap at 32 bits pass the
                // size check, so one may lie past the frame's header.
                const std::optional<std::uint32_t> vouched = announced;
                const frame_reader::sound_frames after =
                    search(r, f.position + frame_header_bytes(n), f.position, eof_message);
                if (after.chained) {
                    add_gap(r, f.position, *after.chained, eof_message,
                            frames_in(r, *after.chained - f.position, vouched, size_at(r, *after.chained)));
                    position = *after.chained;
                    announced.reset();
                    resume = true;
                    continue;
                }
                const std::uint64_t end = kept_end(r, f, whole);
                const bool something = end > f.position + frame_header_bytes(n);
                // A first frame, which nothing vouches for, keeps what it has only
                // over a last frame found after it; with no sound frame at all
                // there is nothing to salvage.
                if (something && (vouched || after.last)) {
                    if (!write_frame(r, f, whole)) {
                        add_gap(r, f.position, r.size, unreadable_message, 1);
                        return;
                    }
                    add_gap(r, end, r.size, eof_message, 0);
                    return;
                }
                if (after.last) {
                    add_gap(r, f.position, *after.last, eof_message,
                            frames_in(r, *after.last - f.position, vouched, size_at(r, *after.last)));
                    position = *after.last;
                    announced.reset();
                    resume = true;
                    continue;
                }
                add_gap(r, f.position, r.size, eof_message,
                        std::max<std::uint64_t>(vouched ? 1 : 0, frames_in(r, r.size - f.position, vouched, {})));
                return;
            }
            lost = &f;
        }
        const fault &failed = r.reader.failure();
        if (failed.kind == fault_kind::read_error || failed.kind == fault_kind::seek)
            input_failure(r, YARNEL_HERE, failed);
        if (failed.kind == fault_kind::unreadable) {
            // The frame is lost, never tried again; a search goes on past the
            // bytes that could not be read. The chain may go on after it.
            const std::uint64_t from = failed.position;
            const std::uint64_t past = std::max(from + 1, failed.unreadable.to);
            std::optional<std::uint64_t> next;
            std::optional<std::uint32_t> chain;
            if (lost != nullptr) {
                const std::uint64_t after = lost->position + lost->size();
                const std::optional<std::uint32_t> sound = r.reader.sound_at(after, n);
                check_probe(r);
                if (sound) {
                    next = after;
                    if (lost->next_size != 0)
                        chain = lost->next_size;
                } else if (lost->next_size == 0) {
                    add_gap(r, from, after, unreadable_message, 1);
                    r.trailing = r.size - after;
                    return;
                }
            }
            if (!next)
                next = resync_after(r, from, past, announced, unreadable_message, std::nullopt);
            if (!next) {
                add_gap(r, from, r.size, unreadable_message,
                        std::max<std::uint64_t>(1, frames_in(r, r.size - from, announced, {})));
                return;
            }
            add_gap(r, from, *next, unreadable_message,
                    std::max<std::uint64_t>(1, frames_in(r, *next - from, announced, size_at(r, *next))));
            position = *next;
            announced = chain;
            resume = true;
            continue;
        }
        // Faults are placed at the start of the frame they were met in.
        const std::uint64_t from = failed.position;
        const std::string why = failed.message;
        const bool size_fault = failed.kind == fault_kind::bad_size;
        const std::optional<std::uint64_t> next = resync(r, from, announced, why);
        if (!next) {
            // The chain announced a frame here, and none is left.
            add_gap(r, from, r.size, why,
                    std::max<std::uint64_t>(announced ? 1 : 0, frames_in(r, r.size - from, announced, {})));
            return;
        }
        const std::uint64_t to = *next;
        // A copy of the frame written last is part of the gap; the chain
        // goes on after it, as it announced.
        if (size_fault) {
            if (const std::optional<std::uint64_t> copy = copy_of_last(r, to)) {
                add_gap(r, from, to + *copy, why, frames_in(r, to - from, announced, copy));
                position = to + *copy;
                resume = true;
                continue;
            }
        }
        add_gap(r, from, to, why, frames_in(r, to - from, announced, size_at(r, to)));
        position = to;
        announced.reset();
        resume = true;
    }
}

// Why Yarnel would not copy the frame at position whole with count streams,
// or null when it would.
const char *first_frame_trouble(run &r, std::uint64_t position, unsigned count)
{
    frame f;
    const bool read = r.reader.frame_at(position, count, f);
    check_probe(r);
    if (read && f.type != frame_type)
        return "is not of type 3";
    if (!read || f.size() > r.size - position)
        return "runs past the end of the file";
    return nullptr;
}

// How many sound frames of count streams follow one another from position,
// up to a few.
std::uint64_t chain_length(run &r, std::uint64_t position, unsigned count)
{
    constexpr std::uint64_t enough = 16;
    std::uint64_t length = 0;
    for (frame f; length < enough; ++length) {
        const std::optional<std::uint32_t> next_size = r.reader.sound_at(position, count);
        const bool read = next_size && r.reader.frame_at(position, count, f);
        check_probe(r);
        if (!read)
            break;
        if (*next_size == 0)
            return length + 1;
        position += f.size();
    }
    return length;
}

// The counts that fit at the first frame's place, else at the first place
// after it, within reach, where some count fits.
std::optional<frame_reader::fitting> try_counts(run &r, std::uint64_t first)
{
    std::vector<unsigned> fits = r.reader.fitting_stream_counts(first);
    check_probe(r);
    check_stop(r, first);
    if (!fits.empty())
        return frame_reader::fitting{first, std::move(fits)};
    std::optional<frame_reader::fitting> found = r.reader.find_fitting(first + 1, first + 1 + count_search_reach);
    check_probe(r);
    check_stop(r, first);
    return found;
}

std::string trial_line(unsigned count, std::uint64_t found_at, std::uint64_t first)
{
    std::string line = "stream count: " + std::to_string(count) + ", found by trying every count";
    if (found_at != first)
        line += " at byte " + std::to_string(found_at);
    return line;
}

// The stream count: the user's; else what the first next_size gives, unless
// Yarnel could not copy the first frame whole with it and trying every count
// finds another; else the one count that fits.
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
        if (r.deduced == 0)
            r.count_line = "stream count: " + std::to_string(r.stream_count) + ", as given";
        else if (r.deduced != r.stream_count)
            r.count_line = "stream count: " + std::to_string(r.stream_count) +
                           ", as given; the first next_size gives " + std::to_string(r.deduced);
        return;
    }
    r.stream_count = r.deduced;
    r.source = count_source::first_next_size;
    if (r.deduced != 0) {
        // Never worse than Yarnel: a count with which it copies the first
        // frame whole stays, but when no sound frame follows the first with
        // it and one other count gives a sound chain from there, say so.
        const char *trouble = first_frame_trouble(r, first, r.deduced);
        if (trouble == nullptr) {
            const bool sound = r.reader.sound_at(first, r.deduced).has_value();
            check_probe(r);
            if (sound)
                return;
            std::vector<unsigned> fits = r.reader.fitting_stream_counts(first);
            check_probe(r);
            check_stop(r, first);
            // Small chunk sizes make sound frames of garbage for some counts:
            // the one whose chain goes on longest, alone, is the hint.
            std::uint64_t longest = 1;
            for (const unsigned count : fits) {
                if (count == r.deduced)
                    continue;
                const std::uint64_t length = chain_length(r, first, count);
                if (length > longest) {
                    longest = length;
                    r.hint = count;
                } else if (length == longest) {
                    r.hint = 0;
                }
            }
            return;
        }
        const std::optional<frame_reader::fitting> trial = try_counts(r, first);
        if (!trial)
            return;
        const std::vector<unsigned> &counts = trial->counts;
        if (counts.size() != 1 || counts[0] == r.deduced)
            return;
        r.stream_count = counts[0];
        r.source = count_source::trial;
        r.count_line = trial_line(r.stream_count, trial->position, first) + "; the first next_size gives " +
                       std::to_string(r.deduced) + ", with which frame 0 " + trouble;
        return;
    }
    const std::optional<frame_reader::fitting> trial = try_counts(r, first);
    if (trial && trial->counts.size() == 1) {
        r.stream_count = trial->counts[0];
        r.source = count_source::trial;
        r.count_line = trial_line(r.stream_count, trial->position, first);
        return;
    }
    std::string why;
    if (!trial) {
        why = "none of 1 to 509 fits at byte " + std::to_string(first) + " or in the MiB after it";
    } else {
        const std::vector<unsigned> &fits = trial->counts;
        why = std::to_string(fits.size()) + " fit at byte " + std::to_string(trial->position) + ":";
        for (std::size_t i = 0; i < fits.size() && i < 8; ++i)
            why += ' ' + std::to_string(fits[i]);
        if (fits.size() > 8)
            why += " ...";
    }
    yarnel::fatal_check(YARNEL_HERE, ("no stream count: the first next_size gives none, and " + why + "; give --streams N").c_str());
}

} // namespace

int main(int argc, char *argv[])
{
    cli::start(argc, argv);
    run r;
    r.o = parse_options(argc, argv);
    r.stem = r.o.prefix != nullptr ? r.o.prefix : r.o.path;
    // Before anything is printed or opened: a bad offset is a usage error.
    if (r.o.offset_text != nullptr)
        r.start = static_cast<std::uint64_t>(cli::parse_offset(salvage, r.o.offset_text));
    catch_stop_signals();
    // Whatever is thrown, as std::bad_alloc, ends with a report and the
    // files cut back to a frame boundary.
    try {
        if (!r.o.json)
            std::puts("Yarnel-salvage 0.0");

#ifdef _WIN32
        // The runtime allows 512 open streams by default; 509 stream files,
        // the input and the three standard streams need more.
        (void)_setmaxstdio(2048);
#endif

        if (!r.in.open(r.o.path)) {
            errno = r.in.error();
            fatal_call(YARNEL_HERE, "fopen input");
        }
        r.input_file = cli::facts_of(r.in);
        // Stepping over damage means going back and forth, and knowing where
        // the file ends.
        if (r.in.kind() != input_kind::regular && (r.in.kind() != input_kind::block_device || !r.in.sized()))
            yarnel::fatal_check(YARNEL_HERE, (std::string("input ") + r.o.path + " is not a regular file or a block device").c_str());

        r.reader.stop_when([] { return stop_signal != 0; });
        const bool opened = r.reader.open(r.in, r.start, input_buffer_size);
        const fault &first = r.reader.failure();
        if (!opened) {
            // Nothing in the header is needed past its 40 bytes.
            if (first.kind == fault_kind::header)
                r.header_fault = first.message;
            else if (first.kind == fault_kind::unreadable && first.where == fault_part::header)
                r.header_fault = std::string(unreadable_message) + " " + ranges_text({first.unreadable});
            else if (first.kind == fault_kind::seek || first.kind == fault_kind::read_error ||
                     r.reader.header() == nullptr)
                input_failure(r, YARNEL_HERE, first);
        }
        r.size = r.reader.stream_size();
        find_stream_count(r);

        walk(r);
        if (r.salvaged == 0) {
            const gap g = r.early.empty() ? gap{} : r.early.front();
            yarnel::fatal_check(YARNEL_HERE, ("nothing to salvage: " + g.fault + " at byte " +
                                               std::to_string(g.from) + ", and no sound frame of " +
                                               std::to_string(r.stream_count) +
                                               (r.stream_count == 1 ? " stream" : " streams") + " after it" +
                                               (r.hint != 0 ? "; " + hint_line(r) : std::string())).c_str());
        }

        // A write error on a buffered stream may only show when it is flushed.
        flush_point(r);
        for (output &o : r.outputs) {
            const bool closed = std::fclose(o.file) == 0;
            o.file = nullptr;
            if (!closed)
                fatal_call(YARNEL_HERE, ("fclose " + o.name).c_str());
        }
        end_report(r, "");
        if (std::fflush(stdout) != 0)
            fatal_call(YARNEL_HERE, "stdout");
        const bool clean = r.header_fault.empty() && r.deduced == r.stream_count && r.gaps == 0;
        return clean ? 0 : 3;
    } catch (const std::bad_alloc &) {
        fail_run(r, r.in_frame, YARNEL_HERE, shape::check, "out of memory");
    } catch (const std::exception &e) {
        fail_run(r, r.in_frame, YARNEL_HERE, shape::check, e.what());
    }
}

// Yarnel-salvage: splits a damaged container as Yarnel does, but steps over
// what it cannot trust to the next sound frame and says what was lost.
#include "cli/files.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/reports.h"
#include "cli/signals.h"
#include "cli/stream_files.h"

#include <yarnel/format.h>
#include <yarnel/reader.h>
#include <yarnel/salvage.h>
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

const cli::program salvage_texts = {
    "Yarnel-salvage",
    "usage: Yarnel-salvage [--json] [--streams N] [--prefix PREFIX] [--[no-]progress] infile [offset]",
    "Splits the container at offset (default 0) in infile into its streams as Yarnel\n"
    "does, but steps over damage: a frame that fails a check is skipped, the walk\n"
    "goes on at the next sound frame, and every gap is reported.\n"
    "\n"
    "  --json       print the listing, gaps and summary as one JSON object\n"
    "  --streams N  the stream count (1 to 509), whatever the first frame says\n"
    "  --prefix PREFIX  name the stream files PREFIX_000 ... (default: infile)\n"
    "  --progress   a progress line on stderr even when it is not a terminal\n"
    "  --no-progress\n"
    "               no progress line, not even on a terminal\n"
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

alignas(cli::page_size) char output_buffers[cli::stream_buffers_size];
alignas(cli::page_size) std::uint8_t copy_buffer[copy_piece];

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
    cli::progress_mode progress = cli::progress_mode::automatic;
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

struct run {
    options o;
    const char *stem = nullptr;  // of the stream files' names
    std::uint64_t start = 0;
    input in;
    cli::file_facts input_file;
    salvage_start found;  // the header's fault and the stream count
    std::vector<output> outputs;
    bool begun = false;       // the listing and what comes before the gaps are out
    std::vector<salvage_gap> early;   // gaps met before the first frame was written
    bool json_gap_out = false;
    bool in_frame = false;  // chunks of a frame are being written
    bool write_failed = false;  // what the buffers hold may not be what reaches the files
    std::uint64_t salvaged = 0;
    std::uint64_t salvaged_flushed = 0;
    // Where each frame written since the last flush ends in every stream
    // file, frame after frame: after a write fails, the last frame that
    // every file holds whole on the disk is found among them.
    std::vector<std::uint64_t> frame_ends;
    std::uint64_t gaps = 0;
    std::uint64_t skipped = 0;
    std::uint64_t lost = 0;
    std::uint64_t trailing = 0;  // bytes after the last frame
};

options parse_options(int argc, char *argv[])
{
    static const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"streams", required_argument, nullptr, 's'},
        {"prefix", required_argument, nullptr, 'p'},
        cli::progress_options[0],
        cli::progress_options[1],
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
                cli::usage_error(salvage_texts, std::string("--streams ") + optarg + ": not a stream count from 1 to 509");
            o.streams = static_cast<unsigned>(value);
        } else if (c == 'p') {
            if (optarg[0] == '\0')
                cli::usage_error(salvage_texts, "--prefix: an empty prefix");
            o.prefix = optarg;
        } else if (c == 'P') {
            o.progress = cli::progress_mode::always;
        } else if (c == 'N') {
            o.progress = cli::progress_mode::never;
        } else if (c == 'h') {
            cli::print_help(salvage_texts);
        } else if (c == 'V') {
            cli::print_version(salvage_texts);
        } else {
            cli::option_error(salvage_texts, c, long_options, argv);
        }
    }
    cli::infile_operands(salvage_texts, argc, argv, o.path, o.offset_text);
    return o;
}

// Output, text or JSON, written as the walk goes so that memory does not
// grow with the gaps.

void print_gap(run &r, const salvage_gap &g)
{
    cli::progress_before_output();
    if (!r.o.json) {
        const std::string where = g.after_frame ? "after frame " + std::to_string(*g.after_frame) : "before frame 0";
        std::string bad;
        if (!g.unreadable.empty())
            bad.append(1, ' ').append(byte_ranges_text(g.unreadable));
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
    return "the frames fit " + std::to_string(r.found.hint) + " streams: try --streams " + std::to_string(r.found.hint);
}

// What comes between the listing and the gaps, then the gaps met so far.
void begin_report(run &r)
{
    if (r.o.json) {
        std::string out = "{";
        cli::json_member(out, "file", cli::json_string(r.o.path));
        cli::json_member(out, "container_start", std::to_string(r.start));
        cli::json_member(out, "header_fault", r.found.header_fault.empty() ? "null" : cli::json_string(r.found.header_fault));
        cli::json_member(out, "stream_count", std::to_string(r.found.stream_count));
        cli::json_member(out, "stream_count_from", cli::json_string(count_source_name(r.found.source)));
        cli::json_member(out, "stream_count_note", r.found.count_note.empty() ? "null" : cli::json_string(r.found.count_note));
        cli::json_member(out, "stream_count_hint", cli::number_or_null(r.found.hint != 0, r.found.hint));
        cli::json_member(out, "gaps", "[");
        std::fputs(out.c_str(), stdout);
    } else {
        if (!r.found.header_fault.empty())
            std::printf("header fault: %s\n", r.found.header_fault.c_str());
        if (!r.found.count_note.empty())
            std::printf("%s\n", r.found.count_note.c_str());
        if (r.found.hint != 0)
            std::printf("%s\n", hint_line(r).c_str());
    }
    r.begun = true;
    for (const salvage_gap &g : r.early)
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

// Closes a stream file, keeping a duplicate of its descriptor, which
// outlives fclose: fclose may still write what a failed flush left in the
// buffer, and the file is measured and cut back after it.
int close_keeping_fd(output &o)
{
#ifdef _WIN32
    const int fd = _dup(_fileno(o.file));
#else
    const int fd = dup(fileno(o.file));
#endif
    (void)std::fclose(o.file);
    o.file = nullptr;
    return fd;
}

// Cuts the file open on fd back to keep bytes and closes fd. False when the
// file holds fewer bytes than keep, or cannot be cut.
bool cut_back(output &o, int fd, std::uint64_t keep)
{
    const bool cut = fd >= 0 && truncate_to(fd, keep);
    if (fd >= 0) {
#ifdef _WIN32
        (void)_close(fd);
#else
        (void)close(fd);
#endif
    }
    o.written = keep;
    return cut;
}

enum class shape { check, call };

// Frame ends kept between flushes (8 bytes each): past them the files are
// flushed, which tiny frames of many streams would otherwise not need.
constexpr std::size_t max_frame_ends = 1 << 18;

// Ends a run that cannot go on: every stream file is cut back to a frame
// boundary that all of them hold whole (where the current frame began when
// every buffer can still be written, else the last flush that worked), the
// summary so far goes to stdout, and one report to stderr; status 1.
[[noreturn]] void fail_run(run &r, bool mid_frame, location where, shape kind, std::string message)
{
    // Once a write has failed, what the buffers held may never have reached
    // the files, whatever a later flush says: the boundary kept is the last
    // frame written since the last flush that worked whose bytes every file
    // holds, by its length on the disk, else that flush.
    bool all = !r.write_failed;
    for (output &o : r.outputs)
        if (all && std::fflush(o.file) != 0)
            all = false;
    std::vector<int> fds;
    std::vector<std::int64_t> sizes;
    for (output &o : r.outputs) {
        fds.push_back(close_keeping_fd(o));
        sizes.push_back(fds.back() >= 0 ? size_of(fds.back()) : -1);
    }
    const std::size_t count = r.outputs.size();
    std::size_t held = 0;  // frames since the last flush that every file holds
    if (!all && count != 0) {
        for (std::size_t k = r.frame_ends.size() / count; k != 0 && held == 0; --k) {
            bool whole = true;
            for (std::size_t i = 0; i < count && whole; ++i)
                whole = sizes[i] >= 0 && r.frame_ends[(k - 1) * count + i] <= static_cast<std::uint64_t>(sizes[i]);
            if (whole)
                held = k;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        output &o = r.outputs[i];
        const std::uint64_t keep = all ? (mid_frame ? o.frame_start : o.written)
                                       : held != 0 ? r.frame_ends[(held - 1) * count + i] : o.flushed;
        if (!cut_back(o, fds[i], keep))
            message += "; " + o.name + " could not be cut back to a frame boundary";
    }
    if (!all)
        r.salvaged = r.salvaged_flushed + held;
    cli::erase_progress();
    if (r.begun)
        end_report(r, message);
    (void)std::fflush(stdout);
    std::fprintf(stderr, kind == shape::call ? "%s:%d:%s:%s\n" : "%s:%d:%s: %s\n", where.file, where.line,
                 where.function, message.c_str());
    std::exit(1);
}

// A failed read or positioning of the input, in the shape of Yarnel's call
// and stream reports, the call named once.
// mid_frame: the failure came inside a frame's chunks, whose bytes written
// so far must go.
[[noreturn]] void input_failure(run &r, location where, const fault &f, bool mid_frame = false)
{
    if (f.kind == fault_kind::truncated)
        fail_run(r, mid_frame, where, shape::call, f.message);
    const char *what = f.kind == fault_kind::seek ? "fseek: " : "fread: ";
    fail_run(r, mid_frame, where, shape::call, what + std::string(std::strerror(f.error)));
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
    r.frame_ends.clear();
}

// Removes a stream file this run created when a later one cannot be: not
// a link in its place, which was there before.
void remove_created(const std::string &name)
{
    if (cli::is_symbolic_link(name.c_str()))
        return;
#ifdef _WIN32
    (void)DeleteFileW(cli::widen(name.c_str()).c_str());
#else
    (void)unlink(name.c_str());
#endif
}

// As Yarnel names and buffers them, once the first frame is about to be
// written, so that a file with nothing to salvage gets no stream files.
// Every name is checked before any file is created, and the files are
// opened without truncating them, then emptied once all are open: a name
// that cannot be opened leaves the files of an earlier run as they were,
// and none of this run's behind.
void create_stream_files(run &r)
{
    // Its listing, or a report, comes next.
    cli::erase_progress();
    const std::string refusal = cli::stream_names_refusal(r.stem, r.found.stream_count, r.input_file);
    if (!refusal.empty())
        yarnel::fatal_check(YARNEL_HERE, refusal.c_str());
    const std::size_t buffer_size = cli::stream_buffer_size(r.found.stream_count);
    std::vector<cli::file_facts> created;
    std::vector<bool> new_file;
    const auto give_up = [&] {
        const int error = errno;
        for (std::size_t k = 0; k < r.outputs.size(); ++k) {
            (void)std::fclose(r.outputs[k].file);
            r.outputs[k].file = nullptr;
            if (new_file[k])
                remove_created(r.outputs[k].name);
        }
        r.outputs.clear();
        errno = error;
    };
    for (unsigned i = 0; i < r.found.stream_count; ++i) {
        output o;
        o.name = cli::stream_file_name(r.stem, i);
        // Again as each is created, as Yarnel checks: a link may lead to an
        // earlier stream's file only once that exists.
        const cli::file_facts before = cli::facts_of(o.name.c_str());
        const std::string late = cli::stream_file_refusal(r.stem, i, before, r.input_file, created.data());
        if (!late.empty()) {
            give_up();
            yarnel::fatal_check(YARNEL_HERE, late.c_str());
        }
        o.file = cli::open_file(o.name.c_str(), "ab");
        if (o.file == nullptr) {
            give_up();
            fatal_call(YARNEL_HERE, ("fopen output " + o.name).c_str());
        }
        (void)std::setvbuf(o.file, output_buffers + i * buffer_size, _IOFBF, buffer_size);
        o.buffer = buffer_size;
        created.push_back(cli::facts_of(o.file));
        new_file.push_back(!before.exists);
        if (!r.o.json)
            std::printf("%d: %s\n", static_cast<int>(i), cli::one_line(o.name).c_str());
        r.outputs.push_back(std::move(o));
    }
    for (output &o : r.outputs) {
#ifdef _WIN32
        const int fd = _fileno(o.file);
#else
        const int fd = fileno(o.file);
#endif
        if (!truncate_to(fd, 0)) {
            const int error = errno;
            const std::string name = o.name;
            give_up();
            errno = error;
            fatal_call(YARNEL_HERE, ("ftruncate " + name).c_str());
        }
    }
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
    r.frame_ends.clear();
}

// Writes the first `whole` chunks of the frame the salvage hands over.
// Counts it salvaged. False when a chunk lies in sectors that cannot be
// read: the frame is taken back and chunks.failure() tells where.
bool write_frame(run &r, const frame &f, unsigned whole, salvage_chunks &chunks)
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
                fail_run(r, true, YARNEL_HERE, shape::check, interrupted(chunks.position()));
            const std::size_t n = left < copy_piece ? static_cast<std::size_t>(left) : copy_piece;
            if (!chunks.read(copy_buffer, n)) {
                const fault &x = chunks.failure();
                if (x.kind == fault_kind::unreadable) {
                    roll_back_frame(r);
                    r.in_frame = false;
                    return false;
                }
                input_failure(r, YARNEL_HERE, x, true);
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
    for (const output &o : r.outputs)
        r.frame_ends.push_back(o.written);
    if (overflow || r.frame_ends.size() >= max_frame_ends)
        flush_point(r);
    return true;
}

// The stream files as the salvage's sink: frames written, gaps counted and
// told as they come.
class stream_files_sink : public salvage_sink {
public:
    explicit stream_files_sink(run &r) : r_(r) {}

    void start(const salvage_start &found) override { r_.found = found; }

    frame_kept take_frame(const frame &f, unsigned whole, salvage_chunks &chunks) override
    {
        return write_frame(r_, f, whole, chunks) ? frame_kept::kept : frame_kept::unreadable;
    }

    void take_gap(const salvage_gap &g) override
    {
        ++r_.gaps;
        r_.skipped += g.to - g.from;
        r_.lost += g.lost;
        if (r_.begun)
            print_gap(r_, g);
        else
            r_.early.push_back(g);
    }

private:
    run &r_;
};

// The reports of a salvage that ended early name the step that met the
// failure, as they did when the steps were this program's own.

[[noreturn]] void check_probe(run &r, const fault &f)
{
    input_failure(r, YARNEL_HERE, f);
}

[[noreturn]] void walk(run &r, const fault &f)
{
    input_failure(r, YARNEL_HERE, f);
}

[[noreturn]] void check_stop(run &r, std::uint64_t position)
{
    fail_run(r, false, YARNEL_HERE, shape::check, interrupted(position));
}

[[noreturn]] void search(run &r, std::uint64_t position)
{
    fail_run(r, false, YARNEL_HERE, shape::check, interrupted(position));
}

[[noreturn]] void find_stream_count(const std::string &why)
{
    yarnel::fatal_check(YARNEL_HERE,
                        ("no stream count: the first next_size gives none, and " + why + "; give --streams N").c_str());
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
        r.start = static_cast<std::uint64_t>(cli::parse_offset(salvage_texts, r.o.offset_text));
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
            yarnel::fatal_check(YARNEL_HERE, (std::string("input ") + r.o.path +
                                              " is not a regular file or a block device").c_str());

        salvage_options options;
        options.start = r.start;
        options.streams = r.o.streams;
        options.buffer_size = input_buffer_size;
        options.stop = [] { return stop_signal != 0; };
        cli::progress_line progress(r.o.progress);
        progress.begin_file(0, 1, r.o.path, r.in.size(), 0);
        if (progress.active())
            options.progress = [&progress](const salvage_progress &p) {
                progress.update(p.position, std::to_string(p.frames) + (p.frames == 1 ? " frame, " : " frames, ") +
                                                std::to_string(p.gaps) + (p.gaps == 1 ? " gap, " : " gaps, ") +
                                                std::to_string(p.bytes_skipped) + " bytes skipped");
            };
        stream_files_sink sink(r);
        const salvage_summary summary = yarnel::salvage(r.in, options, sink);
        progress.erase();
        r.found = summary.found;
        switch (summary.failed) {
        case salvage_step::open:
            input_failure(r, YARNEL_HERE, summary.failure);
        case salvage_step::count:
            find_stream_count(summary.count_failure);
        case salvage_step::walk:
            walk(r, summary.failure);
        case salvage_step::probe:
            check_probe(r, summary.failure);
        case salvage_step::stop:
            check_stop(r, summary.stopped_at);
        case salvage_step::search:
            search(r, summary.stopped_at);
        case salvage_step::sink:
        case salvage_step::none:
            // The sink ends a run that cannot go on itself.
            break;
        }
        r.trailing = summary.bytes_after_last_frame;
        if (r.salvaged == 0) {
            const salvage_gap g = r.early.empty() ? salvage_gap{} : r.early.front();
            yarnel::fatal_check(YARNEL_HERE, ("nothing to salvage: " + g.fault + " at byte " +
                                               std::to_string(g.from) + ", and no sound frame of " +
                                               std::to_string(r.found.stream_count) +
                                               (r.found.stream_count == 1 ? " stream" : " streams") + " after it" +
                                               (r.found.hint != 0 ? "; " + hint_line(r) : std::string())).c_str());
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
        return summary.clean() ? 0 : 3;
    } catch (const std::bad_alloc &) {
        fail_run(r, r.in_frame, YARNEL_HERE, shape::check, "out of memory");
    } catch (const std::exception &e) {
        fail_run(r, r.in_frame, YARNEL_HERE, shape::check, e.what());
    }
}

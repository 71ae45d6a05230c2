// Yarnel-salvage: splits a damaged container as Yarnel does, but steps over
// what it cannot trust to the next sound frame and says what was lost.
#include "cli/files.h"
#include "cli/mapfiles.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/reports.h"
#include "cli/salvage_report.h"
#include "cli/salvage_run.h"
#include "cli/signals.h"

#include <yarnel/format.h>
#include <yarnel/reader.h>
#include <yarnel/salvage.h>
#include <yarnel/stream_files.h>
#include <yarnel/util.h>

#include <algorithm>
#include <cerrno>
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

using namespace yarnel;

namespace {

const cli::program salvage_texts = {
    "Yarnel-salvage",
    "usage: Yarnel-salvage [--json] [--streams N] [--prefix PREFIX] [--end OFFSET] [--[no-]progress] [--retries N] [--scrape] [--mapfile MAPFILE] [--write-mapfile FILE] infile [offset]",
    "Splits the container at offset (default 0) in infile into its streams as Yarnel\n"
    "does, but steps over damage: a frame that fails a check is skipped, the walk\n"
    "goes on at the next sound frame, and every gap is reported.\n"
    "\n"
    "  --json       print the listing, gaps and summary as one JSON object\n"
    "  --streams N  the stream count (1 to 509), whatever the first frame says\n"
    "  --prefix PREFIX  name the stream files PREFIX_000 ... (default: infile)\n"
    "  --end OFFSET the container ends there at the latest (as the offset: 0x for\n"
    "               hexadecimal); it also ends where the next container's header is\n"
    "  --progress   a progress line on stderr even when it is not a terminal\n"
    "  --no-progress\n"
    "               no progress line, not even on a terminal\n"
    "  --retries N  read a bad sector alone up to N times (default 1)\n"
    "  --scrape     try every sector inside a dead zone, not only its edges\n"
    "  --mapfile MAPFILE\n"
    "               ddrescue's mapfile of infile: bytes it did not rescue are unreadable\n"
    "  --write-mapfile FILE\n"
    "               write what was read, found unreadable and not tried as a mapfile\n"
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

// --end, parsed as the offset is, but never negative.
std::uint64_t parse_end(const char *text)
{
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 0);
    if (errno != 0)
        cli::usage_error(salvage_texts, std::string("--end ") + text + ": strtoll: " + std::strerror(errno));
    if (*end != '\0' || end == text)
        cli::usage_error(salvage_texts, std::string("--end ") + text + ": bad number format");
    if (value < 0)
        cli::usage_error(salvage_texts, std::string("--end ") + text + ": a negative end");
    return static_cast<std::uint64_t>(value);
}

cli::salvage_settings parse_options(int argc, char *argv[])
{
    static const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"streams", required_argument, nullptr, 's'},
        {"prefix", required_argument, nullptr, 'p'},
        {"end", required_argument, nullptr, 'e'},
        cli::progress_options[0],
        cli::progress_options[1],
        cli::reading_options[0],
        cli::reading_options[1],
        cli::mapfile_options[0],
        cli::mapfile_options[1],
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    cli::salvage_settings o;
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
        } else if (c == 'e') {
            o.end_text = optarg;
        } else if (c == 'P') {
            o.progress = cli::progress_mode::always;
        } else if (c == 'N') {
            o.progress = cli::progress_mode::never;
        } else if (c == 'r') {
            o.reading.tries = cli::parse_retries(salvage_texts, optarg);
        } else if (c == 'S') {
            o.reading.scrape = true;
        } else if (c == 'm') {
            o.mapfile_path = optarg;
        } else if (c == 'w') {
            o.write_mapfile = optarg;
            o.reading.map = true;
        } else if (c == 'h') {
            cli::print_help(salvage_texts);
        } else if (c == 'V') {
            cli::print_version(salvage_texts);
        } else {
            cli::option_error(salvage_texts, c, long_options, argv);
        }
    }
    cli::infile_operands(salvage_texts, argc, argv, o.path, o.offset_text);
    if (o.write_mapfile != nullptr)
        cli::refuse_mapfile_over_input(salvage_texts, o.write_mapfile, o.path);
    // Any of the names the stream files may take: their count is known only
    // once the header is read.
    const char *stem = o.prefix != nullptr ? o.prefix : o.path;
    const unsigned count = o.streams != 0 ? o.streams : max_streams;
    if (o.write_mapfile != nullptr)
        cli::refuse_mapfile_over_streams(salvage_texts, "--write-mapfile", o.write_mapfile, stem, count);
    if (o.mapfile_path != nullptr)
        cli::refuse_mapfile_over_streams(salvage_texts, "--mapfile", o.mapfile_path, stem, count);
    if (o.mapfile_path != nullptr)
        cli::load_mapfile(salvage_texts, o.mapfile_path, o.map);
    return o;
}

// The run whose mapfile --write-mapfile asks for, once its input is open.
const cli::salvage_run *mapped_run = nullptr;

// What the run read, found unreadable and did not try, however it ends;
// false with errno when the mapfile cannot be written.
bool write_mapfile(const cli::salvage_run &r)
{
    int error = 0;
    if (!cli::write_run_mapfile(r.o.write_mapfile, r.in, r.o.mapfile_path != nullptr ? &r.o.map : nullptr, error)) {
        errno = error;
        return false;
    }
    return true;
}

// At a failure's exit: the mapfile still says what was done.
extern "C" void write_mapfile_at_exit()
{
    const cli::salvage_run *r = mapped_run;
    mapped_run = nullptr;
    if (r != nullptr && !write_mapfile(*r))
        std::fprintf(stderr, "Yarnel-salvage: --write-mapfile %s: %s\n", r->o.write_mapfile, std::strerror(errno));
}

// As Yarnel names and buffers them, once the first frame is about to be
// written, so that a file with nothing to salvage gets no stream files.
// Every name is checked before any file is created.
void create_stream_files(cli::salvage_run &r)
{
    // Its listing, or a report, comes next.
    cli::erase_progress();
    const auto listed = [&r](unsigned i, const std::string &name) {
        if (!r.o.json)
            std::printf("%d: %s\n", static_cast<int>(i), cli::one_line(name).c_str());
    };
    // Refused already by name; again here, for names that lead elsewhere by now.
    std::vector<kept_file> kept;
    if (r.o.mapfile_path != nullptr)
        kept.push_back({r.o.mapfile_path, "the mapfile"});
    if (r.o.write_mapfile != nullptr)
        kept.push_back({r.o.write_mapfile, "the mapfile to write"});
    if (r.files.create(r.found.stream_count, prefix_naming(r.stem), r.in, listed, kept))
        return;
    const write_failure &f = r.files.failure();
    if (f.step == write_step::refused)
        yarnel::fatal_check(YARNEL_HERE, f.what.c_str());
    errno = f.code;
    fatal_call(YARNEL_HERE, f.what.c_str());
}

// The stream files as the salvage's sink: frames written, gaps counted and
// told as they come.
class salvage_files_sink : public stream_files_sink {
public:
    explicit salvage_files_sink(cli::salvage_run &r) : stream_files_sink(r.files, prefix_naming(r.stem), r.in), r_(r)
    {
        stop_when([] { return cli::stop_signal() != 0; });
    }

    void start(const salvage_start &found) override
    {
        stream_files_sink::start(found);
        r_.found = found;
    }

    frame_kept take_frame(const frame &f, unsigned whole, salvage_chunks &chunks) override;

    void take_gap(const salvage_gap &g) override
    {
        stream_files_sink::take_gap(g);
        ++r_.gaps;
        r_.skipped += g.to - g.from;
        r_.lost += g.lost;
        if (r_.begun)
            cli::print_salvage_gap(r_, g);
        else
            r_.early.push_back(g);
    }

private:
    cli::salvage_run &r_;
};

// Writes the first `whole` chunks of the frame the salvage hands over.
// unreadable when a chunk lies in sectors that cannot be read: the frame
// is taken back.
frame_kept write_frame(cli::salvage_run &r, salvage_files_sink &sink, const frame &f, unsigned whole, salvage_chunks &chunks)
{
    if (!r.files.is_open()) {
        create_stream_files(r);
        cli::begin_salvage_report(r);
    }
    const frame_kept kept = sink.stream_files_sink::take_frame(f, whole, chunks);
    if (kept == frame_kept::failed)
        cli::fail_salvage_files(r, YARNEL_HERE);
    return kept;
}

frame_kept salvage_files_sink::take_frame(const frame &f, unsigned whole, salvage_chunks &chunks)
{
    return write_frame(r_, *this, f, whole, chunks);
}

// The reports of a salvage that ended early name the step that met the
// failure, as they did when the steps were this program's own.

[[noreturn]] void check_probe(cli::salvage_run &r, const fault &f)
{
    cli::fail_salvage_input(r, YARNEL_HERE, f);
}

[[noreturn]] void walk(cli::salvage_run &r, const fault &f)
{
    cli::fail_salvage_input(r, YARNEL_HERE, f);
}

[[noreturn]] void check_stop(cli::salvage_run &r, std::uint64_t position)
{
    cli::fail_salvage_run(r, YARNEL_HERE, cli::report_shape::check, cli::interrupted_text(position));
}

[[noreturn]] void search(cli::salvage_run &r, std::uint64_t position)
{
    cli::fail_salvage_run(r, YARNEL_HERE, cli::report_shape::check, cli::interrupted_text(position));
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
    cli::salvage_run r;
    r.o = parse_options(argc, argv);
    r.stem = r.o.prefix != nullptr ? r.o.prefix : r.o.path;
    // Before anything is printed or opened: a bad offset is a usage error.
    if (r.o.offset_text != nullptr)
        r.start = static_cast<std::uint64_t>(cli::parse_offset(salvage_texts, r.o.offset_text));
    std::uint64_t end = UINT64_MAX;
    if (r.o.end_text != nullptr) {
        end = parse_end(r.o.end_text);
        // A negative offset fails as Yarnel's does, later.
        if (static_cast<std::int64_t>(r.start) >= 0 && end < r.start + header_size)
            cli::usage_error(salvage_texts, std::string("--end ") + r.o.end_text + ": not past the container's header");
    }
    cli::catch_stop_signals();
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

        r.in.set_policy(r.o.reading);
        if (!r.in.open(r.o.path)) {
            errno = r.in.failure().code;
            fatal_call(YARNEL_HERE, "fopen input");
        }
        if (r.o.mapfile_path != nullptr)
            r.in.set_mapfile(r.o.map);
        if (r.o.write_mapfile != nullptr && r.in.sized()) {
            mapped_run = &r;
            (void)std::atexit(write_mapfile_at_exit);
        }
        // Stepping over damage means going back and forth, and knowing where
        // the file ends.
        if (r.in.kind() != input_kind::regular && (r.in.kind() != input_kind::block_device || !r.in.sized()))
            yarnel::fatal_check(YARNEL_HERE, (std::string("input ") + r.o.path +
                                              " is not a regular file or a block device").c_str());

        salvage_options options;
        options.start = r.start;
        options.streams = r.o.streams;
        options.end = end;
        options.buffer_size = input_buffer_size;
        options.stop = [] { return cli::stop_signal() != 0; };
        cli::progress_line progress(r.o.progress);
        // Figures over the container's span, not the whole disk from 0.
        const std::uint64_t span_from = std::min(r.start, r.in.size());
        const std::uint64_t span_to = std::max(span_from, std::min(end, r.in.size()));
        progress.begin_file(0, 1, r.o.path, span_to - span_from, 0);
        cli::read_health health;
        salvage_progress last;
        if (progress.active()) {
            const auto show = [&progress, &health, &r, span_from](std::uint64_t position, const salvage_progress &p) {
                progress.update(position - std::min(position, span_from), std::to_string(p.frames) + (p.frames == 1 ? " frame, " : " frames, ") +
                                              std::to_string(p.gaps) + (p.gaps == 1 ? " gap, " : " gaps, ") +
                                              std::to_string(p.bytes_skipped) + " bytes skipped" + health.text(r.in));
            };
            options.progress = [show, &last](const salvage_progress &p) {
                last = p;
                show(p.position, p);
            };
            // It moves on while a bad zone is worked through, inside one read.
            r.in.set_watcher([show, &last](std::uint64_t position) { show(position, last); });
        }
        salvage_files_sink sink(r);
        const salvage_summary summary = yarnel::salvage(r.in, options, sink);
        r.in.set_watcher(nullptr);
        progress.erase();
        r.found = summary.found;
        const salvage_failure &failed = summary.failure;
        switch (failed.step) {
        case salvage_step::open:
            cli::fail_salvage_input(r, YARNEL_HERE, failed);
        case salvage_step::count:
            find_stream_count(failed.what);
        case salvage_step::walk:
            walk(r, failed);
        case salvage_step::probe:
            check_probe(r, failed);
        case salvage_step::stop:
            check_stop(r, failed.position);
        case salvage_step::search:
            search(r, failed.position);
        case salvage_step::sink:
        case salvage_step::none:
            // The sink ends a run that cannot go on itself.
            break;
        }
        r.trailing = summary.bytes_after_last_frame;
        r.bound = summary.bound;
        r.bounded_at = summary.bounded_at;
        if (r.files.frames() == 0 && r.early.empty() && r.bound != salvage_bound::none)
            yarnel::fatal_check(YARNEL_HERE, (std::string("nothing to salvage: ") + salvage_bound_text(r.bound) +
                                               " at byte " + std::to_string(r.bounded_at)).c_str());
        if (r.files.frames() == 0) {
            const salvage_gap g = r.early.empty() ? salvage_gap{} : r.early.front();
            // A bound cut the search: where it lies, and nothing of what is past it.
            std::string why;
            if (r.bound == salvage_bound::none)
                why = g.fault + " at byte " + std::to_string(g.from) + ", and no sound frame of " +
                      std::to_string(r.found.stream_count) + (r.found.stream_count == 1 ? " stream" : " streams") +
                      " after it";
            else if (g.fault == salvage_bound_text(r.bound))
                why = g.fault + " at byte " + std::to_string(r.bounded_at);
            else
                why = g.fault + " at byte " + std::to_string(g.from) + ", then " + salvage_bound_text(r.bound) +
                      " at byte " + std::to_string(r.bounded_at);
            yarnel::fatal_check(YARNEL_HERE, ("nothing to salvage: " + why +
                                               (r.found.hint != 0 ? "; " + cli::stream_count_hint_line(r) : std::string())).c_str());
        }

        if (!r.files.finish()) {
            const write_failure &f = r.files.failure();
            if (f.step != write_step::close)
                cli::fail_salvage_files(r, YARNEL_HERE);
            errno = f.code;
            fatal_call(YARNEL_HERE, f.what.c_str());
        }
        cli::end_salvage_report(r, "");
        if (std::fflush(stdout) != 0)
            fatal_call(YARNEL_HERE, "stdout");
        if (mapped_run != nullptr) {
            mapped_run = nullptr;
            if (!write_mapfile(r))
                fatal_call(YARNEL_HERE, (std::string("--write-mapfile ") + r.o.write_mapfile).c_str());
        }
        return summary.clean() ? 0 : 3;
    } catch (const std::bad_alloc &) {
        cli::fail_salvage_run(r, YARNEL_HERE, cli::report_shape::check, "out of memory");
    } catch (const std::exception &e) {
        cli::fail_salvage_run(r, YARNEL_HERE, cli::report_shape::check, e.what());
    }
}

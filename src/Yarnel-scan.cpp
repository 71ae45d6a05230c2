// Yarnel-scan: finds every container inside larger files, says which are
// whole and which are broken and where, and carves the whole ones out.
//
// The search reads each file once, front to back, in large blocks, and keeps
// the last 39 bytes of a block for the next. A position whose first two bytes
// are the intro's is checked with the library's header check; each candidate
// is walked by the library's frame reader on the same input, so it is judged
// exactly as the splitter would judge it, every byte of it read. Sectors that
// cannot be read are read around, listed, and make no candidate complete.
#include "cli/files.h"
#include "cli/json.h"
#include "cli/mapfiles.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/reports.h"
#include "cli/staging.h"

#include <yarnel/carves.h>
#include <yarnel/format.h>
#include <yarnel/reader.h>
#include <yarnel/scan.h>
#include <yarnel/util.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#endif

using namespace yarnel;

namespace {

const cli::program scan = {
    "Yarnel-scan",
    "usage: Yarnel-scan [--json] [--nested] [--carve DIR] [--no-summaries] [--[no-]progress] [--retries N] [--scrape] [--mapfile MAPFILE] [--write-mapfile FILE] FILE...",
    "Finds every Yarnel container inside each FILE, walks it as Yarnel would split\n"
    "it, and lists it as complete or broken (where, and the splitter's message).\n"
    "\n"
    "  --json       one JSON object per candidate (JSON Lines), nothing else\n"
    "  --nested     list every candidate, also those inside a complete container\n"
    "  --carve DIR  write each complete container to DIR/NAME@0xOFFSET.bin\n"
    "  --no-summaries\n"
    "               leave out each FILE's summary line (the total of several stays)\n"
    "  --progress   a progress line on stderr even when it is not a terminal\n"
    "  --no-progress\n"
    "               no progress line, not even on a terminal\n"
    "  --retries N  read a bad sector alone up to N times (default 1)\n"
    "  --scrape     try every sector inside a dead zone, not only its edges\n"
    "  --mapfile MAPFILE\n"
    "               ddrescue's mapfile of FILE: bytes it did not rescue are unreadable\n"
    "  --write-mapfile FILE\n"
    "               write what was read, found unreadable and not tried as a mapfile\n"
    "  --help       print this help\n"
    "  --version    print the version\n"
    "\n"
    "Exit status: 0 when every FILE was read and a complete container was found,\n"
    "1 when none was found, 2 after a report.\n",
};

// The search reads this much at a time; the tests' build may set less
// (Yarnel-scan-blocks --block-size).
constexpr std::size_t default_block = 256 << 10;

struct options {
    bool json = false;
    bool nested = false;
    const char *carve = nullptr;
    bool summaries = true;
    cli::progress_mode progress = cli::progress_mode::automatic;
    std::size_t block = default_block;
    read_policy reading;
    const char *mapfile_path = nullptr;
    yarnel::mapfile map;
    const char *write_mapfile = nullptr;
    std::vector<const char *> files;
};

// A file by identity: volume and index.
using identity = std::pair<std::uint64_t, std::uint64_t>;

identity identity_of(const cli::file_facts &f)
{
    return {f.volume, f.index};
}

yarnel::file_identity file_identity_of(const cli::file_facts &f)
{
    return {f.volume, f.index};
}

// A line of output held while carves are pending. A complete candidate's
// waits for its carve's outcome: its output in the batch, or a report made
// already (a refusal, a read that failed).
struct held_line {
    std::string text;
    bool carve = false;
    std::size_t output = SIZE_MAX;
    std::string path;
    std::uint64_t offset = 0;
    std::string target;
    identity source;
    yarnel::location where{};
    std::string report;
    int error = 0;  // not 0: report names a call that failed with it
};

// A batch is committed once it holds this many carves or bytes, or this
// many lines wait, or its first carve is this old, and at the end of each
// FILE.
constexpr std::size_t batch_carves = yarnel::max_batch_carves;
constexpr std::uint64_t batch_bytes = yarnel::batch_carve_bytes;
constexpr std::size_t batch_lines = 8192;
constexpr std::chrono::seconds batch_age{1};

// The run as a whole.
struct run_state {
    options o;
    // Every FILE named: no carve may replace one (the carves keep them).
    std::vector<cli::file_facts> scanned;
    // With --carve: carves written but not yet renamed into place, and the
    // lines of output from the first of them on, held until the batch is
    // committed.
    std::unique_ptr<yarnel::carves> carves;
    std::vector<held_line> held;
    std::chrono::steady_clock::time_point batch_began;
    // Its memory of walks is kept from one FILE to the next.
    yarnel::scanner scanner;
    cli::progress_line *progress = nullptr;
    // For the total line and the progress line: the run so far.
    std::uint64_t candidates = 0, complete = 0, unreadable_ranges = 0, carved = 0;
    // An unreadable range was met: status 2.
    bool unreadable = false;
    // The first error writing standard output, for its report at the end.
    int output_error = 0;
    bool reported = false;
    bool found = false;
};

#ifdef YARNEL_SCAN_BLOCK_OPTION
std::size_t parse_block_size(const char *text)
{
    std::uint64_t value = 0;
    if (!cli::parse_count(text, default_block, value))
        cli::usage_error(scan, std::string("--block-size ") + text + ": not a number of bytes from 1 to " +
                                   std::to_string(default_block));
    return static_cast<std::size_t>(value);
}
#endif

options parse_options(int argc, char *argv[])
{
    static const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"nested", no_argument, nullptr, 'n'},
        {"carve", required_argument, nullptr, 'c'},
        {"no-summaries", no_argument, nullptr, 'q'},
        cli::progress_options[0],
        cli::progress_options[1],
        cli::reading_options[0],
        cli::reading_options[1],
        cli::mapfile_options[0],
        cli::mapfile_options[1],
#ifdef YARNEL_SCAN_BLOCK_OPTION
        // The tests' build only (Yarnel-scan-blocks): a small block puts
        // containers across its ends.
        {"block-size", required_argument, nullptr, 'b'},
#endif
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
        case 'n':
            o.nested = true;
            break;
        case 'c':
            o.carve = optarg;
            break;
        case 'q':
            o.summaries = false;
            break;
        case 'P':
            o.progress = cli::progress_mode::always;
            break;
        case 'N':
            o.progress = cli::progress_mode::never;
            break;
        case 'r':
            o.reading.tries = cli::parse_retries(scan, optarg);
            break;
        case 'S':
            o.reading.scrape = true;
            break;
        case 'm':
            o.mapfile_path = optarg;
            break;
        case 'w':
            o.write_mapfile = optarg;
            o.reading.map = true;
            break;
#ifdef YARNEL_SCAN_BLOCK_OPTION
        case 'b': {
            // Hidden, so not to be reached by an abbreviation: getopt takes
            // any prefix that names one option alone.
            const char *given = optarg == argv[optind - 1] && std::strchr(argv[optind - 2], '=') == nullptr
                                    ? argv[optind - 2]
                                    : argv[optind - 1];
            const std::string name(given, std::strcspn(given, "="));
            if (name != "--block-size")
                cli::usage_error(scan, "unknown option " + name);
            o.block = parse_block_size(optarg);
            break;
        }
#endif
        case 'h':
            cli::print_help(scan);
        case 'V':
            cli::print_version(scan);
        default:
            cli::option_error(scan, c, long_options, argv);
        }
    }
    o.files.assign(argv + optind, argv + argc);
    if (o.files.empty())
        cli::usage_error(scan, "no FILE");
    if ((o.mapfile_path != nullptr || o.write_mapfile != nullptr) && o.files.size() != 1)
        cli::usage_error(scan, std::string(o.mapfile_path != nullptr ? "--mapfile" : "--write-mapfile") +
                                   " is for one FILE");
    if (o.write_mapfile != nullptr)
        cli::refuse_mapfile_over_input(scan, o.write_mapfile, o.files[0]);
    if (o.write_mapfile != nullptr && o.carve != nullptr)
        cli::refuse_mapfile_over_carves(scan, "--write-mapfile", o.write_mapfile, o.carve, o.files[0]);
    if (o.mapfile_path != nullptr && o.carve != nullptr)
        cli::refuse_mapfile_over_carves(scan, "--mapfile", o.mapfile_path, o.carve, o.files[0]);
    if (o.mapfile_path != nullptr)
        cli::load_mapfile(scan, o.mapfile_path, o.map);
    return o;
}

std::string hex(std::uint64_t value)
{
    char text[24];
    (void)std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

std::string plural(std::uint64_t n, const char *word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}


// One line of standard output, written whole in one write: lines of parallel
// runs into one file never mix. On Windows the stream is binary and the line
// ends in CR LF here, since the runtime's text mode writes a line in pieces.
void write_text(run_state &s, const std::string &text)
{
    s.progress->before_output();
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && s.output_error == 0)
        s.output_error = errno != 0 ? errno : EIO;
#ifdef _WIN32
    if (std::fflush(stdout) != 0 && s.output_error == 0)
        s.output_error = errno != 0 ? errno : EIO;
#endif
}

void end_line(std::string &line)
{
#ifdef _WIN32
    line += "\r\n";
#else
    line += '\n';
#endif
}

void write_line(run_state &s, std::string line)
{
    end_line(line);
    write_text(s, line);
}

// Lines written a few at a time: whole lines, at most the bytes that a pipe
// takes in one piece (PIPE_BUF) to a write, so that lines of parallel runs
// into one pipe still never mix. Written out before any report, and at the
// end.
class line_writer {
public:
    explicit line_writer(run_state &s) : s_(s) {}
    ~line_writer() { flush(); }
    line_writer(const line_writer &) = delete;
    line_writer &operator=(const line_writer &) = delete;

    void add(std::string line)
    {
        end_line(line);
        if (!text_.empty() && text_.size() + line.size() > piece)
            flush();
        text_ += line;
    }
    void flush()
    {
        if (!text_.empty())
            write_text(s_, text_);
        text_.clear();
    }

private:
#ifdef PIPE_BUF
    static constexpr std::size_t piece = PIPE_BUF;
#else
    static constexpr std::size_t piece = 512;
#endif
    run_state &s_;
    std::string text_;
};

// The splitter's message, but for bytes that cannot be read: the read error,
// the call named once.
std::string fault_text(const fault &x)
{
    if (x.kind == fault_kind::unreadable)
        return std::string("fread: ") + std::strerror(x.error);
    return x.message;
}

void finish_carves(run_state &s);

// A line of output, or held behind a pending carve.
void put_line(run_state &s, std::string line)
{
    if (s.held.empty()) {
        write_line(s, std::move(line));
        return;
    }
    held_line h;
    h.text = std::move(line);
    s.held.push_back(std::move(h));
    // Held lines take memory; enough of them is worth a commit.
    if (s.held.size() >= batch_lines)
        finish_carves(s);
}

// The candidate's line of output.
std::string candidate_line(run_state &s, const char *path, const candidate &r)
{
    const fault &x = r.failure;
    const std::uint64_t offset = r.offset;
    const bool inside = r.inside.has_value();
    const std::uint64_t holder_start = r.inside.value_or(0);
    if (s.o.json) {
        std::string out = "{\"file\":" + cli::json_string(path);
        out += ",\"offset\":" + std::to_string(offset);
        out += std::string(",\"status\":") + (r.complete ? "\"complete\"" : "\"broken\"");
        out += ",\"streams\":" + cli::number_or_null(r.streams != 0, r.streams);
        out += ",\"frames\":" + std::to_string(r.frames);
        out += ",\"length\":" + cli::number_or_null(r.complete, r.end - offset);
        out += ",\"fault\":" + (r.complete ? std::string("null") : cli::json_string(fault_text(x)));
        out += ",\"fault_frame\":" +
               cli::number_or_null(!r.complete && x.frame >= 0, static_cast<std::uint64_t>(x.frame));
        out += ",\"fault_position\":" + cli::number_or_null(!r.complete, x.position);
        out += ",\"inside\":" + cli::number_or_null(inside, holder_start);
        return out + "}";
    }
    std::string line = cli::one_line(path) + ": " + hex(offset);
    if (inside)
        line += " (inside " + hex(holder_start) + ")";
    if (r.complete)
        line += " complete: " + plural(r.streams, "stream") + ", " + plural(r.frames, "frame") + ", " +
                plural(r.end - offset, "byte");
    else if (x.frame >= 0)
        line += " broken at frame " + std::to_string(x.frame) + " (" + hex(x.position) + "): " + fault_text(x);
    else
        line += " broken at the header (" + hex(x.position) + "): " + fault_text(x);
    return line;
}

// Commits the pending carves, then writes the lines held behind them, each
// complete candidate's with its carve or the report of why there is none.
void finish_carves(run_state &s)
{
    if (s.carves && s.carves->pending() != 0)
        s.carves->commit();
    std::vector<held_line> held = std::move(s.held);
    s.held.clear();
    line_writer lines(s);
    for (const held_line &h : held) {
        if (!h.carve) {
            lines.add(h.text);
            continue;
        }
        yarnel::location where = h.where;
        std::string report = h.report;
        if (h.error != 0)
            report += std::string(": ") + std::strerror(h.error);
        if (report.empty()) {
            if (!s.carves->in_place(h.output)) {
                where = YARNEL_HERE;
                report = "carve " + h.target + " of " + h.path + " at " + hex(h.offset) +
                         " failed: " + s.carves->failure(h.output).message();
            }
        }
        if (s.o.json) {
            std::string line = h.text.substr(0, h.text.size() - 1);
            line += ",\"carve\":" + (report.empty() ? cli::json_string(h.target) : std::string("null"));
            if (!report.empty())
                line += ",\"carve_error\":" + cli::json_string(report);
            lines.add(line + "}");
        } else {
            lines.add(h.text);
            if (report.empty())
                lines.add(cli::one_line(h.path) + ": " + hex(h.offset) + " carved to " + cli::one_line(h.target));
        }
        if (report.empty())
            ++s.carved;
        if (h.error != 0 || !report.empty())
            lines.flush();
        if (h.error != 0) {
            cli::report_call(where, h.report, h.error);
            s.reported = true;
        } else if (!report.empty()) {
            cli::report_check(where, report);
            s.reported = true;
        }
    }
    lines.flush();
    if (s.carves && s.carves->directory_failure()) {
        // The carves are in place; a crash may take their names.
        cli::report_check(YARNEL_HERE,
                          s.carves->directory_failure().message() + " (after renaming the carves into it)");
        s.reported = true;
    }
    if (s.carves)
        s.carves->clear();
}

// Whether the pending carves must be in place before FILE path, whose facts
// and size are given, is scanned (the carves' rules): else the batch goes
// on across FILEs.
bool commit_before(run_state &s, const char *path, const cli::file_facts &file, std::uint64_t size)
{
    return s.carves && s.carves->commit_before(path, file.exists, file_identity_of(file), size);
}

// Writes the container [offset, end) of in to DIR/NAME@0xOFFSET.bin under a
// temporary name, in the batch; line is its candidate's line, held until
// the batch is committed. A refusal, and a carve that fails, are told with
// that line and the scan goes on; false when in could not be read, which
// ends the scan of this FILE.
bool carve(run_state &s, const char *path, const cli::file_facts &source, input &in, std::uint64_t offset,
           std::uint64_t end, const std::string &line)
{
    yarnel::carves &out = *s.carves;
    const bool first = out.pending() == 0;
    const yarnel::carve_start c = out.begin(path, file_identity_of(source), offset);
    held_line h;
    h.text = line;
    h.carve = true;
    h.path = path;
    h.offset = offset;
    h.target = c.target;
    h.source = identity_of(source);
    if (c.refusal) {
        h.where = YARNEL_HERE;
        h.report = c.refusal.message();
        s.held.push_back(std::move(h));
        // Nothing pending to wait for: told at once.
        if (first)
            finish_carves(s);
        return true;
    }
    if (first)
        s.batch_began = std::chrono::steady_clock::now();
    h.output = c.carve;
    s.held.push_back(std::move(h));
    bool written = !out.failure(c.carve);
    // The search's block holds a small container whole, as its walk read it.
    const std::uint64_t size = end - offset;
    if (const std::uint8_t *held =
            written && size <= yarnel::carve_piece ? s.scanner.held(offset, static_cast<std::size_t>(size)) : nullptr;
        held != nullptr) {
        if (out.write(c.carve, held, static_cast<std::size_t>(size)))
            (void)out.end(c.carve);
        if (out.pending() >= batch_carves || out.bytes() >= batch_bytes)
            finish_carves(s);
        return true;
    }
    if (written && !out.copy(c.carve, in, offset, end) && out.failure(c.carve).kind == yarnel::error_kind::read) {
        // Its walk read every byte, but a failing disk may fail a second time.
        const yarnel::error &read = out.read_failure();
        held_line &failed = s.held.back();
        failed.where = YARNEL_HERE;
        failed.report = "fread " + std::string(path);
        if (read.what == "unexpected EOF")
            failed.report += ": unexpected EOF";
        else
            failed.error = read.code;
        return false;
    }
    if (!out.failure(c.carve))
        (void)out.end(c.carve);
    if (out.pending() >= batch_carves || out.bytes() >= batch_bytes)
        finish_carves(s);
    return true;
}

// Writes the unreadable range as the candidates are written: its pieces
// tried and failed, those never tried (the inside of a dead zone), and those
// a mapfile gave. The number of lines.
std::uint64_t print_unreadable(run_state &s, const char *path, const byte_range &bad, const input &in)
{
    enum class kind { failed, untried, mapfile };
    std::uint64_t lines = 0;
    const auto line = [&](std::uint64_t from, std::uint64_t to, kind k) {
        if (from >= to)
            return;
        ++lines;
        if (s.o.json) {
            put_line(s, "{\"file\":" + cli::json_string(path) + ",\"status\":\"" +
                            (k == kind::untried ? "untried" : "unreadable") + "\",\"from\":" + std::to_string(from) +
                            ",\"to\":" + std::to_string(to) + (k == kind::mapfile ? ",\"source\":\"mapfile\"" : "") +
                            "}");
            return;
        }
        put_line(s, cli::one_line(path) + (k == kind::untried ? ": not tried " : ": unreadable ") + hex(from) +
                        " to " + hex(to) + " (" + plural(to - from, "byte") +
                        (k == kind::mapfile ? ", from the mapfile)" : ")"));
    };
    // The pieces of both lists inside bad, in order.
    std::vector<std::pair<byte_range, kind>> pieces;
    for (const auto &[list, k] : {std::pair{&in.untried(), kind::untried}, std::pair{&in.from_mapfile(), kind::mapfile}})
        for (auto it = std::lower_bound(list->begin(), list->end(), bad.from,
                                        [](const byte_range &r, std::uint64_t x) { return r.to <= x; });
             it != list->end() && it->from < bad.to; ++it)
            pieces.push_back({byte_range{std::max(it->from, bad.from), std::min(it->to, bad.to)}, k});
    std::sort(pieces.begin(), pieces.end(), [](const auto &x, const auto &y) { return x.first.from < y.first.from; });
    std::uint64_t at = bad.from;
    for (const auto &[r, k] : pieces) {
        line(at, r.from, kind::failed);
        line(std::max(r.from, at), r.to, k);
        at = std::max(at, r.to);
    }
    line(at, bad.to, kind::failed);
    return lines;
}

void scan_file(run_state &s, std::size_t index, const char *path)
{
    const options &o = s.o;
    // Opening does not block, so a FIFO without a writer is refused here.
    input in;
    in.set_policy(o.reading);
    if (!in.open(path)) {
        // Reports come after the lines of earlier FILEs, as they did.
        finish_carves(s);
        cli::report_call(YARNEL_HERE, std::string("fopen ") + path, in.error());
        s.reported = true;
        return;
    }
    if (o.mapfile_path != nullptr)
        in.set_mapfile(o.map);
    // However the scan of the file ends, the mapfile says what it did.
    struct map_writer {
        run_state &s;
        input &in;
        ~map_writer()
        {
            int error = 0;
            if (s.o.write_mapfile == nullptr || !in.sized())
                return;
            if (!cli::write_run_mapfile(s.o.write_mapfile, in, s.o.mapfile_path != nullptr ? &s.o.map : nullptr,
                                        error)) {
                cli::report_call(YARNEL_HERE, std::string("--write-mapfile ") + s.o.write_mapfile, error);
                s.reported = true;
            }
        }
    } writer{s, in};
    // A pipe would have to be read twice, and the walks read at any place.
    if (in.kind() != input_kind::regular && (in.kind() != input_kind::block_device || !in.sized())) {
        finish_carves(s);
        cli::report_check(YARNEL_HERE, std::string("cannot scan ") + path + ": not a regular file or a block device");
        s.reported = true;
        return;
    }
    // As opened, beside the name's facts from the start: the name may lead
    // to another file by now. The search, the walks and the carves all read
    // this one.
    const cli::file_facts source = cli::facts_of(in);
    s.scanned.push_back(source);
    if (s.carves) {
        s.carves->forget_reads();
        if (source.exists)
            s.carves->keep(file_identity_of(source));
    }
    // As opened, it may be one of the pending carves after all.
    if (commit_before(s, path, source, in.size()))
        finish_carves(s);
    s.progress->begin_file(index, s.o.files.size(), path, in.size(), s.scanned[index].size);

    std::uint64_t candidates = 0, complete = 0, unreadable = 0;
    // Unreadable ranges are listed once the search has read past them, in
    // order with the candidates.
    std::uint64_t bad_listed_to = 0;
    const auto list_unreadable = [&](std::uint64_t before) {
        const std::vector<byte_range> &bad = in.unreadable();
        auto it = std::lower_bound(bad.begin(), bad.end(), bad_listed_to,
                                   [](const byte_range &r, std::uint64_t at) { return r.to <= at; });
        for (; it != bad.end() && it->to <= before; ++it) {
            const std::uint64_t lines = print_unreadable(s, path, *it, in);
            unreadable += lines;
            s.unreadable_ranges += lines;
            bad_listed_to = it->to;
        }
    };
    scan_options options;
    options.nested = o.nested;
    options.block_size = o.block;
    // Carves are not kept waiting long where candidates are few.
    options.between_blocks = [&s] {
        if (s.carves && s.carves->pending() != 0 && std::chrono::steady_clock::now() - s.batch_began >= batch_age)
            finish_carves(s);
    };
    cli::read_health health;
    if (s.progress->active()) {
        const auto show = [&s, &unreadable, &in, &health](std::uint64_t position, std::uint64_t met) {
            // Ranges met, listed or not yet.
            const std::uint64_t ranges = s.unreadable_ranges - unreadable + met;
            s.progress->update(position, plural(s.candidates, "candidate") + ", " + std::to_string(s.complete) +
                                             " complete" +
                                             (ranges != 0 ? ", " + std::to_string(ranges) + " unreadable" : "") +
                                             health.text(in));
        };
        options.progress = [show](const scan_progress &p) { show(p.position, p.unreadable); };
        // It moves on while a bad zone is worked through, inside one read.
        in.set_watcher([show, &in](std::uint64_t position) { show(position, in.unreadable().size()); });
    }
    s.scanner.start(in, options);
    while (const std::optional<candidate> c = s.scanner.next()) {
        list_unreadable(c->offset);
        ++candidates;
        ++s.candidates;
        const std::string line = candidate_line(s, path, *c);
        if (!c->complete || o.carve == nullptr)
            put_line(s, line);
        if (c->complete) {
            ++complete;
            ++s.complete;
            if (o.carve != nullptr && !carve(s, path, source, in, c->offset, c->end, line))
                return;
        }
    }
    const scan_failure &failed = s.scanner.failure();
    if (failed)
        list_unreadable(failed.position);
    if (failed.where == scan_failure::step::search || failed.where == scan_failure::step::candidate)
        finish_carves(s);
    if (failed.where == scan_failure::step::search) {
        cli::report_call(YARNEL_HERE, std::string("fread ") + path, failed.error);
        s.reported = true;
        return;
    }
    // A file that cannot be read says nothing of the candidate: it is not
    // listed, and the file ends here.
    if (failed.where == scan_failure::step::candidate) {
        cli::report_check(YARNEL_HERE, std::string(path) + ": the candidate at " + hex(failed.position) +
                                            " cannot be read: " + std::strerror(failed.error));
        s.reported = true;
        return;
    }
    const std::uint64_t hidden = s.scanner.hidden();
    list_unreadable(UINT64_MAX);
    if (unreadable != 0)
        s.unreadable = true;
    if (complete != 0)
        s.found = true;
    if (!o.json && o.summaries) {
        std::string line = cli::one_line(path) + ": " + plural(candidates, "candidate") + ", " +
                           std::to_string(complete) + " complete";
        if (unreadable != 0)
            line += ", " + plural(unreadable, "unreadable range");
        if (hidden != 0)
            line += "; " + std::to_string(hidden) + " more inside complete containers: --nested lists them";
        put_line(s, line);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    cli::start(argc, argv);
    run_state s;
    s.o = parse_options(argc, argv);
    // A fatal report of the staging code ends with the scan's status.
    cli::set_output_report_status(2);
#ifdef _WIN32
    (void)_setmode(_fileno(stdout), _O_BINARY);
    // Room for the longest line there can be (names of 32767 UTF-16 units).
    (void)std::setvbuf(stdout, nullptr, _IOFBF, 256 << 10);
#else
    // Each fwrite then goes out in one write.
    (void)std::setvbuf(stdout, nullptr, _IONBF, 0);
#endif

    if (s.o.carve != nullptr) {
        const cli::file_facts dir = cli::facts_of(s.o.carve);
        if (!dir.exists)
            cli::usage_error(scan, std::string("--carve ") + s.o.carve + ": no such directory");
        if (!dir.directory)
            cli::usage_error(scan, std::string("--carve ") + s.o.carve + ": not a directory");
        if (!cli::can_create_in(s.o.carve))
            cli::usage_error(scan, std::string("--carve ") + s.o.carve + ": cannot create files there: " +
                                        std::strerror(errno));
    }
    for (const char *path : s.o.files)
        s.scanned.push_back(cli::facts_of(path));
    if (s.o.carve != nullptr) {
        s.carves = std::make_unique<yarnel::carves>(s.o.carve);
        s.carves->watch(&cli::carve_cleanup());
        for (const cli::file_facts &f : s.scanned)
            if (f.exists)
                s.carves->keep(file_identity_of(f));
    }

    // A signal that ends the scan takes the progress line with it.
    cli::catch_ending_signals();
    cli::progress_line progress(s.o.progress);
    s.progress = &progress;
    std::uint64_t total = 0;
    for (const cli::file_facts &f : s.scanned)
        total += f.size;
    progress.set_total(total);
    for (std::size_t i = 0; i < s.o.files.size(); ++i) {
        // As its name said; a file that cannot be scanned counts as done so.
        progress.begin_file(i, s.o.files.size(), s.o.files[i], s.scanned[i].size, s.scanned[i].size);
        // Before a FILE that may be one of the pending carves, they are put
        // in place; else the batch goes on, and is committed once it is
        // full or a second old.
        if (commit_before(s, s.o.files[i], s.scanned[i], s.scanned[i].size) ||
            (s.carves && s.carves->pending() != 0 && std::chrono::steady_clock::now() - s.batch_began >= batch_age))
            finish_carves(s);
        scan_file(s, i, s.o.files[i]);
        progress.end_file();
    }
    finish_carves(s);
    progress.erase();
    if (s.o.files.size() > 1 && !s.o.json) {
        std::string line = "total: " + plural(s.o.files.size(), "file") + ", " + plural(s.candidates, "candidate") +
                           ", " + std::to_string(s.complete) + " complete, " +
                           std::to_string(s.candidates - s.complete) + " broken, " +
                           plural(s.unreadable_ranges, "unreadable range");
        if (s.o.carve != nullptr)
            line += ", " + plural(s.carved, "carve") + " written";
        write_line(s, line);
    }

    // Unbuffered, stdout's error indicator is set by the failed write, but
    // errno has moved on since.
    if (s.output_error != 0)
        errno = s.output_error;
    return cli::finish_output(scan, s.reported || s.unreadable ? 2 : s.found ? 0 : 1);
}

// Yarnel-scan: finds every container inside larger files, says which are
// whole and which are broken and where, and carves the whole ones out.
//
// The search reads each file once, front to back, in large blocks, and keeps
// the last 39 bytes of a block for the next. A position whose first two bytes
// are the intro's is checked with the library's header check; each candidate
// is walked by the library's frame reader on the same input, so it is judged
// exactly as the splitter would judge it, every byte of it read. Sectors that
// cannot be read are read around, listed, and make no candidate complete.
#include "cli/errors.h"
#include "cli/files.h"
#include "cli/mapfiles.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/reports.h"
#include "cli/scan_carves.h"
#include "cli/scan_output.h"
#include "cli/scan_run.h"
#include "cli/staging.h"
#include "cli/words.h"

#include <yarnel/format.h>
#include <yarnel/reader.h>
#include <yarnel/scan.h>
#include <yarnel/util.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

#ifdef YARNEL_SCAN_BLOCK_OPTION
std::size_t parse_block_size(const char *text)
{
    std::uint64_t value = 0;
    if (!cli::parse_count(text, cli::scan_default_block, value))
        cli::usage_error(scan, std::string("--block-size ") + text + ": not a number of bytes from 1 to " +
                                   std::to_string(cli::scan_default_block));
    return static_cast<std::size_t>(value);
}
#endif

cli::scan_settings parse_options(int argc, char *argv[])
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
    cli::scan_settings o;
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

void scan_file(cli::scan_run &s, std::size_t index, const char *path)
{
    const cli::scan_settings &o = s.o;
    // Opening does not block, so a FIFO without a writer is refused here.
    input in;
    in.set_policy(o.reading);
    if (!in.open(path)) {
        // Reports come after the lines of earlier FILEs, as they did.
        cli::finish_carves(s);
        cli::report_error(YARNEL_HERE, in.failure());
        s.reported = true;
        return;
    }
    if (o.mapfile_path != nullptr)
        in.set_mapfile(o.map);
    // However the scan of the file ends, the mapfile says what it did.
    struct map_writer {
        cli::scan_run &s;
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
        cli::finish_carves(s);
        cli::report_check(YARNEL_HERE, std::string("cannot scan ") + path + ": not a regular file or a block device");
        s.reported = true;
        return;
    }
    // As opened, beside the name's facts from the start: the name may lead
    // to another file by now. The search, the walks and the carves all read
    // this one.
    const cli::file_facts source = cli::facts_of(in);
    s.scanned.push_back(source);
    cli::carves_read_from(s, source);
    // As opened, it may be one of the pending carves after all.
    if (cli::commit_before(s, path, source, in.size()))
        cli::finish_carves(s);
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
            const std::uint64_t lines = cli::print_unreadable_range(s, path, *it, in);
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
        if (cli::carves_pending(s) && std::chrono::steady_clock::now() - s.batch_began >= cli::scan_batch_age)
            cli::finish_carves(s);
    };
    cli::read_health health;
    if (s.progress->active()) {
        const auto show = [&s, &unreadable, &in, &health](std::uint64_t position, std::uint64_t met) {
            // Ranges met, listed or not yet.
            const std::uint64_t ranges = s.unreadable_ranges - unreadable + met;
            s.progress->update(position, cli::plural_text(s.candidates, "candidate") + ", " + std::to_string(s.complete) +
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
        const std::string line = cli::candidate_line(s, path, *c);
        if (!c->complete || o.carve == nullptr)
            cli::put_scan_line(s, line);
        if (c->complete) {
            ++complete;
            ++s.complete;
            if (o.carve != nullptr && !cli::carve(s, path, source, in, c->offset, c->end, line))
                return;
        }
    }
    const scan_failure &failed = s.scanner.failure();
    if (failed)
        list_unreadable(failed.position);
    if (failed.where == scan_failure::step::search || failed.where == scan_failure::step::candidate)
        cli::finish_carves(s);
    if (failed.where == scan_failure::step::search) {
        cli::report_error(YARNEL_HERE, failed);
        s.reported = true;
        return;
    }
    // A file that cannot be read says nothing of the candidate: it is not
    // listed, and the file ends here.
    if (failed.where == scan_failure::step::candidate) {
        cli::report_check(YARNEL_HERE, std::string(path) + ": " + failed.message());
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
        std::string line = cli::one_line(path) + ": " + cli::plural_text(candidates, "candidate") + ", " +
                           std::to_string(complete) + " complete";
        if (unreadable != 0)
            line += ", " + cli::plural_text(unreadable, "unreadable range");
        if (hidden != 0)
            line += "; " + std::to_string(hidden) + " more inside complete containers: --nested lists them";
        cli::put_scan_line(s, line);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    cli::start(argc, argv);
    cli::scan_run s;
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
    if (s.o.carve != nullptr)
        cli::start_carves(s);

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
        if (cli::commit_before(s, s.o.files[i], s.scanned[i], s.scanned[i].size) ||
            (cli::carves_pending(s) && std::chrono::steady_clock::now() - s.batch_began >= cli::scan_batch_age))
            cli::finish_carves(s);
        scan_file(s, i, s.o.files[i]);
        progress.end_file();
    }
    cli::finish_carves(s);
    progress.erase();
    if (s.o.files.size() > 1 && !s.o.json) {
        std::string line = "total: " + cli::plural_text(s.o.files.size(), "file") + ", " + cli::plural_text(s.candidates, "candidate") +
                           ", " + std::to_string(s.complete) + " complete, " +
                           std::to_string(s.candidates - s.complete) + " broken, " +
                           cli::plural_text(s.unreadable_ranges, "unreadable range");
        if (s.o.carve != nullptr)
            line += ", " + cli::plural_text(s.carved, "carve") + " written";
        cli::write_scan_line(s, line);
    }

    // Unbuffered, stdout's error indicator is set by the failed write, but
    // errno has moved on since.
    if (s.output_error != 0)
        errno = s.output_error;
    return cli::finish_output(scan, s.reported || s.unreadable ? 2 : s.found ? 0 : 1);
}

// Yarnel-recover: every container in disk images, each into a folder of its
// own: complete ones split as Yarnel splits them, broken ones salvaged.
#include "cli/files.h"
#include "cli/kinds.h"
#include "cli/mapfiles.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/recover_map.h"
#include "cli/recover_report.h"
#include "cli/reports.h"
#include "cli/signals.h"

#include <yarnel/recovery.h>
#include <yarnel/util.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <getopt.h>

namespace {

// Turns the command line into one recovery run and reports its outcome in the report file, on
// stdout and in the exit status. The parsed options become recovery options, with callbacks
// through which the run asks whether to stop, shows progress and announces containers. Control
// then goes in a fixed order: open, reserve the report file, run, add the file kinds, write the
// report and maps, print. A run that stops early still passes through the reporting steps before
// its status is chosen. The texts are not const because the help is replaced before the options
// are parsed.
cli::program recover_texts = {
    "Yarnel-recover",
    "usage: Yarnel-recover [--mapfile MAPFILE] [--retries N] [--scrape] [--nested] [--json] [--[no-]progress] -o DIR IMAGE...",
    "Scans each IMAGE (a file or a block device, such as a disk image) once and\n"
    "writes every container it holds into DIR, which must not exist or be empty:\n"
    "DIR/NAME@0xOFFSET/stream_000 ... per container (NAME the IMAGE's base name),\n"
    "and DIR/report.json, what was recovered from where; DIR/read.map, what was\n"
    "read, as a ddrescue mapfile.\n"
    "\n"
    "A complete container's files are what Yarnel writes of it. A broken one is\n"
    "salvaged as Yarnel-salvage salvages it, but never takes a frame at or past\n"
    "the start of the next complete container; one that keeps no frame gets no\n"
    "folder.\n"
    "\n"
    "  -o, --output DIR  where to write\n"
    "  --mapfile MAPFILE\n"
    "               ddrescue's mapfile of IMAGE (one only): bytes it did not rescue\n"
    "               are unreadable\n"
    "  --retries N  read a bad sector alone up to N times (default 1)\n"
    "  --scrape     try every sector inside a dead zone, not only its edges\n"
    "  --nested     recover complete containers inside complete ones too\n"
    "  --json       print report.json instead of a line per container\n"
    "  --progress   a progress line on stderr even when it is not a terminal\n"
    "  --no-progress\n"
    "               no progress line, not even on a terminal\n"
    "  --help       print this help\n"
    "  --version    print the version\n"
    "\n"
    "The kind of each stream file (its first 64 KiB, as libmagic tells it) is in\n"
    "report.json.\n"
    "\n"
    "Exit status: 0 when every container is complete and every byte was read, 2\n"
    "when anything was salvaged, unrecoverable or unreadable or two containers\n"
    "share bytes, 1 when nothing was found or the run could not be done (usage,\n"
    "DIR not empty or not writable, a full disk, a signal).\n",
};

// The two pointers are borrowed from argv, and null means the option was not given.
struct options {
    bool nested = false;
    bool json = false;
    const char *output = nullptr;
    cli::progress_mode progress = cli::progress_mode::automatic;
    yarnel::read_policy reading;
    const char *mapfile_path = nullptr;
    std::vector<std::string> images;
};

// Rules that involve several options are checked after the loop, so the order on the command line
// does not matter. A repeated option overwrites its earlier value.
options parse_options(int argc, char *argv[])
{
    // The last member of each entry is the code the loop branches on. The branches for r, S, m, P
    // and N have no entry spelled out here, so those codes must come from the shared tables. The
    // zeroed entry ends the table for getopt_long.
    static const option long_options[] = {
        {"output", required_argument, nullptr, 'o'},
        {"nested", no_argument, nullptr, 'n'},
        {"json", no_argument, nullptr, 'j'},
        cli::progress_options[0],
        cli::progress_options[1],
        cli::reading_options[0],
        cli::reading_options[1],
        cli::mapfile_options[0],
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    // Silences getopt's own messages, since option_error does the reporting.
    opterr = 0;
    // The leading colon makes a missing argument come back as ':' instead of '?'; both reach the
    // last branch. Only o is a short option: -n gives '?', although --nested returns 'n'.
    for (int c; (c = getopt_long(argc, argv, ":o:", long_options, nullptr)) != -1;) {
        if (c == 'o') {
            // An empty name would pass the null test after the loop, which catches just a missing
            // option.
            if (optarg[0] == '\0')
                cli::usage_error(recover_texts, "--output: an empty directory name");
            o.output = optarg;
        } else if (c == 'n') {
            o.nested = true;
        } else if (c == 'j') {
            o.json = true;
        } else if (c == 'r') {
            o.reading.tries = cli::parse_retries(recover_texts, optarg);
        } else if (c == 'S') {
            o.reading.scrape = true;
        } else if (c == 'm') {
            o.mapfile_path = optarg;
        } else if (c == 'P') {
            o.progress = cli::progress_mode::always;
        } else if (c == 'N') {
            o.progress = cli::progress_mode::never;
        } else if (c == 'h') {
            cli::print_help(recover_texts);
        } else if (c == 'V') {
            cli::print_version(recover_texts);
        } else {
            cli::option_error(recover_texts, c, long_options, argv);
        }
    }
    if (o.output == nullptr)
        cli::usage_error(recover_texts, "no -o DIR");
    for (int i = optind; i < argc; ++i)
        o.images.emplace_back(argv[i]);
    if (o.images.empty())
        cli::usage_error(recover_texts, "no IMAGE");
    // No image at all was refused above, so this catches two or more.
    if (o.mapfile_path != nullptr && o.images.size() != 1)
        cli::usage_error(recover_texts, "--mapfile: a mapfile is of one IMAGE");
    return o;
}

std::string report_path(const options &o)
{
    return cli::directory_prefix(o.output) + "report.json";
}

} // namespace

int main(int argc, char *argv[])
{
    cli::start(argc, argv);
    // Said where it is so: the kinds need libmagic.
    static const std::string help = std::string(recover_texts.help) +
                                    (cli::kinds_built() ? "" : "\nThis build has no libmagic: every kind is null.\n");
    // The struct keeps a bare pointer, so the string behind it is static. This must precede
    // parse_options, which prints the help itself.
    recover_texts.help = help.c_str();
    // 2 says what was found: damage.
    cli::set_usage_status(1);
    const options o = parse_options(argc, argv);
    cli::catch_stop_signals();

    cli::progress_line progress(o.progress);
    // No image has this index, so the first progress call begins a line even for image 0.
    std::size_t shown_image = SIZE_MAX;
    yarnel::recovery_options ro;
    ro.nested = o.nested;
    ro.reading = o.reading;
    // Refused before DIR is made or anything written.
    if (o.mapfile_path != nullptr) {
        yarnel::mapfile map;
        cli::load_mapfile(recover_texts, o.mapfile_path, map);
        ro.map = std::move(map);
    }
    // A signal does not end the process here: the run sees a nonzero number, returns, and the
    // report is still written.
    ro.stop = [] { return cli::stop_signal() != 0; };
    // The callbacks hold references to locals of main, which are declared before the recovery and
    // so outlive it.
    if (progress.active())
        ro.progress = [&](const yarnel::recovery_progress &p) {
            // Calls for images 0, 0, 1 begin a line at the first and the third.
            if (p.image != shown_image) {
                progress.begin_file(p.image, o.images.size(), o.images[p.image], p.size, 0);
                shown_image = p.image;
            }
            progress.update(p.position, p.scanning ? std::to_string(p.containers) + " found" : "recovering");
        };
    // With --json, stdout carries the JSON document, so no container lines may be mixed in.
    if (!o.json)
        ro.recovered = [&o](const yarnel::recovered_image &image, const yarnel::recovered_container &c) {
            cli::progress_before_output();
            std::printf("%s\n", cli::recovered_line(image, c, o.output).c_str());
        };

    yarnel::recovery r;
    if (!r.open(o.images, o.output, ro)) {
        cli::report_check(YARNEL_HERE, r.failure().message());
        return 1;
    }
    const std::string report_file = report_path(o);
    // Done before the run, so that a report that cannot be created is noticed before the long
    // work.
    if (!cli::reserve_report(report_file)) {
        cli::report_call(YARNEL_HERE, "fopen " + report_file, errno);
        return 1;
    }
    // Kept rather than acted on at once: what was recovered so far is reported first.
    const bool done = r.run();
    progress.erase();
    // The kinds, from the files as written.
    yarnel::recovery_report report = r.report();
    cli::kind_reader kinds;
    const std::string prefix = cli::directory_prefix(o.output);
    // Otherwise kind and mime stay as the recovery left them.
    if (kinds.available())
        for (yarnel::recovered_image &image : report.images)
            for (yarnel::recovered_container &c : image.containers)
                for (yarnel::recovered_file &f : c.files) {
                    const cli::stream_kind k = kinds.describe_file(prefix + c.folder + "/" + f.name);
                    f.kind = k.kind;
                    f.mime = k.mime;
                }
    std::string stopped = report.stopped;
    // A signal replaces the report's own text; any other failure keeps it.
    if (r.failure().where == yarnel::recovery_failure::step::stopped)
        stopped = std::string("interrupted by ") + cli::signal_name(cli::stop_signal());
    const std::string json = cli::recovery_json(report, stopped);
    bool written = cli::write_report(report_file, json);
    // Saved at once, because later calls may overwrite errno.
    int write_error = errno;
    std::string failed_file = report_file;
    // Each writer runs only if the one before succeeded, so failed_file and the errno taken below
    // belong to the first failure.
    if (written && (!cli::write_maps(prefix, report, failed_file) || !cli::write_read_maps(prefix, r, failed_file))) {
        written = false;
        write_error = errno;
    }
    if (o.json)
        std::fputs(json.c_str(), stdout);
    else
        std::printf("%s\n", cli::recovery_summary(r.report()).c_str());
    if (!done)
        cli::report_check(YARNEL_HERE, stopped);
    // Tested before the stop, but both end in 1, so neither an unwritten report nor an interrupted
    // run can pass as 0 or 2.
    if (!written) {
        cli::report_call(YARNEL_HERE, "write " + failed_file, write_error);
        return cli::finish_output(recover_texts, 1);
    }
    if (!done)
        return cli::finish_output(recover_texts, 1);
    bool damage = false, found = false;
    for (const yarnel::recovered_image &image : r.report().images) {
        // Counts even for an image that holds no container.
        damage = damage || !image.unreadable.empty() || !image.error.empty();
        for (const yarnel::recovered_container &c : image.containers) {
            found = true;
            // Bytes shared with another container are damage too.
            damage = damage || c.status != yarnel::recovery_status::complete || c.overlaps;
        }
    }
    for (const yarnel::recovered_image &image : r.report().images)
        if (!image.error.empty())
            cli::report_check(YARNEL_HERE, image.path + ": " + image.error);
    // Finding nothing outranks damage: an unreadable image without containers gives 1, one
    // complete and one salvaged container give 2, and complete containers that share no bytes,
    // from images read in full, give 0.
    return cli::finish_output(recover_texts, !found ? 1 : damage ? 2 : 0);
}

// Yarnel-scan's run: its options and what it keeps from one FILE to the
// next, shared by the program, its output and its carves.
#pragma once

#include "cli/files.h"
#include "cli/progress.h"
#include "cli/staging.h"

#include <yarnel/input.h>
#include <yarnel/mapfile.h>
#include <yarnel/scan.h>
#include <yarnel/util.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// The search reads this much at a time; the tests' build may set less
// (Yarnel-scan-blocks --block-size).
constexpr std::size_t scan_default_block = 256 << 10;

struct scan_settings {
    bool json = false;
    bool nested = false;
    const char *carve = nullptr;
    bool summaries = true;
    progress_mode progress = progress_mode::automatic;
    std::size_t block = scan_default_block;
    yarnel::read_policy reading;
    const char *mapfile_path = nullptr;
    yarnel::mapfile map;
    const char *write_mapfile = nullptr;
    std::vector<const char *> files;
};

// A file by identity: volume and index.
using identity = std::pair<std::uint64_t, std::uint64_t>;

inline identity identity_of(const file_facts &f)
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

// The run as a whole.
struct scan_run {
    scan_settings o;
    std::string carve_prefix;
    // Every FILE named, by identity: no carve may replace one.
    std::vector<file_facts> scanned;
    std::set<identity> scanned_files;
    // DIR, and the folder of the FILE last looked at, by identity.
    file_facts carve_directory;
    std::string last_folder;
    bool last_folder_is_carve_directory = false;
    // Base names carved from in this run, each with the file it was carved
    // from: a second file of that name would carve to the same names.
    std::map<std::string, identity> carved_names;
    // Each carved file, with the file it was carved from: names that differ
    // may still be one file where the file system folds them.
    std::map<identity, identity> carved_files;
    // Carves written but not yet renamed into place, and the lines of
    // output from the first of them on, held until the batch is committed.
    output_batch batch;
    std::vector<held_line> held;
    // The base names of the FILEs the pending carves are of, by name_key,
    // each with its file, and the same with ASCII letters in lower case.
    std::map<std::string, identity> pending_names;
    std::map<std::string, std::string> pending_folded;
    bool pending_beyond_ascii = false;
    // The pending carves' temporary files.
    std::set<identity> pending_files;
    std::chrono::steady_clock::time_point batch_began;
    // Its memory of walks is kept from one FILE to the next.
    yarnel::scanner scanner;
    progress_line *progress = nullptr;
    // For the total line and the progress line: the run so far.
    std::uint64_t candidates = 0, complete = 0, unreadable_ranges = 0, carves = 0;
    // An unreadable range was met: status 2.
    bool unreadable = false;
    // The first error writing standard output, for its report at the end.
    int output_error = 0;
    bool reported = false;
    bool found = false;
};

} // namespace cli

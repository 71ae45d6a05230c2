// Yarnel-scan's run: its options and what it keeps from one FILE to the
// next, shared by the program, its output and its carves.
#pragma once

#include "cli/files.h"
#include "cli/progress.h"
#include "cli/staging.h"

#include <yarnel/carves.h>
#include <yarnel/input.h>
#include <yarnel/mapfile.h>
#include <yarnel/scan.h>
#include <yarnel/util.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
    // Every FILE named: no carve may replace one (the carves keep them).
    std::vector<file_facts> scanned;
    // With --carve: carves written but not yet renamed into place, and the
    // lines of output from the first of them on, held until the batch is
    // committed.
    std::unique_ptr<yarnel::carves> carves;
    std::vector<held_line> held;
    std::chrono::steady_clock::time_point batch_began;
    // Its memory of walks is kept from one FILE to the next.
    yarnel::scanner scanner;
    progress_line *progress = nullptr;
    // For the total line and the progress line: the run so far.
    std::uint64_t candidates = 0, complete = 0, unreadable_ranges = 0, carved = 0;
    // An unreadable range was met: status 2.
    bool unreadable = false;
    // The first error writing standard output, for its report at the end.
    int output_error = 0;
    bool reported = false;
    bool found = false;
};

} // namespace cli

// Yarnel-salvage's run: its options and what the walk has met so far,
// shared by the program and its reports.
#pragma once

#include "cli/progress.h"

#include <yarnel/input.h>
#include <yarnel/mapfile.h>
#include <yarnel/salvage.h>
#include <yarnel/stream_files.h>

#include <cstdint>
#include <vector>

namespace cli {

struct salvage_settings {
    bool json = false;
    unsigned streams = 0;  // 0: not given
    const char *prefix = nullptr;  // the stream files' stem; null: path
    const char *path = nullptr;
    const char *offset_text = nullptr;
    const char *end_text = nullptr;  // --end; null: not given
    progress_mode progress = progress_mode::automatic;
    yarnel::read_policy reading;
    const char *mapfile_path = nullptr;
    yarnel::mapfile map;
    const char *write_mapfile = nullptr;
};

struct salvage_run {
    salvage_settings o;
    const char *stem = nullptr;  // of the stream files' names
    std::uint64_t start = 0;
    yarnel::input in;
    yarnel::salvage_start found;  // the header's fault and the stream count
    yarnel::stream_files files;
    bool begun = false;       // the listing and what comes before the gaps are out
    std::vector<yarnel::salvage_gap> early;   // gaps met before the first frame was written
    bool json_gap_out = false;
    std::uint64_t gaps = 0;
    std::uint64_t skipped = 0;
    std::uint64_t lost = 0;
    std::uint64_t trailing = 0;  // bytes after the last frame
    // What ended the container before the input's end, and where.
    yarnel::salvage_bound bound = yarnel::salvage_bound::none;
    std::uint64_t bounded_at = 0;
};

} // namespace cli

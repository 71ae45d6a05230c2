// ddrescue's mapfiles: what a rescue read (+) and what it did not
// (- bad sectors, ? not tried, * not trimmed, / not scraped).
//
//     yarnel::mapfile map;
//     if (!yarnel::read_mapfile(path, map)) ... map.problem ...
//     in.set_mapfile(map);  // every byte not + is unreadable, never read
//
// A file that does not follow the format is refused whole, with the number
// of the line at fault: comments (#), one status line (position, status,
// optionally a pass), then blocks (position, size, status), hexadecimal
// (0x) or decimal, each beginning where the one before it ends. CR LF line
// ends are taken as LF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace yarnel {

struct mapfile_block {
    std::uint64_t position = 0;
    std::uint64_t size = 0;
    char status = '?';
};

struct mapfile {
    std::uint64_t current_position = 0;
    char current_status = '?';
    std::vector<mapfile_block> blocks;
    // Why it was refused: "line N: what"; empty when it was not.
    std::string problem;
};

// Parses text; false with map.problem when it is not a mapfile.
[[nodiscard]] bool parse_mapfile(const std::string &text, mapfile &map);
// Reads and parses the file at path (UTF-8); false with map.problem.
[[nodiscard]] bool read_mapfile(const char *path, mapfile &map);
// The mapfile's text, as ddrescue writes one.
[[nodiscard]] std::string mapfile_text(const mapfile &map);

class input;
// What a run of the input did, as a mapfile over [0, its size): the bytes
// it read (+), those it found unreadable (-), and the rest (?); bytes it did
// not read keep the status that given (the run's own mapfile, if any) gives
// them, rescued (+) included. The input
// must have been opened with read_policy::map set.
[[nodiscard]] mapfile mapfile_of(const input &in, const mapfile *given);

} // namespace yarnel

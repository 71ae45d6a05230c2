// ddrescue's mapfiles, read and written.
#include <yarnel/input.h>
#include <yarnel/mapfile.h>

#include <algorithm>
#include <iterator>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace yarnel {

namespace {

// Turns mapfile text into a mapfile and back, and works out a new one from what a run read.
// Reading a file ends in the text parser, which refuses the whole text at the first bad line, so
// accepted blocks are sorted and touch end to start. Building a mapfile cuts the input at each
// edge of the given ranges and blocks and gives each piece one status. Positions, sizes and block
// ends from parsed text stay at or below the limit here, which keeps their sums from wrapping.
constexpr std::uint64_t most = static_cast<std::uint64_t>(INT64_MAX);

bool space(char c)
{
    return c == ' ' || c == '\t';
}

// The next field of line from at on, blanks skipped.
std::string field(const std::string &line, std::size_t &at)
{
    // At the end of the line nothing is left to take and the result is empty, which is how callers
    // tell a missing field.
    while (at < line.size() && space(line[at]))
        ++at;
    const std::size_t from = at;
    while (at < line.size() && !space(line[at]))
        ++at;
    return line.substr(from, at - from);
}

// A number as ddrescue writes one: 0x and hexadecimal digits, or decimal.
bool number(const std::string &text, std::uint64_t &value)
{
    std::size_t at = 0;
    unsigned base = 10;
    // A bare "0x" is too short to count as hexadecimal, so it is read as decimal and fails at the
    // x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    if (at == text.size())
        return false;
    // From here value changes even if a later digit is refused, so it means something only when
    // the result is true.
    value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // Tests before multiplying, so the sum below cannot pass the limit. In decimal,
        // 922337203685477580 may still take a 7, giving the limit itself, but not an 8.
        if (value > (most - digit) / base)
            return false;
        value = value * base + digit;
    }
    return true;
}

// Drops the blocks taken so far, so a refused map never offers a partial list, and returns false
// so that callers can return its result directly.
bool refuse(mapfile &map, std::size_t line, const std::string &why)
{
    map.blocks.clear();
    map.problem = "line " + std::to_string(line) + ": " + why;
    return false;
}

} // namespace

// The first line that is neither blank nor a comment must be the status line; each later one is a
// block. On failure map.problem names the line, counted from 1 with blanks and comments included.
bool parse_mapfile(const std::string &text, mapfile &map)
{
    map = mapfile{};
    if (text.empty())
        return refuse(map, 1, "no status line");
    bool have_status = false;
    std::size_t number_of_line = 0;
    for (std::size_t at = 0; at < text.size();) {
        ++number_of_line;
        const std::size_t end = text.find('\n', at);
        // Each line must end in a newline, the last one too: a text cut off in mid-number could
        // otherwise pass with a shorter number.
        if (end == std::string::npos)
            return refuse(map, number_of_line, "torn: no end of line");
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Lines ending in CR LF are taken too; a CR left in place would become part of the last
        // field.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // strchr finds the terminator when asked for a NUL, so a NUL field would pass the status
        // checks below.
        if (line.find('\0') != std::string::npos)
            return refuse(map, number_of_line, "a NUL byte");
        std::size_t p = 0;
        while (p < line.size() && space(line[p]))
            ++p;
        if (p == line.size() || line[p] == '#')
            continue;
        // The declarators are evaluated left to right, each moving p on, so the fields come in the
        // order of the line.
        const std::string first = field(line, p), second = field(line, p), third = field(line, p),
                          rest = field(line, p);
        if (!rest.empty())
            return refuse(map, number_of_line, "more than three fields");
        if (!have_status) {
            // position, status and an optional pass.
            std::uint64_t pass = 0;
            if (!number(first, map.current_position))
                return refuse(map, number_of_line, "not a position: " + first);
            if (second.size() != 1 || std::strchr("?*/-FG+", second[0]) == nullptr)
                return refuse(map, number_of_line, "not a status: " + second);
            // The pass is checked but not kept; mapfile_text writes 1 whatever was read.
            if (!third.empty() && !number(third, pass))
                return refuse(map, number_of_line, "not a pass: " + third);
            map.current_status = second[0];
            have_status = true;
            continue;
        }
        mapfile_block b;
        if (!number(first, b.position))
            return refuse(map, number_of_line, "not a position: " + first);
        if (!number(second, b.size))
            return refuse(map, number_of_line, "not a size: " + second);
        // F and G may stand in the status line but not on a block.
        if (third.size() != 1 || std::strchr("?*/-+", third[0]) == nullptr)
            return refuse(map, number_of_line, "not a block status: " + third);
        // b.position is itself within the limit, so the subtraction cannot wrap, and last_end
        // below cannot overflow.
        if (b.size > most - b.position)
            return refuse(map, number_of_line, "a block past 2^63 bytes");
        b.status = third[0];
        if (!map.blocks.empty()) {
            const mapfile_block &last = map.blocks.back();
            const std::uint64_t last_end = last.position + last.size;
            if (b.position < last_end)
                return refuse(map, number_of_line, "a block that overlaps the one before it");
            if (b.position > last_end)
                return refuse(map, number_of_line, "a block that does not begin where the one before it ends");
        }
        map.blocks.push_back(b);
    }
    if (!have_status)
        return refuse(map, number_of_line, "no status line");
    return true;
}

bool read_mapfile(const char *path, mapfile &map)
{
    map = mapfile{};
#ifdef _WIN32
    // With -1 the length counts the terminating NUL. A failed conversion gives 0, and wide then
    // holds an empty name.
    const int length = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    std::wstring wide(length > 0 ? static_cast<std::size_t>(length) : 1, L'\0');
    if (length > 0)
        (void)MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.data(), length);
    std::FILE *f = _wfopen(wide.c_str(), L"rb");
#else
    std::FILE *f = std::fopen(path, "rb");
#endif
    if (f == nullptr) {
        map.problem = std::strerror(errno);
        return false;
    }
    std::string text;
    char piece[1 << 16];
    for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, f)) != 0;) {
        // The limit is tested after each piece, so text can exceed it by less than one piece;
        // exactly 64 MiB still passes.
        text.append(piece, n);
        // No mapfile is this long; a wrong name could be a disk.
        if (text.size() > (std::size_t{64} << 20)) {
            (void)std::fclose(f);
            map.problem = "longer than 64 MiB: not a mapfile";
            return false;
        }
    }
    // Both are taken before fclose, which may change errno and leaves the stream unusable.
    const bool failed = std::ferror(f) != 0;
    const int error = errno;
    (void)std::fclose(f);
    if (failed) {
        map.problem = std::strerror(error);
        return false;
    }
    return parse_mapfile(text, map);
}

std::string mapfile_text(const mapfile &map)
{
    std::string text = "# Mapfile. Created by Yarnel\n# current_pos  current_status  current_pass\n";
    // Ample room: two 64-bit numbers take at most 16 digits each, and %08 pads short ones, so
    // 0x200 is written as 0x00000200.
    char line[96];
    (void)std::snprintf(line, sizeof line, "0x%08" PRIX64 "     %c               1\n", map.current_position,
                        map.current_status);
    text += line;
    text += "#      pos        size  status\n";
    for (const mapfile_block &b : map.blocks) {
        (void)std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", b.position, b.size, b.status);
        text += line;
    }
    return text;
}

namespace {

// Needs ranges sorted and not overlapping; to is exclusive. With 0-10 and 20-30, byte 10 finds
// 20-30 as the first range ending after it, which begins too late, so the answer is false.
bool holds(const std::vector<byte_range> &ranges, std::uint64_t at)
{
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), at,
                                     [](std::uint64_t x, const byte_range &r) { return x < r.to; });
    return it != ranges.end() && it->from <= at;
}

} // namespace

mapfile mapfile_of(const input &in, const mapfile *given)
{
    const std::uint64_t size = in.size();
    // Between two neighbouring edges no range or block begins or ends, so the status of a piece's
    // first byte holds for the whole piece. An input of size 0 leaves one edge and therefore no
    // blocks.
    std::vector<std::uint64_t> edges = {0, size};
    const auto add_edges = [&](const std::vector<byte_range> &ranges) {
        for (const byte_range &r : ranges) {
            // Clamping to size keeps a range or a given mapfile that reaches past the input from
            // adding pieces beyond its end.
            edges.push_back(std::min(r.from, size));
            edges.push_back(std::min(r.to, size));
        }
    };
    add_edges(in.rescued());
    add_edges(in.unreadable());
    add_edges(in.untried());
    add_edges(in.from_mapfile());
    if (given != nullptr)
        for (const mapfile_block &b : given->blocks) {
            edges.push_back(std::min(b.position, size));
            edges.push_back(std::min(b.position + b.size, size));
        }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    const auto given_status = [&](std::uint64_t at) {
        if (given != nullptr) {
            // Finds the first block that begins after at; the one before it is the only candidate,
            // and its end is checked since at may lie past it. Bytes outside the given blocks
            // count as '?'.
            const auto it = std::upper_bound(given->blocks.begin(), given->blocks.end(), at,
                                             [](std::uint64_t x, const mapfile_block &b) { return x < b.position; });
            if (it != given->blocks.begin() && at < std::prev(it)->position + std::prev(it)->size)
                return std::prev(it)->status;
        }
        return '?';
    };
    mapfile map;
    map.current_status = '+';
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        const std::uint64_t from = edges[i], to = edges[i + 1];
        // Bytes this run did not read keep what the given mapfile says of
        // them, rescued included: only what it read or found unreadable
        // changes.
        const bool not_read = holds(in.from_mapfile(), from) || holds(in.untried(), from);
        char status = given_status(from);
        // Unreadable is asked first, so it wins where a byte is in both lists. A byte in none of
        // the lists keeps its given status.
        if (!not_read && holds(in.unreadable(), from))
            status = '-';
        else if (!not_read && holds(in.rescued(), from))
            status = '+';
        // Pieces follow without gaps, so equal neighbours join by adding sizes. With size 100,
        // nothing given, 0-40 and 40-60 rescued and 60-100 untried, the result is '+' for 0-60 and
        // '?' for 60-100.
        if (!map.blocks.empty() && map.blocks.back().status == status)
            map.blocks.back().size += to - from;
        else
            map.blocks.push_back(mapfile_block{from, to - from, status});
    }
    return map;
}

} // namespace yarnel


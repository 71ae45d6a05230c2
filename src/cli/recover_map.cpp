// Yarnel-recover's maps: the domain mapfile and the picture.
#include "cli/recover_map.h"

#include "cli/json.h"
#include "cli/recover_report.h"
#include "cli/reports.h"
#include "cli/words.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

namespace {

// What the containers span in the image, merged: each one's frames, and
// for one that kept nothing the sector where the scan found it broken.
std::vector<yarnel::byte_range> spans(const yarnel::recovered_image &image)
{
    // Collected in the order the containers come, then sorted and merged below. domain_map walks
    // the result with a single cursor, so it must come back sorted, free of empty ranges and
    // without overlaps.
    std::vector<yarnel::byte_range> out;
    for (const yarnel::recovered_container &c : image.containers) {
        std::uint64_t end = c.offset + c.length;
        // The length is not used for such a container: its span ends 40 bytes after its offset or
        // 512 after the fault, whichever is further. With offset 1000 and the fault at 1000 that
        // is the larger of 1040 and 1512, so 1512.
        if (c.status == yarnel::recovery_status::unrecoverable)
            end = std::max(c.offset + 40, c.broken.position + 512);
        // Cut at the image's end, so that the mapfile describes no byte past it. A span that
        // starts at or after the end then has to <= from, and the merge drops it.
        out.push_back({c.offset, std::min(end, image.size)});
        // Unreadable bytes in its gaps, after its last frame too: where a
        // retry may bring frames back.
        for (const yarnel::salvage_gap &g : c.gaps)
            for (const yarnel::byte_range &bad : g.unreadable)
                out.push_back({bad.from, std::min(bad.to, image.size)});
    }
    // Sorted by start, a range can only meet the last merged one, so one pass is enough.
    std::sort(out.begin(), out.end(), [](const yarnel::byte_range &a, const yarnel::byte_range &b) {
        return a.from < b.from;
    });
    std::vector<yarnel::byte_range> merged;
    for (const yarnel::byte_range &r : out) {
        if (r.to <= r.from)
            continue;
        // Touching ranges join as well as overlapping ones: [0, 100), [50, 80) and [100, 200)
        // become [0, 200). The maximum keeps a range that lies inside the last one, as [50, 80)
        // does, from shortening it.
        if (!merged.empty() && r.from <= merged.back().to)
            merged.back().to = std::max(merged.back().to, r.to);
        else
            merged.push_back(r);
    }
    return merged;
}

void map_line(std::string &out, std::uint64_t from, std::uint64_t size, char status)
{
    // Room to spare: two 64-bit numbers take at most 16 digits each, which makes a line of 42
    // characters at the longest.
    char line[64];
    (void)std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", from, size, status);
    out += line;
}

// The picture's grid: every image's rows are this many pixels wide, at most
// this many rows, so that a map of any number of containers stays small.
constexpr std::uint64_t row_pixels = 512;
// With 512 pixels a row this gives an image at most 10240 pixels; map_svg chooses the bytes per
// pixel to fit.
constexpr std::uint64_t max_rows = 20;
constexpr int row_height = 8;
// Two pixels more than row_height, which leaves a white gap between rows.
constexpr int row_step = 10;
constexpr int margin = 10;

// The order matters: the first three run from best to worst, so that std::max picks the worst
// colour of a run, and their values index run::of and the names in band::emit.
enum class paint { complete, salvaged, unrecoverable, read, mapfile, rest };

// The letters are the classes that the style element in map_svg gives colours to; a new paint
// needs an entry in both.
const char *paint_class(paint p)
{
    switch (p) {
    case paint::complete:
        return "c";
    case paint::salvaged:
        return "s";
    case paint::unrecoverable:
        return "u";
    case paint::read:
        return "r";
    case paint::mapfile:
        return "m";
    case paint::rest:
        break;
    }
    return "n";
}

// Text for the XML: UTF-8 (bad bytes made U+FFFD), controls written out.
std::string escaped(const std::string &text)
{
    std::string out;
    // One pass over the characters, so the ampersand of an entity just written is not escaped
    // again.
    for (const char c : one_line(valid_utf8(text))) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// A shape under way: pixels [from, to) of one paint, with its title.
struct run {
    paint kind = paint::rest;
    // Pixels are numbered through the whole grid of an image, row after row: pixel 512 is the
    // first of the second row. A run may therefore cross rows, and emit cuts it up.
    std::uint64_t from = 0, to = 0;
    std::uint64_t count = 0;
    bool small = false;  // every one of it narrower than a pixel
    std::uint64_t of[3] = {0, 0, 0};  // complete, salvaged, unrecoverable
    std::uint64_t first = 0, last = 0;  // offsets of its first and last
    std::string title;                  // of a single one
};

// Draws the runs of one image: out is the picture's body, held by reference and appended to, and
// top is the y of the image's first row.
struct band {
    std::string &out;
    int top;

    void emit(const run &r, const char *noun) const
    {
        std::string title = r.count == 1 ? r.title
                                         : std::to_string(r.count) + " " + noun + " from " + hex_text(r.first) + " to " +
                                               hex_text(r.last);
        // Only containers fill the three counts; runs of unreadable ranges leave them at zero and
        // get no breakdown. Two complete and one salvaged container end in ": 2 complete, 1
        // salvaged", since a status with no container is left out.
        if (r.count != 1 && r.of[0] + r.of[1] + r.of[2] != 0) {
            static const char *const names[] = {"complete", "salvaged", "unrecoverable"};
            const char *separator = ": ";
            for (int k = 0; k < 3; ++k)
                if (r.of[k] != 0) {
                    title += separator + std::to_string(r.of[k]) + " " + names[k];
                    separator = ", ";
                }
        }
        out += "<g class=\"" + std::string(paint_class(r.kind)) + "\"><title>" + escaped(title) + "</title>";
        // One rectangle for each row the run touches, all in one group so that they share the
        // title. Pixels 500 to 1030 become 12 pixels at the end of the first row, all 512 of the
        // second and 6 at the start of the third.
        for (std::uint64_t p = r.from; p < r.to;) {
            const std::uint64_t row = p / row_pixels;
            const std::uint64_t row_end = std::min(r.to, (row + 1) * row_pixels);
            char rect[128];
            (void)std::snprintf(rect, sizeof rect, "<rect x=\"%" PRIu64 "\" y=\"%" PRIu64 "\" width=\"%" PRIu64
                                                   "\" height=\"%d\"/>",
                                margin + p % row_pixels, static_cast<std::uint64_t>(top) + row * row_step,
                                row_end - p, row_height);
            out += rect;
            p = row_end;
        }
        out += "</g>\n";
    }
};

} // namespace

std::string domain_map(const yarnel::recovered_image &image)
{
    std::string out = "# Domain mapfile of " + one_line(image.path) +
                      ", written by Yarnel-recover: its containers finished (+), the rest non-tried (?)\n"
                      "# current_pos  current_status  current_pass\n"
                      "0x00000000     +               1\n"
                      "#      pos        size  status\n";
    // The end of what is written so far. Whatever lies between it and the next span is non-tried,
    // so the lines cover the image without a hole or an overlap: one span [100, 300) in 1000 bytes
    // gives 100 bytes '?', 200 '+' and 700 '?'.
    std::uint64_t at = 0;
    for (const yarnel::byte_range &r : spans(image)) {
        if (r.from > at)
            map_line(out, at, r.from - at, '?');
        map_line(out, r.from, r.to - r.from, '+');
        at = r.to;
    }
    if (at < image.size)
        map_line(out, at, image.size - at, '?');
    return out;
}

std::string map_svg(const yarnel::recovery_report &report)
{
    // The body is built before the head of the document, because the picture's height is known
    // only once y has moved past the last image.
    std::string body;
    int y = margin + 40;
    for (const yarnel::recovered_image &image : report.images) {
        // An empty image counts as one byte here, so that it still gets a row.
        const std::uint64_t size = std::max<std::uint64_t>(image.size, 1);
        // Rounded up, so that the rows never exceed max_rows. An image of 1 GiB gives 104858 bytes
        // a pixel, 53687296 a row and 20 rows; one of 1000 bytes gives 1 byte a pixel and 2 rows.
        std::uint64_t per_pixel = (size + row_pixels * max_rows - 1) / (row_pixels * max_rows);
        if (per_pixel == 0)
            per_pixel = 1;
        const std::uint64_t row_bytes = per_pixel * row_pixels;
        const std::uint64_t rows = (size + row_bytes - 1) / row_bytes;
        body += "<text x=\"" + std::to_string(margin) + "\" y=\"" + std::to_string(y + 12) + "\">" +
                escaped(image.path) + ": " + size_text(image.size) + " (" + std::to_string(image.size) +
                " bytes), " + size_text(row_bytes) + " a row</text>\n";
        y += 20;
        band b{body, y};
        // The rest: each row, the last as long as the image.
        for (std::uint64_t r = 0; r < rows; ++r) {
            // The last row holds only what is left: of 1000 bytes at 1 a pixel, the second row is
            // 488 pixels wide. An empty image has 0 bytes here and is drawn one pixel wide.
            const std::uint64_t bytes = std::min(row_bytes, image.size - std::min(image.size, r * row_bytes));
            const std::uint64_t width = std::max<std::uint64_t>(1, (bytes + per_pixel - 1) / per_pixel);
            body += "<rect class=\"n\" x=\"" + std::to_string(margin) + "\" y=\"" +
                    std::to_string(static_cast<std::uint64_t>(y) + r * row_step) + "\" width=\"" +
                    std::to_string(width) + "\" height=\"" + std::to_string(row_height) + "\"/>\n";
        }
        // The pixels that a byte range touches: the start rounded down, the end up, and never
        // fewer than one. At 100 bytes a pixel, bytes 250 to 320 give pixels [2, 4).
        const auto pixels = [per_pixel](std::uint64_t from, std::uint64_t to) {
            const std::uint64_t p0 = from / per_pixel;
            return std::pair<std::uint64_t, std::uint64_t>{p0, std::max(p0 + 1, (to + per_pixel - 1) / per_pixel)};
        };
        run current;
        // Draws the run under way, if there is one, and starts afresh. The noun is used only in
        // the title of a run of several.
        const auto flush = [&](const char *noun) {
            if (current.count != 0)
                b.emit(current, noun);
            current = run();
        };
        for (const yarnel::recovered_container &c : image.containers) {
            const paint kind = c.status == yarnel::recovery_status::complete   ? paint::complete
                               : c.status == yarnel::recovery_status::salvaged ? paint::salvaged
                                                                               : paint::unrecoverable;
            // A container of length 0 is taken as one byte, so it still shows.
            const std::uint64_t length = std::max<std::uint64_t>(c.length, 1);
            const auto [p0, p1] = pixels(c.offset, c.offset + length);
            const bool small = length < per_pixel;
            // Neighbours narrower than a pixel are one run: of one status
            // while they touch, of any where they share a pixel, drawn in
            // the worst colour among them.
            const bool joins = current.count != 0 && current.small && small &&
                               (p0 < current.to || (p0 == current.to && kind == current.kind));
            // At 100 bytes a pixel, containers at 0 to 50 and 60 to 90 share pixel 0 and join
            // whatever their status. One at 120 to 150 starts at pixel 1, where that run ends, and
            // joins only if its status is the run's colour so far.
            if (current.count != 0 && !joins)
                flush("containers");
            if (current.count == 0) {
                current.kind = kind;
                current.from = p0;
                current.first = c.offset;
                current.small = small;
                current.title = hex_text(c.offset) + " " + yarnel::recovery_status_name(c.status) + ": " +
                                plural_text(c.streams, "stream") + ", " + plural_text(c.frames, "frame") +
                                (c.folder.empty() ? std::string() : ", " + c.folder);
            }
            current.kind = std::max(current.kind, kind);
            current.to = std::max(current.to, p1);
            current.last = c.offset;
            ++current.of[static_cast<int>(kind)];
            ++current.count;
        }
        // The last run of containers must go out before current is used for the ranges, or the two
        // would mix. Drawn later, the ranges lie on top of the containers in the picture.
        flush("containers");
        for (const auto &[bad, given] : unreadable_pieces(image)) {
            const auto [p0, p1] = pixels(bad.from, bad.to);
            const paint kind = given ? paint::mapfile : paint::read;
            // Ranges join only when they share a pixel and have the same source; unlike
            // containers, wide ones join too, and ones that merely touch stay apart.
            if (current.count != 0 && (p0 >= current.to || kind != current.kind))
                flush("unreadable ranges");
            if (current.count == 0) {
                current.kind = kind;
                current.from = p0;
                current.first = bad.from;
                current.title = "unreadable " + hex_text(bad.from) + " to " + hex_text(bad.to) + " (" +
                                size_text(bad.to - bad.from) + (given ? ", from the mapfile)" : ")");
            }
            current.to = std::max(current.to, p1);
            current.last = bad.from;
            ++current.count;
        }
        flush("unreadable ranges");
        y += static_cast<int>(rows) * row_step + 20;
    }
    const int width = static_cast<int>(row_pixels) + 2 * margin;
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(width) + "\" height=\"" + std::to_string(y) + "\" viewBox=\"0 0 " +
                      std::to_string(width) + " " + std::to_string(y) +
                      "\">\n"
                      "<style>text{font:12px sans-serif}.c{fill:#2e7d32}.s{fill:#f9a825}.u{fill:#c62828}"
                      ".r{fill:#000000}.m{fill:#6a1b9a}.n{fill:#d8d8d8}</style>\n"
                      "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    // The legend.
    static const std::pair<paint, const char *> legend[] = {
        {paint::complete, "complete"},   {paint::salvaged, "salvaged"},
        {paint::unrecoverable, "unrecoverable"}, {paint::read, "unreadable (read)"},
        {paint::mapfile, "unreadable (mapfile)"}, {paint::rest, "the rest"},
    };
    int x = margin;
    for (const auto &[kind, label] : legend) {
        out += "<rect class=\"" + std::string(paint_class(kind)) + "\" x=\"" + std::to_string(x) + "\" y=\"" +
               std::to_string(margin) + "\" width=\"12\" height=\"12\"/><text x=\"" + std::to_string(x + 16) +
               "\" y=\"" + std::to_string(margin + 11) + "\">" + label + "</text>\n";
        x += 16 + 6 * static_cast<int>(std::string(label).size()) + 14;
    }
    return out + body + "</svg>\n";
}

bool write_maps(const std::string &prefix, const yarnel::recovery_report &report, std::string &failed)
{
    // Stops at the first file that fails; the maps written before it stay.
    for (const yarnel::recovered_image &image : report.images) {
        const std::string name =
            report.images.size() == 1 ? prefix + "domain.map" : prefix + image.name + ".domain.map";
        if (!write_file(name, domain_map(image))) {
            failed = name;
            return false;
        }
    }
    // One picture holds all images, so its name does not depend on their number.
    if (!write_file(prefix + "map.svg", map_svg(report))) {
        failed = prefix + "map.svg";
        return false;
    }
    return true;
}

bool write_read_maps(const std::string &prefix, const yarnel::recovery &r, std::string &failed)
{
    const yarnel::recovery_report &report = r.report();
    // By index, because read_map takes the image's place in the report.
    for (std::size_t i = 0; i < report.images.size(); ++i) {
        const std::string name =
            report.images.size() == 1 ? prefix + "read.map" : prefix + report.images[i].name + ".read.map";
        if (!write_file(name, yarnel::mapfile_text(r.read_map(i)))) {
            failed = name;
            return false;
        }
    }
    return true;
}

} // namespace cli

// Yarnel-recover's reports: lines, the summary and the JSON document.
#include "cli/recover_report.h"

#include "cli/errors.h"
#include "cli/files.h"
#include "cli/json.h"
#include "cli/reports.h"
#include "cli/words.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace cli {

namespace {

// Sums over all images, made by count() for both the summary and the JSON, so that the two agree.
struct totals {
    std::uint64_t containers = 0, complete = 0, salvaged = 0, unrecoverable = 0, lost = 0;
    std::uint64_t ranges = 0, unreadable = 0, files = 0, bytes = 0;
};

std::string ranges_json(const std::vector<yarnel::byte_range> &ranges)
{
    std::string text = "[";
    for (const yarnel::byte_range &b : ranges) {
        // Longer than the opening bracket means an element is already there. An empty list comes
        // out as [].
        if (text.size() > 1)
            text += ',';
        text += "{\"from\":" + std::to_string(b.from) + ",\"to\":" + std::to_string(b.to) + '}';
    }
    return text + ']';
}

totals count(const yarnel::recovery_report &report)
{
    totals t;
    for (const yarnel::recovered_image &image : report.images) {
        // Pieces are counted, not the image's own ranges: an unreadable range of 100 bytes with a
        // mapfile range in its middle adds 3 to the ranges but still 100 to the bytes.
        for (const auto &[r, from_mapfile] : unreadable_pieces(image)) {
            ++t.ranges;
            t.unreadable += r.to - r.from;
        }
        for (const yarnel::recovered_container &c : image.containers) {
            ++t.containers;
            // Each comparison adds 1 or 0.
            t.complete += c.status == yarnel::recovery_status::complete;
            t.salvaged += c.status == yarnel::recovery_status::salvaged;
            t.unrecoverable += c.status == yarnel::recovery_status::unrecoverable;
            // What a salvage that kept nothing guesses of noise is no loss.
            if (c.status == yarnel::recovery_status::salvaged)
                t.lost += c.frames_lost;
            for (const yarnel::recovered_file &f : c.files) {
                ++t.files;
                t.bytes += f.bytes;
            }
        }
    }
    return t;
}

} // namespace

std::vector<std::pair<yarnel::byte_range, bool>> unreadable_pieces(const yarnel::recovered_image &image)
{
    std::vector<std::pair<yarnel::byte_range, bool>> out;
    // Drops empty pieces, so the loop below need not check whether a mapfile range starts or ends
    // exactly where the unreadable one does.
    const auto add = [&out](std::uint64_t from, std::uint64_t to, bool given) {
        if (from < to)
            out.push_back({{from, to}, given});
    };
    // Both lists are in order, and each mapfile range lies inside one
    // unreadable range.
    auto given = image.from_mapfile.begin();
    // Cuts each unreadable range where mapfile ranges begin and end; the flag is true for pieces
    // the mapfile gave. [0, 100) with [20, 40) and [60, 70) from the mapfile gives 0-20 false,
    // 20-40 true, 40-60 false, 60-70 true and 70-100 false. The iterator is not reset between
    // ranges, which is why both lists must be in order.
    for (const yarnel::byte_range &bad : image.unreadable) {
        std::uint64_t at = bad.from;
        for (; given != image.from_mapfile.end() && given->from < bad.to; ++given) {
            const std::uint64_t from = std::max(given->from, at), to = std::min(given->to, bad.to);
            add(at, from, false);
            add(from, to, true);
            at = std::max(at, to);
            // Leaves the loop without moving on, so that a mapfile range reaching past this
            // unreadable range is looked at again for the next one.
            if (given->to > bad.to)
                break;
        }
        // What is left after the last mapfile range, or the whole range if there was none.
        add(at, bad.to, false);
    }
    return out;
}

std::string size_text(std::uint64_t bytes)
{
    if (bytes < 1024)
        return plural_text(bytes, "byte");
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // The second condition keeps the index inside units. 3000000 bytes become 2929.7, then 2.86
    // with unit at MiB.
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    // One decimal below 10, none from there on: 1536 bytes are "1.5 KiB", 20480 are "20 KiB".
    char text[32];
    (void)std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

std::string recovered_line(const yarnel::recovered_image &image, const yarnel::recovered_container &c,
                           const std::string &directory)
{
    // The line is put together in a fixed order: image and offset, relation to other containers,
    // outcome, whether it was cut short, and the folder. Parts that do not apply are left out.
    std::string line = one_line(image.path) + ": " + hex_text(c.offset);
    if (c.inside)
        line += " (inside " + hex_text(*c.inside) + ")";
    if (c.overlaps)
        line += " (overlaps " + hex_text(*c.overlaps) + ")";
    const yarnel::fault &x = c.broken;
    if (c.status == yarnel::recovery_status::complete) {
        line += " complete: " + plural_text(c.streams, "stream") + ", " + plural_text(c.frames, "frame") + ", " +
                plural_text(c.length, "byte");
    } else {
        // A negative frame number stands for a fault in the header, before any frame.
        if (x.frame >= 0)
            line += " broken at frame " + std::to_string(x.frame) + " (" + hex_text(x.position) +
                    "): " + scan_fault_text(x);
        else
            line += " broken at the header (" + hex_text(x.position) + "): " + scan_fault_text(x);
        if (c.status == yarnel::recovery_status::salvaged)
            line += "; salvaged: " + plural_text(c.streams, "stream") + ", " + plural_text(c.frames, "frame") + " (" +
                    std::to_string(c.frames_lost) + " lost), " + plural_text(c.length, "byte");
        else
            line += "; unrecoverable";
    }
    if (c.interrupted)
        line += " (cut short)";
    // No folder name means no arrow. The separator is added only when the directory is given and
    // does not already end in one: "out" and "out/" both give "out/" before the folder, and an
    // empty directory gives the folder alone.
    if (!c.folder.empty()) {
        std::string folder = directory;
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
        line += " -> " + one_line(folder + c.folder);
    }
    return line;
}

std::string recovery_summary(const yarnel::recovery_report &report)
{
    // Counted anew from the report at each call, so the text fits the report as it is at that
    // moment.
    const totals t = count(report);
    return plural_text(report.images.size(), "image") + ", " + plural_text(t.containers, "container") + ": " +
           std::to_string(t.complete) + " complete, " + std::to_string(t.salvaged) + " salvaged (" +
           plural_text(t.lost, "frame") + " lost), " + std::to_string(t.unrecoverable) + " unrecoverable; " +
           plural_text(t.ranges, "unreadable range") + " (" + size_text(t.unreadable) + "); " +
           plural_text(t.files, "stream file") + ", " + size_text(t.bytes);
}

std::string recovery_json(const yarnel::recovery_report &report, const std::string &stopped)
{
    std::string out = "{\"images\":[";
    // The arrays further in tell by their length whether a comma is due; out already holds more
    // than a bracket, so the images need a flag.
    bool first_image = true;
    for (const yarnel::recovered_image &image : report.images) {
        std::string one = "{";
        // Values are handed to json_member as finished JSON: strings go through json_string first,
        // numbers are plain digits, and arrays and objects are built as text before they are
        // added.
        json_member(one, "path", json_string(image.path));
        json_member(one, "size", std::to_string(image.size));
        std::string ranges = "[";
        // The same pieces that count() adds up, so the entries here match unreadable_ranges and
        // unreadable_bytes in the totals.
        for (const auto &[r, from_mapfile] : unreadable_pieces(image)) {
            if (ranges.size() > 1)
                ranges += ',';
            ranges += "{\"from\":" + std::to_string(r.from) + ",\"to\":" + std::to_string(r.to) +
                      ",\"source\":\"" + (from_mapfile ? "mapfile" : "read") + "\"}";
        }
        json_member(one, "unreadable", ranges + "]");
        json_member(one, "error", image.error.empty() ? "null" : json_string(image.error));
        std::string containers = "[";
        for (const yarnel::recovered_container &c : image.containers) {
            if (containers.size() > 1)
                containers += ',';
            std::string co = "{";
            json_member(co, "offset", std::to_string(c.offset));
            json_member(co, "status", json_string(yarnel::recovery_status_name(c.status)));
            // A count of 0 streams is written as null, unlike the frames, where 0 stays 0.
            json_member(co, "streams", number_or_null(c.streams != 0, c.streams));
            json_member(co, "frames", std::to_string(c.frames));
            json_member(co, "frames_lost", std::to_string(c.frames_lost));
            json_member(co, "length", std::to_string(c.length));
            // The flag decides on null; the 0 of value_or is never written for a missing value, so
            // an offset of 0 stays distinct from none.
            json_member(co, "inside", number_or_null(c.inside.has_value(), c.inside.value_or(0)));
            json_member(co, "overlaps", number_or_null(c.overlaps.has_value(), c.overlaps.value_or(0)));
            // Only a complete container has null here; the fault of a salvaged one is reported
            // along with what was kept.
            json_member(co, "fault", c.status == yarnel::recovery_status::complete
                                         ? "null"
                                         : json_string(scan_fault_text(c.broken)));
            std::string gaps = "[";
            for (const yarnel::salvage_gap &g : c.gaps) {
                if (gaps.size() > 1)
                    gaps += ',';
                std::string ga = "{";
                json_member(ga, "after_frame", number_or_null(g.after_frame.has_value(), g.after_frame.value_or(0)));
                json_member(ga, "from", std::to_string(g.from));
                json_member(ga, "to", std::to_string(g.to));
                json_member(ga, "fault", json_string(g.fault));
                json_member(ga, "frames_lost", std::to_string(g.lost));
                json_member(ga, "unreadable", ranges_json(g.unreadable));
                json_member(ga, "untried", ranges_json(g.untried));
                json_member(ga, "mapfile", ranges_json(g.mapfile));
                gaps += ga + "}";
            }
            json_member(co, "gaps", gaps + "]");
            json_member(co, "folder", c.folder.empty() ? "null" : json_string(c.folder));
            std::string files = "[";
            for (const yarnel::recovered_file &f : c.files) {
                if (files.size() > 1)
                    files += ',';
                // Kind and mime are optional, and written as null when the file has none.
                files += "{\"name\":" + json_string(f.name) + ",\"bytes\":" + std::to_string(f.bytes) +
                         ",\"kind\":" + (f.kind ? json_string(*f.kind) : std::string("null")) +
                         ",\"mime\":" + (f.mime ? json_string(*f.mime) : std::string("null")) + "}";
            }
            json_member(co, "files", files + "]");
            json_member(co, "interrupted", c.interrupted ? "true" : "false");
            containers += co + "}";
        }
        json_member(one, "containers", containers + "]");
        if (!first_image)
            out += ',';
        first_image = false;
        out += one + "}";
    }
    out += "]";
    // Taken from the whole report, with the same rules as the summary line: frames_lost here
    // leaves out unrecoverable containers, though each container above lists its own number.
    const totals t = count(report);
    std::string sums = "{";
    json_member(sums, "images", std::to_string(report.images.size()));
    json_member(sums, "containers", std::to_string(t.containers));
    json_member(sums, "complete", std::to_string(t.complete));
    json_member(sums, "salvaged", std::to_string(t.salvaged));
    json_member(sums, "unrecoverable", std::to_string(t.unrecoverable));
    json_member(sums, "frames_lost", std::to_string(t.lost));
    json_member(sums, "unreadable_ranges", std::to_string(t.ranges));
    json_member(sums, "unreadable_bytes", std::to_string(t.unreadable));
    json_member(sums, "stream_files", std::to_string(t.files));
    json_member(sums, "bytes", std::to_string(t.bytes));
    json_member(out, "totals", sums + "}");
    // An empty text stands for a run that was not stopped and becomes null.
    json_member(out, "stopped", stopped.empty() ? "null" : json_string(stopped));
    return out + "}\n";
}

// Room taken for report.json before anything else is written, so that it
// can still be written on a disk the stream files have filled.
constexpr std::size_t report_room = 64 << 10;

// Where the room for the report at path is taken: a hidden name beside it.
std::string room_of(const std::string &path)
{
    const std::size_t cut = path.find_last_of(
#ifdef _WIN32
        "/\\"
#else
        "/"
#endif
    );
    // Without a separator the name starts at 0. "out/report.json" gives "out/.report.json.tmp" and
    // "report.json" gives ".report.json.tmp"; being in the same directory, the file can later be
    // renamed into place.
    const std::size_t base = cut == std::string::npos ? 0 : cut + 1;
    return path.substr(0, base) + "." + path.substr(base) + ".tmp";
}

// Takes report_room bytes for report.json. False with errno.
bool reserve_report(const std::string &path)
{
    const std::string room_file = room_of(path);
    std::FILE *f = open_file(room_file.c_str(), "wb");
    if (f == nullptr)
        return false;
    // Spaces are really written rather than skipped with a seek, which could leave a hole that
    // takes no room on the disk.
    const std::string room(report_room, ' ');
    const bool written = std::fwrite(room.data(), 1, room.size(), f) == room.size();
    // Saved at once, since fclose may change errno.
    int error = errno;
    const bool closed = std::fclose(f) == 0;
    // Buffered bytes may reach the disk only at the close, so a full disk can show here first.
    // After a failed write the earlier error is kept instead.
    if (written && !closed)
        error = errno;
    // The file stays behind on purpose: write_report opens it again under the same name.
    if (written && closed)
        return true;
    (void)std::remove(room_file.c_str());
    // Set again because remove may have changed it.
    errno = error;
    return false;
}

// Writes text to a new file at path. False with errno.
bool write_file(const std::string &path, const std::string &text)
{
    std::FILE *f = open_file(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Kept for a failed write, whose cause fclose could overwrite. If only the close fails, errno
    // is the one fclose set.
    const int error = errno;
    const bool closed = std::fclose(f) == 0;
    if (!written)
        errno = error;
    return written && closed;
}

// Writes text over the room taken, then cuts the file to its length. False
// with errno.
bool write_report(const std::string &path, const std::string &text)
{
    const std::string room_file = room_of(path);
    // "r+b" neither empties nor creates the file: the room stays taken while the text goes over
    // it, and the call fails if reserve_report has not run before.
    std::FILE *f = open_file(room_file.c_str(), "r+b");
    if (f == nullptr)
        return false;
    // Flushed here because the cut below works on the descriptor, past the stream's buffer, and so
    // that a write error is noticed before it.
    bool done = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
    int error = errno;
    // A text of 5000 bytes is followed by 60536 spaces of the room, which are cut off. One of
    // 65536 bytes or more covers them all and makes the file grow as needed, so there is nothing
    // to cut.
    if (done && text.size() < report_room) {
#ifdef _WIN32
        done = _chsize_s(_fileno(f), static_cast<__int64>(text.size())) == 0;
#else
        done = ftruncate(fileno(f), static_cast<off_t>(text.size())) == 0;
#endif
        error = errno;
    }
    const bool closed = std::fclose(f) == 0;
    if (done && !closed)
        error = errno;
    done = done && closed;
    // Renamed only after the write, the cut and the close have all succeeded, so a half-written
    // report never appears at path.
    if (done && std::rename(room_file.c_str(), path.c_str()) != 0) {
        error = errno;
        done = false;
    }
    // Covers a failed rename too: after any failure past the opening, the room is given back.
    if (!done)
        (void)std::remove(room_file.c_str());
    errno = error;
    return done;
}

} // namespace cli

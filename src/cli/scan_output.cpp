// Yarnel-scan's standard output: whole lines, in order with the carves
// they wait for.
#include "cli/scan_output.h"
#include "cli/errors.h"
#include "cli/json.h"
#include "cli/reports.h"
#include "cli/scan_carves.h"
#include "cli/words.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace cli {

namespace {

#ifdef PIPE_BUF
// The most that scan_line_writer joins into one write. POSIX keeps a pipe write of up to PIPE_BUF
// bytes in one piece, so that other writers to the same pipe cannot mix into it.
constexpr std::size_t piece = PIPE_BUF;
#else
// The smallest value POSIX allows for PIPE_BUF.
constexpr std::size_t piece = 512;
#endif

} // namespace

using namespace yarnel;

// A failed write is not reported here: the first error stays in s.output_error, and later ones do
// not replace it.
void write_scan_text(scan_run &s, const std::string &text)
{
    s.progress->before_output();
    // A short fwrite need not set errno. Clearing it first keeps a stale value from being taken
    // for the cause, and EIO stands in when none was set, so that output_error is nonzero after
    // any failure.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && s.output_error == 0)
        s.output_error = errno != 0 ? errno : EIO;
#ifdef _WIN32
    if (std::fflush(stdout) != 0 && s.output_error == 0)
        s.output_error = errno != 0 ? errno : EIO;
#endif
}

void end_scan_line(std::string &line)
{
#ifdef _WIN32
    // Written out by hand, which fits a stdout in binary mode; in text mode the runtime would make
    // it \r\r\n.
    line += "\r\n";
#else
    line += '\n';
#endif
}

// Writes past any held lines; put_scan_line is the way in that keeps the order.
void write_scan_line(scan_run &s, std::string line)
{
    end_scan_line(line);
    write_scan_text(s, line);
}

// Lines are never split. With a piece of 4096, 4000 bytes waiting and a line of 200, the 4000 go
// out first; a line longer than piece goes out whole by itself.
void scan_line_writer::add(std::string line)
{
    end_scan_line(line);
    if (!text_.empty() && text_.size() + line.size() > piece)
        flush();
    text_ += line;
}

// Added lines wait here, so finish_carves calls this before it reports to stderr and once more at
// its end.
void scan_line_writer::flush()
{
    if (!text_.empty())
        write_scan_text(s_, text_);
    text_.clear();
}

void put_scan_line(scan_run &s, std::string line)
{
    // Once a line is held for a carve, later ones must queue behind it or they would overtake it.
    // finish_carves writes through scan_line_writer and not through here, so the call below cannot
    // recurse.
    if (s.held.empty()) {
        write_scan_line(s, std::move(line));
        return;
    }
    held_line h;
    h.text = std::move(line);
    s.held.push_back(std::move(h));
    // Held lines take memory; enough of them is worth a commit.
    if (s.held.size() >= scan_batch_lines)
        finish_carves(s);
}

std::string candidate_line(const scan_run &s, const char *path, const candidate &r)
{
    const fault &x = r.failure;
    const std::uint64_t offset = r.offset;
    const bool inside = r.inside.has_value();
    // The 0 is only a filler; it is printed nowhere unless inside is true.
    const std::uint64_t holder_start = r.inside.value_or(0);
    if (s.o.json) {
        std::string out = "{\"file\":" + json_string(path);
        out += ",\"offset\":" + std::to_string(offset);
        out += std::string(",\"status\":") + (r.complete ? "\"complete\"" : "\"broken\"");
        out += ",\"streams\":" + number_or_null(r.streams != 0, r.streams);
        out += ",\"frames\":" + std::to_string(r.frames);
        out += ",\"length\":" + number_or_null(r.complete, r.end - offset);
        out += ",\"fault\":" + (r.complete ? std::string("null") : json_string(scan_fault_text(x)));
        // A negative frame means the fault is in the header. The cast would wrap it to a huge
        // number, but the condition is then false and null is written.
        out += ",\"fault_frame\":" +
               number_or_null(!r.complete && x.frame >= 0, static_cast<std::uint64_t>(x.frame));
        out += ",\"fault_position\":" + number_or_null(!r.complete, x.position);
        out += ",\"inside\":" + number_or_null(inside, holder_start);
        return out + "}";
    }
    std::string line = one_line(path) + ": " + hex_text(offset);
    if (inside)
        line += " (inside " + hex_text(holder_start) + ")";
    if (r.complete)
        line += " complete: " + plural_text(r.streams, "stream") + ", " + plural_text(r.frames, "frame") + ", " +
                plural_text(r.end - offset, "byte");
    else if (x.frame >= 0)
        line += " broken at frame " + std::to_string(x.frame) + " (" + hex_text(x.position) +
                "): " + scan_fault_text(x);
    else
        line += " broken at the header (" + hex_text(x.position) + "): " + scan_fault_text(x);
    return line;
}

// Cuts bad by why it was not read and returns the number of lines. For bad 0 to 100, untried 20 to
// 40 and mapfile 60 to 80 it gives five: 0-20 unreadable, 20-40 not tried, 40-60 unreadable, 60-80
// from the mapfile, 80-100 unreadable.
std::uint64_t print_unreadable_range(scan_run &s, const char *path, const byte_range &bad, const input &in)
{
    enum class kind { failed, untried, mapfile };
    std::uint64_t lines = 0;
    const auto line = [&](std::uint64_t from, std::uint64_t to, kind k) {
        // Drops empty and reversed pieces, so the loop below can pass its bounds without testing
        // them.
        if (from >= to)
            return;
        ++lines;
        if (s.o.json) {
            put_scan_line(s, "{\"file\":" + json_string(path) + ",\"status\":\"" +
                            (k == kind::untried ? "untried" : "unreadable") + "\",\"from\":" + std::to_string(from) +
                            ",\"to\":" + std::to_string(to) + (k == kind::mapfile ? ",\"source\":\"mapfile\"" : "") +
                            "}");
            return;
        }
        put_scan_line(s, one_line(path) + (k == kind::untried ? ": not tried " : ": unreadable ") + hex_text(from) +
                        " to " + hex_text(to) + " (" + plural_text(to - from, "byte") +
                        (k == kind::mapfile ? ", from the mapfile)" : ")"));
    };
    // The pieces of both lists inside bad, in order.
    std::vector<std::pair<byte_range, kind>> pieces;
    // The search needs each list sorted and without overlaps. It starts at the first range ending
    // after bad.from, and the pieces are clipped to bad.
    for (const auto &[list, k] : {std::pair{&in.untried(), kind::untried}, std::pair{&in.from_mapfile(), kind::mapfile}})
        for (auto it = std::lower_bound(list->begin(), list->end(), bad.from,
                                        [](const byte_range &r, std::uint64_t x) { return r.to <= x; });
             it != list->end() && it->from < bad.to; ++it)
            pieces.push_back({byte_range{std::max(it->from, bad.from), std::min(it->to, bad.to)}, k});
    std::sort(pieces.begin(), pieces.end(), [](const auto &x, const auto &y) { return x.first.from < y.first.from; });
    std::uint64_t at = bad.from;
    for (const auto &[r, k] : pieces) {
        line(at, r.from, kind::failed);
        // Where pieces overlap, the earlier one keeps the shared bytes: after 10-50, a piece 30-70
        // prints as 50-70, and one of 20-30 not at all.
        line(std::max(r.from, at), r.to, k);
        at = std::max(at, r.to);
    }
    line(at, bad.to, kind::failed);
    return lines;
}

} // namespace cli

// Yarnel-salvage's report on stdout, text or JSON, and the end of a run
// that cannot go on.
#include "cli/salvage_report.h"
#include "cli/json.h"
#include "cli/progress.h"
#include "cli/signals.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cli {

using namespace yarnel;

// Writes the gap out at once, so nothing of it has to be kept. In JSON it becomes an element of
// the "gaps" array that begin_salvage_report leaves open, so that function has to run first; gaps
// met before then wait in r.early.
void print_salvage_gap(salvage_run &r, const salvage_gap &g)
{
    progress_before_output();
    if (!r.o.json) {
        const std::string where = g.after_frame ? "after frame " + std::to_string(*g.after_frame) : "before frame 0";
        std::string bad;
        // Appended straight after the fault's text, so each part brings its own leading space;
        // with all three lists empty the line ends at the fault.
        if (!g.unreadable.empty())
            bad.append(1, ' ').append(byte_ranges_text(g.unreadable));
        if (!g.untried.empty())
            bad.append(" (not tried: ").append(byte_ranges_text(g.untried)).append(1, ')');
        if (!g.mapfile.empty())
            bad.append(" (from the mapfile: ").append(byte_ranges_text(g.mapfile)).append(1, ')');
        // g.to is the first byte past the gap: one from 4096 to 4608 is printed as 512 bytes.
        std::printf("gap %s: %" PRIu64 " bytes from %" PRIu64 " to %" PRIu64 ": %s%s\n", where.c_str(),
                    g.to - g.from, g.from, g.to, g.fault.c_str(), bad.c_str());
        return;
    }
    std::string one = "{";
    // Values are handed to json_member as finished JSON, which is why a bare null works here and
    // text goes through json_string.
    json_member(one, "after_frame", g.after_frame ? std::to_string(*g.after_frame) : std::string("null"));
    json_member(one, "from", std::to_string(g.from));
    json_member(one, "to", std::to_string(g.to));
    json_member(one, "fault", json_string(g.fault));
    json_member(one, "frames_lost", std::to_string(g.lost));
    const auto list = [](const std::vector<byte_range> &ranges) {
        std::string text = "[";
        for (const byte_range &b : ranges) {
            // Only the opening bracket is there before the first range, so a longer text means
            // that an element precedes this one and needs a comma.
            if (text.size() > 1)
                text += ',';
            text += "{\"from\":" + std::to_string(b.from) + ",\"to\":" + std::to_string(b.to) + '}';
        }
        return text + ']';
    };
    json_member(one, "unreadable", list(g.unreadable));
    json_member(one, "untried", list(g.untried));
    json_member(one, "mapfile", list(g.mapfile));
    // The comma goes before a gap, not after it, because a gap is printed before it is known
    // whether another follows. json_gap_out remembers across calls that the array has an element.
    std::printf("%s%s}", r.json_gap_out ? "," : "", one.c_str());
    r.json_gap_out = true;
}

// Only of use with a nonzero hint, which begin_salvage_report tests before it calls this.
std::string stream_count_hint_line(const salvage_run &r)
{
    return "the frames fit " + std::to_string(r.found.hint) + " streams: try --streams " + std::to_string(r.found.hint);
}

// What comes between the listing and the gaps, then the gaps met so far.
void begin_salvage_report(salvage_run &r)
{
    if (r.o.json) {
        std::string out = "{";
        json_member(out, "file", json_string(r.o.path));
        json_member(out, "container_start", std::to_string(r.start));
        json_member(out, "header_fault", r.found.header_fault.empty() ? "null" : json_string(r.found.header_fault));
        json_member(out, "stream_count", std::to_string(r.found.stream_count));
        json_member(out, "stream_count_from", json_string(count_source_name(r.found.source)));
        json_member(out, "stream_count_note", r.found.count_note.empty() ? "null" : json_string(r.found.count_note));
        json_member(out, "stream_count_hint", number_or_null(r.found.hint != 0, r.found.hint));
        // The array stays open here: print_salvage_gap fills it and end_salvage_report starts with
        // its closing bracket. Any other member written in between would land inside the array.
        json_member(out, "gaps", "[");
        std::fputs(out.c_str(), stdout);
    } else {
        if (!r.found.header_fault.empty())
            std::printf("header fault: %s\n", r.found.header_fault.c_str());
        if (!r.found.count_note.empty())
            std::printf("%s\n", r.found.count_note.c_str());
        if (r.found.hint != 0)
            std::printf("%s\n", stream_count_hint_line(r).c_str());
    }
    // From here on a JSON document is open on stdout. fail_salvage_run reads this flag to know
    // whether there is one to close.
    r.begun = true;
    for (const salvage_gap &g : r.early)
        print_salvage_gap(r, g);
    r.early.clear();
}

// Ends what begin_salvage_report started. stopped shows up in the JSON only; in text mode the
// reason reaches the user through the report fail_salvage_run writes to stderr.
void end_salvage_report(salvage_run &r, const std::string &stopped)
{
    if (!r.o.json) {
        if (r.trailing != 0)
            std::printf("%" PRIu64 " bytes after the last frame\n", r.trailing);
        // bounded_at means something only when a bound is set; the JSON branch gives null for it
        // under the same test.
        if (r.bound != salvage_bound::none)
            std::printf("stopped at 0x%" PRIx64 ": %s\n", r.bounded_at, salvage_bound_text(r.bound));
        std::printf("frames salvaged: %" PRIu64 "\n", r.files.frames());
        std::printf("frames lost: %" PRIu64 "\n", r.lost);
        std::printf("gaps: %" PRIu64 "\n", r.gaps);
        std::printf("bytes skipped: %" PRIu64 "\n", r.skipped);
        return;
    }
    // Closes the "gaps" array left open on stdout; the object itself is closed by the brace in the
    // last printf.
    std::string out = "]";
    std::string streams = "[";
    for (unsigned i = 0; i < r.files.count(); ++i) {
        std::string one = "{";
        json_member(one, "name", json_string(r.files.name(i)));
        json_member(one, "bytes_written", std::to_string(r.files.bytes(i)));
        if (streams.size() > 1)
            streams += ',';
        streams += one + '}';
    }
    json_member(out, "streams", streams + ']');
    json_member(out, "frames_salvaged", std::to_string(r.files.frames()));
    json_member(out, "frames_lost", std::to_string(r.lost));
    json_member(out, "bytes_skipped", std::to_string(r.skipped));
    json_member(out, "bytes_after_last_frame", std::to_string(r.trailing));
    json_member(out, "stopped_at", number_or_null(r.bound != salvage_bound::none, r.bounded_at));
    json_member(out, "stopped_by",
                     r.bound == salvage_bound::next_container ? "\"next container\""
                     : r.bound == salvage_bound::end          ? "\"end\""
                                                              : "null");
    json_member(out, "stopped", stopped.empty() ? "null" : json_string(stopped));
    std::printf("%s}\n", out.c_str());
}

// Ends a run that cannot go on: every stream file is cut back to a frame
// boundary that all of them hold whole, the summary so far goes to stdout,
// and one report to stderr; status 1.
[[noreturn]] void fail_salvage_run(salvage_run &r, location where, report_shape kind, std::string message)
{
    // cut_back returns the names of the files it could not cut. They join the message before the
    // summary is written, so that the JSON's "stopped" and the report on stderr say the same.
    for (const std::string &name : r.files.cut_back())
        message += "; " + name + " could not be cut back to a frame boundary";
    erase_progress();
    // Before begin_salvage_report has run, a summary would close an array and an object that were
    // never opened.
    if (r.begun)
        end_salvage_report(r, message);
    (void)std::fflush(stdout);
    // A call's message follows the last colon directly, a check's after a space:
    // "f.cpp:12:run:fread: ..." against "f.cpp:12:run: ...". Standard output was flushed just
    // above, so the summary comes out ahead of this line.
    std::fprintf(stderr, kind == report_shape::call ? "%s:%d:%s:%s\n" : "%s:%d:%s: %s\n", where.file, where.line,
                 where.function, message.c_str());
    // std::exit does not unwind the stack, so destructors of the callers' local objects do not
    // run; whatever the stream files still need must be done above.
    std::exit(1);
}

// A failed read or positioning of the input, in the shape of Yarnel's call
// and stream reports, the call named once.
[[noreturn]] void fail_salvage_input(salvage_run &r, location where, const fault &f)
{
    // A truncated input is worded by the fault itself. For every other cause f.code is read as an
    // errno value, under fseek for a seek and under fread for the rest.
    if (f.cause == fault_kind::truncated)
        fail_salvage_run(r, where, report_shape::call, f.message());
    const char *what = f.cause == fault_kind::seek ? "fseek: " : "fread: ";
    fail_salvage_run(r, where, report_shape::call, what + std::string(std::strerror(f.code)));
}

// Asks stop_signal() for the name, so it belongs after a stop signal has come. With SIGINT and
// position 4096 it gives "interrupted by SIGINT at byte 4096".
std::string interrupted_text(std::uint64_t position)
{
    return std::string("interrupted by ") + signal_name(stop_signal()) + " at byte " +
           std::to_string(position);
}

// What the stream files met, reported from where.
[[noreturn]] void fail_salvage_files(salvage_run &r, location where)
{
    // The failed step picks the report's shape. A read failure is the input's, not the files', and
    // is worded as such; a stop is no failed call, so it takes the check shape. None of the
    // functions called here returns, so each if ends the matter without an else.
    const write_failure &f = r.files.failure();
    if (f.step == write_step::read)
        fail_salvage_input(r, where, f.input);
    if (f.step == write_step::stop)
        fail_salvage_run(r, where, report_shape::check, interrupted_text(f.position));
    fail_salvage_run(r, where, report_shape::call, f.message());
}

} // namespace cli

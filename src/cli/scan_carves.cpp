// Yarnel-scan's carves: each complete container written to DIR by the
// library's carves, in batches, its line held until the batch is in place.
#include "cli/scan_carves.h"
#include "cli/json.h"
#include "cli/reports.h"
#include "cli/scan_output.h"
#include "cli/staging.h"
#include "cli/words.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

// These reports have named Yarnel-scan.cpp, where the code was: scripts and
// the tests match them.
#define SCAN_HERE (::yarnel::location{"Yarnel-scan.cpp", __LINE__, __func__})

namespace cli {

using namespace yarnel;

namespace {

yarnel::file_identity identity_in(const file_facts &f)
{
    return {f.volume, f.index};
}

} // namespace

void start_carves(scan_run &s)
{
    s.carves = std::make_unique<yarnel::carves>(s.o.carve);
    s.carves->watch(&carve_cleanup());
    for (const file_facts &f : s.scanned)
        if (f.exists)
            s.carves->keep(identity_in(f));
}

void carves_read_from(scan_run &s, const file_facts &source)
{
    if (!s.carves)
        return;
    s.carves->forget_reads();
    if (source.exists)
        s.carves->keep(identity_in(source));
}

bool carves_pending(const scan_run &s)
{
    return s.carves && s.carves->pending() != 0;
}

// Commits the pending carves, then writes the lines held behind them, each
// complete candidate's with its carve or the report of why there is none.
void finish_carves(scan_run &s)
{
    if (carves_pending(s))
        s.carves->commit();
    std::vector<held_line> held = std::move(s.held);
    s.held.clear();
    scan_line_writer lines(s);
    for (const held_line &h : held) {
        if (!h.carve) {
            lines.add(h.text);
            continue;
        }
        yarnel::location where = h.where;
        std::string report = h.report;
        if (h.error != 0)
            report += std::string(": ") + std::strerror(h.error);
        if (report.empty() && !s.carves->in_place(h.output)) {
            where = SCAN_HERE;
            report = "carve " + h.target + " of " + h.path + " at " + hex_text(h.offset) +
                     " failed: " + s.carves->failure(h.output).message();
        }
        if (s.o.json) {
            std::string line = h.text.substr(0, h.text.size() - 1);
            line += ",\"carve\":" + (report.empty() ? json_string(h.target) : std::string("null"));
            if (!report.empty())
                line += ",\"carve_error\":" + json_string(report);
            lines.add(line + "}");
        } else {
            lines.add(h.text);
            if (report.empty())
                lines.add(one_line(h.path) + ": " + hex_text(h.offset) + " carved to " + one_line(h.target));
        }
        if (report.empty())
            ++s.carved;
        if (h.error != 0 || !report.empty())
            lines.flush();
        if (h.error != 0) {
            report_call(where, h.report, h.error);
            s.reported = true;
        } else if (!report.empty()) {
            report_check(where, report);
            s.reported = true;
        }
    }
    lines.flush();
    if (s.carves && s.carves->directory_failure()) {
        // The carves are in place; a crash may take their names.
        report_check(SCAN_HERE, s.carves->directory_failure().message() + " (after renaming the carves into it)");
        s.reported = true;
    }
    if (s.carves)
        s.carves->clear();
}

bool commit_before(scan_run &s, const char *path, const file_facts &file, std::uint64_t size)
{
    return s.carves && s.carves->commit_before(path, file.exists, identity_in(file), size);
}

bool carve(scan_run &s, const char *path, const file_facts &source, input &in, std::uint64_t offset,
           std::uint64_t end, const std::string &line)
{
    yarnel::carves &out = *s.carves;
    const bool first = out.pending() == 0;
    const carve_start c = out.begin(path, identity_in(source), offset);
    held_line h;
    h.text = line;
    h.carve = true;
    h.path = path;
    h.offset = offset;
    h.target = c.target;
    h.source = identity_of(source);
    if (c.refusal) {
        h.where = SCAN_HERE;
        h.report = c.refusal.message();
        s.held.push_back(std::move(h));
        // Nothing pending to wait for: told at once.
        if (first)
            finish_carves(s);
        return true;
    }
    if (first)
        s.batch_began = std::chrono::steady_clock::now();
    h.output = c.carve;
    s.held.push_back(std::move(h));
    const bool staged = !out.failure(c.carve);
    // The search's block holds a small container whole, as its walk read it.
    const std::uint64_t size = end - offset;
    if (const std::uint8_t *held =
            staged && size <= carve_piece ? s.scanner.held(offset, static_cast<std::size_t>(size)) : nullptr;
        held != nullptr) {
        if (out.write(c.carve, held, static_cast<std::size_t>(size)))
            (void)out.end(c.carve);
    } else if (staged && !out.copy(c.carve, in, offset, end) && out.failure(c.carve).kind == error_kind::read) {
        // Its walk read every byte, but a failing disk may fail a second time.
        const error &read = out.read_failure();
        held_line &failed = s.held.back();
        failed.where = SCAN_HERE;
        failed.report = "fread " + std::string(path);
        if (read.what == "unexpected EOF")
            failed.report += ": unexpected EOF";
        else
            failed.error = read.code;
        return false;
    } else if (!out.failure(c.carve)) {
        (void)out.end(c.carve);
    }
    if (out.pending() >= scan_batch_carves || out.bytes() >= scan_batch_bytes)
        finish_carves(s);
    return true;
}

} // namespace cli

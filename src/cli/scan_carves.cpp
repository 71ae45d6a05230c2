// Yarnel-scan's carves: each complete container written to DIR under a
// temporary name, in batches renamed into place together.
#include "cli/scan_carves.h"
#include "cli/json.h"
#include "cli/reports.h"
#include "cli/scan_output.h"
#include "cli/words.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

// These reports have named Yarnel-scan.cpp, where the code was: scripts and
// the tests match them.
#define SCAN_HERE (::yarnel::location{"Yarnel-scan.cpp", __LINE__, __func__})

namespace cli {

namespace {

// Carved bytes go through this: read from the input once for the carves
// that lie in it.
alignas(4096) std::uint8_t copy_buffer[256 << 10];
struct {
    const yarnel::input *in = nullptr;
    std::uint64_t from = 0;
    std::size_t length = 0;
} copied;

} // namespace

using namespace yarnel;

// The part of path after its last separator.
std::string base_name(const char *path)
{
    const std::string p = path;
#ifdef _WIN32
    const std::size_t cut = p.find_last_of("/\\:");
#else
    const std::size_t cut = p.rfind('/');
#endif
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

// The base name as the file system tells names apart: on Windows letters
// A to Z are one with a to z.
std::string name_key(std::string name)
{
#ifdef _WIN32
    for (char &c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
#endif
    return name;
}

// Commits the pending carves, then writes the lines held behind them, each
// complete candidate's with its carve or the report of why there is none.
void finish_carves(scan_run &s)
{
    if (!s.batch.outputs.empty())
        commit_batch(s.batch);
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
        if (report.empty()) {
            const batch_output &out = s.batch.outputs[h.output];
            if (!out.renamed) {
                where = SCAN_HERE;
                report = "carve " + h.target + " of " + h.path + " at " + hex_text(h.offset) + " failed: " + out.failure;
            }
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
        if (report.empty()) {
            ++s.carves;
            s.carved_names.emplace(name_key(base_name(h.path.c_str())), h.source);
            // The temporary file's identity, now the carve's.
            if (h.output != SIZE_MAX)
                s.carved_files.emplace(identity(s.batch.outputs[h.output].volume, s.batch.outputs[h.output].index),
                                       h.source);
        }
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
    if (!s.batch.directory_failure.empty()) {
        // The carves are in place; a crash may take their names.
        report_check(SCAN_HERE, s.batch.directory_failure + " (after renaming the carves into it)");
        s.reported = true;
    }
    clear_batch(s.batch);
    s.pending_names.clear();
    s.pending_folded.clear();
    s.pending_files.clear();
    s.pending_beyond_ascii = false;
}

// The name with ASCII letters in lower case; false when it holds a byte
// beyond ASCII, which a file system may fold in ways of its own.
bool folded(const std::string &name, std::string &out)
{
    out = name;
    for (char &c : out) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return true;
}

// Whether the pending carves must be in place before FILE path, whose facts
// and size are given, is scanned: it may be one of them (it lies in DIR, is
// one by identity, or was not there at the start), or its carves could meet theirs under one name (a
// base name that is, or a file system may fold to, one of theirs of another
// file), or it is large enough to fill the batch, whose carves then need not
// wait for its scan. Else the batch goes on across FILEs.
bool commit_before(scan_run &s, const char *path, const file_facts &file, std::uint64_t size)
{
    if (s.batch.outputs.empty())
        return false;
    // A name that led nowhere at the start may lead to a carve by now,
    // through a link or a folder that is DIR by another name.
    if (!file.exists || size >= scan_batch_bytes - std::min(scan_batch_bytes, s.batch.bytes))
        return true;
    if (file.exists && s.pending_files.count(identity_of(file)) != 0)
        return true;
    const std::string name = base_name(path);
    const std::string folder = std::string(path, std::strlen(path) - name.size());
    if (folder != s.last_folder || s.last_folder.empty()) {
        s.last_folder = folder;
        s.last_folder_is_carve_directory =
            same_file(facts_of(folder.empty() ? "." : folder.c_str()), s.carve_directory);
    }
    if (s.last_folder_is_carve_directory)
        return true;
    const auto same = s.pending_names.find(name_key(name));
    if (same != s.pending_names.end())
        return same->second != identity_of(file);
    std::string lower;
    if (!folded(name, lower))
        return true;
    return s.pending_beyond_ascii || s.pending_folded.count(lower) != 0;
}

// Writes the container [offset, end) of in to DIR/NAME@0xOFFSET.bin under a
// temporary name, in the batch; line is its candidate's line, held until
// the batch is committed. A refusal, and a carve that fails, are told with
// that line and the scan goes on; false when in could not be read, which
// ends the scan of this FILE.
bool carve(scan_run &s, const char *path, const file_facts &source, input &in, std::uint64_t offset,
           std::uint64_t end, const std::string &line)
{
    const std::string name = base_name(path);
    const std::string target = s.carve_prefix + name + "@" + hex_text(offset) + ".bin";
    held_line h;
    h.text = line;
    h.carve = true;
    h.path = path;
    h.offset = offset;
    h.target = target;
    h.source = identity_of(source);
    const auto refuse = [&](yarnel::location where, const std::string &message) {
        h.where = where;
        h.report = message;
        s.held.push_back(std::move(h));
        // Nothing pending to wait for: told at once.
        if (s.batch.outputs.empty())
            finish_carves(s);
        return true;
    };
    // A link is the user's own: the rename would replace it, and its target
    // would be judged in its place.
    bool link = false;
    const file_facts existing = facts_of_name(target.c_str(), link);
    if (link)
        return refuse(SCAN_HERE, "carve " + target + " is a symbolic link");
    if (existing.exists && s.scanned_files.count(identity_of(existing)) != 0)
        return refuse(SCAN_HERE, "carve " + target + " is a scanned file");
    if (existing.exists && !existing.regular)
        return refuse(SCAN_HERE, "carve " + target + " exists and is not a regular file");
    // Two files of one base name would carve to the same names: the second
    // carves nothing. A batch is committed before a FILE of a base name
    // that its carves are of (commit_before), so what is known here
    // includes every earlier FILE's carves of it.
    const auto earlier = s.carved_names.find(name_key(name));
    if (earlier != s.carved_names.end() && earlier->second != identity_of(source))
        return refuse(SCAN_HERE, "carve " + target + " refused: this run carved another file named " + name);
    if (existing.exists) {
        const auto carved = s.carved_files.find(identity_of(existing));
        if (carved != s.carved_files.end() && carved->second != identity_of(source))
            return refuse(SCAN_HERE, "carve " + target + " refused: this run carved it from another file");
    }

    if (s.batch.outputs.empty())
        s.batch_began = std::chrono::steady_clock::now();
    const std::size_t output = batch_stage(s.batch, target.c_str(), existing);
    h.output = output;
    if (s.batch.outputs[output].failure.empty())
        s.pending_files.emplace(s.batch.outputs[output].volume, s.batch.outputs[output].index);
    const std::string key = name_key(name);
    if (s.pending_names.emplace(key, h.source).second) {
        std::string lower;
        if (folded(name, lower))
            s.pending_folded.emplace(lower, key);
        else
            s.pending_beyond_ascii = true;
    }
    s.held.push_back(std::move(h));
    bool written = s.batch.outputs[output].failure.empty();
    // The search's block holds a small container whole, as its walk read it.
    const std::uint64_t size = end - offset;
    if (const std::uint8_t *held =
            written && size <= sizeof copy_buffer ? s.scanner.held(offset, static_cast<std::size_t>(size)) : nullptr;
        held != nullptr) {
        written = batch_write(s.batch, output, held, static_cast<std::size_t>(size));
        if (written)
            (void)batch_close(s.batch, output);
        if (s.batch.outputs.size() >= scan_batch_carves || s.batch.bytes >= scan_batch_bytes)
            finish_carves(s);
        return true;
    }
    for (std::uint64_t at = offset; written && at != end;) {
        std::size_t n = end - at < sizeof copy_buffer ? static_cast<std::size_t>(end - at) : sizeof copy_buffer;
        std::size_t got = n;
        bool read = true;
        if (copied.in != &in || at < copied.from || at + n > copied.from + copied.length) {
            // Carves that follow may lie in the bytes after it, which the
            // search has read already: those are read with it.
            const std::uint64_t known = in.read_through(at) - at;
            const std::size_t ahead = known < sizeof copy_buffer ? static_cast<std::size_t>(known) : sizeof copy_buffer;
            copied.in = nullptr;
            got = 0;
            read = in.read_at(at, copy_buffer, std::max(n, ahead), got);
            if (got >= n) {
                copied = {&in, at, got};
                read = true;
                got = n;
            }
        }
        // Its walk read every byte, but a failing disk may fail a second time.
        if (!read || got != n || in.unreadable_in(at, at + n)) {
            copied.in = nullptr;
            held_line &failed = s.held.back();
            failed.where = SCAN_HERE;
            failed.report = "fread " + std::string(path);
            if (got != n && read)
                failed.report += ": unexpected EOF";
            else
                failed.error = read ? EIO : in.failure().code;
            batch_fail(s.batch, output, failed.report);
            return false;
        }
        written = batch_write(s.batch, output, copy_buffer + (at - copied.from), n);
        at += n;
    }
    if (written)
        (void)batch_close(s.batch, output);
    if (s.batch.outputs.size() >= scan_batch_carves || s.batch.bytes >= scan_batch_bytes)
        finish_carves(s);
    return true;
}

void forget_carve_bytes()
{
    copied.in = nullptr;
}

} // namespace cli

// Yarnel-info: shows what a container holds and whether Yarnel would split it,
// checking it in Yarnel's order and writing no file.
#include "cli/files.h"
#include "cli/json.h"
#include "cli/kinds.h"
#include "cli/options.h"
#include "cli/stream_files.h"

#include <yarnel/format.h>
#include <yarnel/info.h>
#include <yarnel/reader.h>
#include <yarnel/util.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>

using namespace yarnel;

namespace {

// Checks one container and reports on it: the command line is read into options, the input is
// walked once, and what was learnt is gathered in a facts value that the text or the JSON printer
// then writes out. An input that cannot be opened and an offset out of range are stored as the
// walk's first fault, so both printers and the exit status treat them like a fault found in the
// container. The description below is not const because main replaces its help text before the
// options are parsed.
cli::program info = {
    "Yarnel-info",
    "usage: Yarnel-info [--json] [--kinds] infile [offset]",
    "Checks the container at offset (default 0) in infile as Yarnel would split it,\n"
    "and prints its header, stream count, frames and first fault. Writes no file.\n"
    "\n"
    "  --json     print the facts as one JSON object\n"
    "  --kinds    what each stream is, from its first 64 KiB (libmagic), reading\n"
    "             only the chunks that hold them\n"
    "  --help     print this help\n"
    "  --version  print the version\n"
    "\n"
    "Exit status: 0 when Yarnel would split it, 1 when it would not, 2 for a usage\n"
    "error or a file that cannot be read.\n",
};

struct options {
    bool json = false;
    bool kinds = false;
    const char *path = nullptr;
    // Null when no offset was given, which is not the same as "0": a given offset makes the walk
    // seek, none makes it read from where the input stands.
    const char *offset_text = nullptr;
};

// What was learnt of the container, up to its first fault.
struct facts {
    const char *path = nullptr;
    // As given: a negative offset is told as it came.
    std::int64_t start = 0;
    // Its first fault may come from main rather than from a walk; the other members then keep
    // their defaults.
    container_info walked;
    // With --kinds: what each stream's first bytes are.
    bool kinds = false;
    // One entry for each of walked.heads; the index is the stream number that print_text shows.
    // Empty without --kinds.
    std::vector<cli::stream_kind> kinds_told;
    // Chooses exit status 2 over 1. An offset too large for long leaves it false, so that case
    // ends with 1.
    bool cannot_read = false;

    [[nodiscard]] bool failed() const { return static_cast<bool>(walked.first); }
};

options parse_options(int argc, char *argv[])
{
    // The short option string given to next_option is empty, so the letters here serve as return
    // codes for the loop. The entry of nulls ends the table.
    static const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"kinds", no_argument, nullptr, 'k'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    // Silences getopt's own messages; option_error reports a bad option instead.
    opterr = 0;
    for (int c; (c = cli::next_option(argc, argv, "", long_options)) != -1;) {
        if (c == 'j')
            o.json = true;
        else if (c == 'k')
            o.kinds = true;
        else if (c == 'h')
            cli::print_help(info);
        else if (c == 'V')
            cli::print_version(info);
        else
            cli::option_error(info, c, long_options, argv);
    }
    cli::infile_operands(info, argc, argv, o.path, o.offset_text);
    return o;
}

// Whether the splitter's offset, a long, holds value: not so past 2^31 - 1
// where long has 32 bits.
bool within_long(std::int64_t value)
{
#if LONG_MAX < INT64_MAX
    // Compared in 64 bits, before anything is narrowed: with a 32-bit long, 2147483647 passes and
    // 2147483648 does not.
    return value >= LONG_MIN && value <= LONG_MAX;
#else
    (void)value;
    return true;
#endif
}

// A fault of the program's own, in the splitter's words: what, and the
// system's words for code when there is one.
fault own_fault(fault_kind cause, std::string what, int code = 0)
{
    fault x;
    x.cause = cause;
    // Derived from cause, so that the two agree.
    x.kind = error_kind_of(cause);
    x.what = std::move(what);
    x.code = code;
    return x;
}

// Eight lower-case digits with leading zeros: 255 gives 0x000000ff, ten characters and a
// terminator in the 16 bytes.
std::string hex32(std::uint32_t value)
{
    char text[16];
    (void)std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
    return text;
}

// The causes for which expected and found are shown. Both printers ask here: for other causes the
// text leaves the values out and the JSON gives null.
bool has_values(const fault &x)
{
    return x.cause == fault_kind::header || x.cause == fault_kind::bad_type || x.cause == fault_kind::bad_size;
}

// Two hex digits a byte, with the separator before each but the first: the bytes 0 and 255 give
// "00 ff" for the text and "00ff" for the JSON.
std::string free_bytes(const container_info &w, const char *separator)
{
    std::string out;
    for (const std::uint8_t byte : w.free_bytes()) {
        char text[4];
        (void)std::snprintf(text, sizeof text, "%02x", byte);
        if (!out.empty())
            out += separator;
        out += text;
    }
    return out;
}

void print_text(const facts &f)
{
    const container_info &w = f.walked;
    std::printf("file: %s\n", f.path);
    std::printf("container start: %" PRId64 "\n", f.start);
    if (w.have_header) {
        std::printf("header:\n");
        for (const header_field &field : w.fields()) {
            std::printf("  0x%02X %-12s %s  %s\n", field.offset, field.name.c_str(), hex32(field.value).c_str(),
                        field.verdict.c_str());
            // The free bytes come from their own accessor, so their line is put in here to stand
            // directly after offset 0x04.
            if (field.offset == 0x04)
                std::printf("  0x08 %-12s %s\n", "free", free_bytes(w, " ").c_str());
        }
    }
    // The 0 is only a value to print. Whether a next_size was read at all is told by the optional,
    // which the second branch below tests.
    const std::uint32_t first_next_size = w.first_next_size.value_or(0);
    if (w.stream_count != 0)
        std::printf("stream count: %u (first next_size %s)\n", w.stream_count, hex32(first_next_size).c_str());
    else if (w.first_next_size)
        std::printf("stream count: none (first next_size %s)\n", hex32(first_next_size).c_str());
    else
        std::printf("stream count: none\n");
    std::printf("frames: %" PRIu64 "\n", w.frames);
    for (unsigned i = 0; i < w.stream_bytes.size(); ++i)
        std::printf("stream %u: %" PRIu64 " bytes\n", i, w.stream_bytes[i]);
    // Prints nothing without --kinds, as the list is then empty. A missing kind or type reads
    // "unknown" here but null in the JSON.
    for (unsigned i = 0; i < f.kinds_told.size(); ++i)
        std::printf("stream %u kind: %s (%s)\n", i, f.kinds_told[i].kind.value_or("unknown").c_str(),
                    f.kinds_told[i].mime.value_or("unknown").c_str());
    if (!w.first) {
        std::printf("ok\n");
        return;
    }
    const fault &x = w.first;
    std::string line = "fault: ";
    // A negative frame means that the fault belongs to no frame, so no position is given either;
    // frame 0 is a real one.
    if (x.frame >= 0)
        line += "frame " + std::to_string(x.frame) + " at byte " + std::to_string(x.position) + ": ";
    line += x.message();
    if (x.where != fault_part::none && x.where != fault_part::header)
        line += " (in the " + x.part + ")";
    if (has_values(x))
        line += "; expected " + hex32(x.expected) + ", found " + hex32(x.found);
    std::printf("%s\n", line.c_str());
}

std::string json_header(const container_info &w)
{
    if (!w.have_header)
        return "null";
    std::string fields = "[";
    for (const header_field &field : w.fields()) {
        std::string one = "{";
        cli::json_member(one, "offset", std::to_string(field.offset));
        cli::json_member(one, "value", std::to_string(field.value));
        cli::json_member(one, "verdict", cli::json_string(field.verdict));
        // The string starts as "[", so a size above 1 means that an element is already there and a
        // comma is due. The arrays in print_json are built the same way.
        if (fields.size() > 1)
            fields += ',';
        fields += one + '}';
    }
    std::string header = "{";
    cli::json_member(header, "fields", fields + ']');
    cli::json_member(header, "free", cli::json_string(free_bytes(w, "")));
    return header + '}';
}

std::string json_fault(const container_info &w)
{
    const fault &x = w.first;
    std::string out = "{";
    if (!x)
        return "null";
    cli::json_member(out, "message", cli::json_string(x.message()));
    cli::json_member(out, "where", x.part.empty() ? std::string("null") : cli::json_string(x.part));
    // The cast is evaluated even for frame -1, which wraps to 18446744073709551615; the false
    // condition passed with it keeps that number from being meant.
    cli::json_member(out, "frame", cli::number_or_null(x.frame >= 0, static_cast<std::uint64_t>(x.frame)));
    cli::json_member(out, "position", cli::number_or_null(x.frame >= 0, x.position));
    cli::json_member(out, "expected", has_values(x) ? cli::json_string(hex32(x.expected)) : std::string("null"));
    cli::json_member(out, "found", has_values(x) ? cli::json_string(hex32(x.found)) : std::string("null"));
    return out + '}';
}

void print_json(const facts &f)
{
    const container_info &w = f.walked;
    std::string out = "{";
    cli::json_member(out, "file", cli::json_string(f.path));
    cli::json_member(out, "container_start", std::to_string(f.start));
    cli::json_member(out, "header", json_header(w));
    cli::json_member(out, "first_next_size", cli::number_or_null(w.first_next_size.has_value(), w.first_next_size.value_or(0)));
    cli::json_member(out, "stream_count", cli::number_or_null(w.stream_count != 0, w.stream_count));
    cli::json_member(out, "frames", std::to_string(w.frames));
    std::string bytes = "[";
    for (const std::uint64_t n : w.stream_bytes) {
        if (bytes.size() > 1)
            bytes += ',';
        bytes += std::to_string(n);
    }
    cli::json_member(out, "stream_bytes", bytes + ']');
    // Without --kinds the member is left out altogether; with it, a container that gave no heads
    // has an empty array.
    if (f.kinds) {
        std::string kinds = "[";
        for (const cli::stream_kind &k : f.kinds_told) {
            if (kinds.size() > 1)
                kinds += ',';
            kinds += "{\"kind\":" + (k.kind ? cli::json_string(*k.kind) : std::string("null")) +
                     ",\"mime\":" + (k.mime ? cli::json_string(*k.mime) : std::string("null")) + "}";
        }
        cli::json_member(out, "kinds", kinds + ']');
    }
    cli::json_member(out, "ok", f.failed() ? "false" : "true");
    cli::json_member(out, "fault", json_fault(w));
    std::printf("%s}\n", out.c_str());
}

} // namespace

int main(int argc, char *argv[])
{
    cli::start(argc, argv);
    // Static, because info.help keeps a bare pointer into this string.
    static const std::string help =
        std::string(info.help) + (cli::kinds_built() ? "" : "\nThis build has no libmagic: --kinds gives null.\n");
    // Has to precede parse_options, which hands info to print_help.
    info.help = help.c_str();
    const options o = parse_options(argc, argv);

    facts f;
    f.path = o.path;
    f.kinds = o.kinds;
    if (o.offset_text != nullptr)
        f.start = cli::parse_offset(info, o.offset_text);
    std::FILE *input = cli::open_file(o.path, "rb");
    if (input == nullptr) {
        // Saved at once, since building the fault's strings could change errno.
        const int error = errno;
        f.walked.first = own_fault(fault_kind::read_error, "fopen input", error);
        f.cannot_read = true;
    } else if (!within_long(f.start)) {
        // The splitter reads the offset into a long, once the input is open.
        f.walked.first = own_fault(fault_kind::seek, "strtol", ERANGE);
        (void)std::fclose(input);
    } else {
        info_options walk;
        if (f.kinds)
            walk.head_bytes = cli::kind_bytes;
        // Called from inside walk_container, while input is still open. It may read f.path but not
        // f.walked, which is assigned only when the walk returns.
        walk.refuse = [&f, input](unsigned count) {
            return cli::stream_names_refusal(f.path, count, cli::facts_of(input));
        };
        // As the splitter: it positions the input only when given an offset.
        f.walked = walk_container(input, static_cast<std::uint64_t>(f.start),
                                  o.offset_text != nullptr ? frame_reader::start::seek : frame_reader::start::here, walk);
        f.cannot_read = f.walked.first.cause == fault_kind::read_error;
        (void)std::fclose(input);
    }

    // Works on the bytes the walk kept in heads, so the input can be closed by now.
    if (f.kinds) {
        cli::kind_reader reader;
        for (const std::vector<std::uint8_t> &head : f.walked.heads)
            f.kinds_told.push_back(reader.describe(head.data(), head.size()));
    }
    if (o.json)
        print_json(f);
    else
        print_text(f);
    // cannot_read is tested first because failed() is true then as well: a failed open must give
    // 2, not 1.
    return cli::finish_output(info, f.cannot_read ? 2 : f.failed() ? 1 : 0);
}

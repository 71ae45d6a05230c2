// Yarnel-info: shows what a container holds and whether Yarnel would split it,
// checking it in Yarnel's order and writing no file.
#include "cli/files.h"
#include "cli/json.h"
#include "cli/kinds.h"
#include "cli/options.h"
#include "cli/stream_files.h"

#include <yarnel/format.h>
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
    const char *offset_text = nullptr;
};

// What was learnt of the container, up to its first fault.
struct facts {
    const char *path = nullptr;
    std::int64_t start = 0;
    std::uint8_t header[header_size] = {};
    bool have_header = false;
    bool have_first_next_size = false;
    std::uint32_t first_next_size = 0;
    unsigned stream_count = 0;
    std::uint64_t frames = 0;
    std::vector<std::uint64_t> stream_bytes;
    // With --kinds: each stream's first bytes, up to cli::kind_bytes.
    bool kinds = false;
    std::vector<std::vector<std::uint8_t>> heads;
    std::vector<cli::stream_kind> kinds_told;
    bool cannot_read = false;
    fault first;
    // A stream file name Yarnel would refuse to create, in its words.
    std::string refusal;

    [[nodiscard]] bool failed() const { return first || !refusal.empty(); }
};

options parse_options(int argc, char *argv[])
{
    static const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"kinds", no_argument, nullptr, 'k'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    options o;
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
    return value >= LONG_MIN && value <= LONG_MAX;
#else
    (void)value;
    return true;
#endif
}

// A fault of the program's own, in the splitter's words: what, and the
// system's words for code when there is one.
fault own_fault(fault_kind cause, std::string what, int code = 0, std::uint64_t position = 0)
{
    fault x;
    x.cause = cause;
    x.kind = error_kind_of(cause);
    x.what = std::move(what);
    x.code = code;
    x.position = position;
    return x;
}

// Walks the container as the splitter would, to its end or first fault.
void examine(facts &f, std::FILE *input, bool seek_first)
{
    frame_reader reader;
    const bool opened = reader.open(input, static_cast<std::uint64_t>(f.start),
                                    seek_first ? frame_reader::start::seek : frame_reader::start::here);
    if (reader.header() != nullptr) {
        std::memcpy(f.header, reader.header(), header_size);
        f.have_header = true;
    }
    f.have_first_next_size = reader.has_first_next_size();
    f.first_next_size = reader.first_next_size();
    // The splitter seeks with a long: past its range the first frame cannot
    // be reached, which it reports right after the header.
    const bool header_sound = f.have_header && reader.failure().cause != fault_kind::header;
    if (header_sound && f.start > LONG_MAX - static_cast<std::int64_t>(header_size)) {
        f.first = own_fault(fault_kind::seek, "offset too large", 0, static_cast<std::uint64_t>(f.start));
        return;
    }
    // The splitter creates its stream files between learning the count and
    // going back to the first frame.
    if (reader.stream_count() != 0 && (opened || reader.failure().cause == fault_kind::seek)) {
        f.refusal = cli::stream_names_refusal(f.path, reader.stream_count(), cli::facts_of(input));
        if (!f.refusal.empty()) {
            f.stream_count = reader.stream_count();
            return;
        }
    }
    if (!opened) {
        f.first = reader.failure();
        return;
    }
    f.stream_count = reader.stream_count();
    f.stream_bytes.assign(f.stream_count, 0);
    frame fr;
    f.heads.assign(f.kinds ? f.stream_count : 0, {});
    const auto read_heads = [&f, &reader](const frame &current) {
        for (unsigned i = 0; i < f.heads.size(); ++i) {
            std::vector<std::uint8_t> &head = f.heads[i];
            const std::uint64_t want = std::min<std::uint64_t>(current.chunk_sizes[i], cli::kind_bytes - head.size());
            const std::size_t had = head.size();
            head.resize(had + static_cast<std::size_t>(want));
            if ((want != 0 && !reader.read(head.data() + had, static_cast<std::size_t>(want))) ||
                !reader.skip(current.chunk_sizes[i] - want)) {
                head.resize(had);
                return false;
            }
        }
        return true;
    };
    while (reader.next(fr)) {
        if (!f.heads.empty() && !read_heads(fr))
            break;
        if (!reader.skip(reader.remaining()))
            break;
        ++f.frames;
        for (unsigned i = 0; i < f.stream_count; ++i)
            f.stream_bytes[i] += fr.chunk_sizes[i];
    }
    f.first = reader.failure();
}

std::string hex32(std::uint32_t value)
{
    char text[16];
    (void)std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
    return text;
}

bool has_values(const fault &x)
{
    return x.cause == fault_kind::header || x.cause == fault_kind::bad_type || x.cause == fault_kind::bad_size;
}

std::string free_bytes(const facts &f, const char *separator)
{
    std::string out;
    for (unsigned i = 0x08; i < 0x18; ++i) {
        char text[4];
        (void)std::snprintf(text, sizeof text, "%02x", f.header[i]);
        if (i != 0x08)
            out += separator;
        out += text;
    }
    return out;
}

// A field's verdict: the fields after the first wrong one were not needed,
// but each still says whether it holds what it must.
std::string verdict(const facts &f, const header_check &check)
{
    return peek_32_be(f.header + check.offset) == check.required ? "ok" : check.message;
}

void print_text(const facts &f)
{
    std::printf("file: %s\n", f.path);
    std::printf("container start: %" PRId64 "\n", f.start);
    if (f.have_header) {
        std::printf("header:\n");
        for (const header_check &check : header_checks) {
            std::printf("  0x%02X %-12s %s  %s\n", check.offset, check.name,
                        hex32(peek_32_be(f.header + check.offset)).c_str(), verdict(f, check).c_str());
            if (check.offset == 0x04)
                std::printf("  0x08 %-12s %s\n", "free", free_bytes(f, " ").c_str());
        }
    }
    if (f.stream_count != 0)
        std::printf("stream count: %u (first next_size %s)\n", f.stream_count, hex32(f.first_next_size).c_str());
    else if (f.have_first_next_size)
        std::printf("stream count: none (first next_size %s)\n", hex32(f.first_next_size).c_str());
    else
        std::printf("stream count: none\n");
    std::printf("frames: %" PRIu64 "\n", f.frames);
    for (unsigned i = 0; i < f.stream_bytes.size(); ++i)
        std::printf("stream %u: %" PRIu64 " bytes\n", i, f.stream_bytes[i]);
    for (unsigned i = 0; i < f.kinds_told.size(); ++i)
        std::printf("stream %u kind: %s (%s)\n", i, f.kinds_told[i].kind.value_or("unknown").c_str(),
                    f.kinds_told[i].mime.value_or("unknown").c_str());
    if (!f.refusal.empty()) {
        std::printf("fault: %s\n", f.refusal.c_str());
        return;
    }
    if (!f.first) {
        std::printf("ok\n");
        return;
    }
    const fault &x = f.first;
    std::string line = "fault: ";
    if (x.frame >= 0)
        line += "frame " + std::to_string(x.frame) + " at byte " + std::to_string(x.position) + ": ";
    line += x.message();
    if (x.where != fault_part::none && x.where != fault_part::header)
        line += " (in the " + x.part + ")";
    if (has_values(x))
        line += "; expected " + hex32(x.expected) + ", found " + hex32(x.found);
    std::printf("%s\n", line.c_str());
}

std::string json_header(const facts &f)
{
    if (!f.have_header)
        return "null";
    std::string fields = "[";
    for (const header_check &check : header_checks) {
        std::string one = "{";
        cli::json_member(one, "offset", std::to_string(check.offset));
        cli::json_member(one, "value", std::to_string(peek_32_be(f.header + check.offset)));
        cli::json_member(one, "verdict", cli::json_string(verdict(f, check)));
        if (fields.size() > 1)
            fields += ',';
        fields += one + '}';
    }
    std::string header = "{";
    cli::json_member(header, "fields", fields + ']');
    cli::json_member(header, "free", cli::json_string(free_bytes(f, "")));
    return header + '}';
}

std::string json_fault(const facts &f)
{
    const fault &x = f.first;
    std::string out = "{";
    if (!f.refusal.empty()) {
        cli::json_member(out, "message", cli::json_string(f.refusal));
        for (const char *name : {"where", "frame", "position", "expected", "found"})
            cli::json_member(out, name, "null");
        return out + '}';
    }
    if (!x)
        return "null";
    cli::json_member(out, "message", cli::json_string(x.message()));
    cli::json_member(out, "where", x.part.empty() ? std::string("null") : cli::json_string(x.part));
    cli::json_member(out, "frame", cli::number_or_null(x.frame >= 0, static_cast<std::uint64_t>(x.frame)));
    cli::json_member(out, "position", cli::number_or_null(x.frame >= 0, x.position));
    cli::json_member(out, "expected", has_values(x) ? cli::json_string(hex32(x.expected)) : std::string("null"));
    cli::json_member(out, "found", has_values(x) ? cli::json_string(hex32(x.found)) : std::string("null"));
    return out + '}';
}

void print_json(const facts &f)
{
    std::string out = "{";
    cli::json_member(out, "file", cli::json_string(f.path));
    cli::json_member(out, "container_start", std::to_string(f.start));
    cli::json_member(out, "header", json_header(f));
    cli::json_member(out, "first_next_size", cli::number_or_null(f.have_first_next_size, f.first_next_size));
    cli::json_member(out, "stream_count", cli::number_or_null(f.stream_count != 0, f.stream_count));
    cli::json_member(out, "frames", std::to_string(f.frames));
    std::string bytes = "[";
    for (const std::uint64_t n : f.stream_bytes) {
        if (bytes.size() > 1)
            bytes += ',';
        bytes += std::to_string(n);
    }
    cli::json_member(out, "stream_bytes", bytes + ']');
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
    cli::json_member(out, "fault", json_fault(f));
    std::printf("%s}\n", out.c_str());
}

} // namespace

int main(int argc, char *argv[])
{
    cli::start(argc, argv);
    static const std::string help =
        std::string(info.help) + (cli::kinds_built() ? "" : "\nThis build has no libmagic: --kinds gives null.\n");
    info.help = help.c_str();
    const options o = parse_options(argc, argv);

    facts f;
    f.path = o.path;
    f.kinds = o.kinds;
    if (o.offset_text != nullptr)
        f.start = cli::parse_offset(info, o.offset_text);
    std::FILE *input = cli::open_file(o.path, "rb");
    if (input == nullptr) {
        const int error = errno;
        f.first = own_fault(fault_kind::read_error, "fopen input", error);
        f.cannot_read = true;
    } else if (!within_long(f.start)) {
        // The splitter reads the offset into a long, once the input is open.
        f.first = own_fault(fault_kind::seek, "strtol", ERANGE);
        (void)std::fclose(input);
    } else {
        // As the splitter: it positions the input only when given an offset.
        examine(f, input, o.offset_text != nullptr);
        f.cannot_read = f.first.cause == fault_kind::read_error;
        (void)std::fclose(input);
    }

    if (f.kinds) {
        cli::kind_reader reader;
        for (const std::vector<std::uint8_t> &head : f.heads)
            f.kinds_told.push_back(reader.describe(head.data(), head.size()));
    }
    if (o.json)
        print_json(f);
    else
        print_text(f);
    return cli::finish_output(info, f.cannot_read ? 2 : f.failed() ? 1 : 0);
}

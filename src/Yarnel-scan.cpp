// Yarnel-scan: finds every container inside larger files, says which are
// whole and which are broken and where, and carves the whole ones out.
//
// The search reads each file once, front to back, in large blocks, and keeps
// the last 39 bytes of a block for the next. A position whose first two bytes
// are the intro's is checked with the library's header check; each candidate
// is walked by the library's frame reader on a second stream of the file, so
// it is judged exactly as the splitter would judge it.
#include "tool.h"

#include <yarnel/container.h>
#include <yarnel/util.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <getopt.h>
#include <sys/types.h>

using namespace yarnel;

namespace {

const tool::program scan = {
    "Yarnel-scan",
    "usage: Yarnel-scan [--json] [--nested] [--carve DIR] FILE...",
    "Finds every Yarnel container inside each FILE, walks it as Yarnel would split\n"
    "it, and lists it as complete or broken (where, and the splitter's message).\n"
    "\n"
    "  --json       one JSON object per candidate (JSON Lines), nothing else\n"
    "  --nested     list every candidate, also those inside a complete container\n"
    "  --carve DIR  write each complete container to DIR/NAME@0xOFFSET.bin\n"
    "  --help       print this help\n"
    "  --version    print the version\n"
    "\n"
    "Exit status: 0 when every FILE was read and a complete container was found,\n"
    "1 when none was found, 2 after a report.\n",
};

// The search reads this much at a time; a test may set less (--block-size).
constexpr std::size_t default_block = 256 << 10;
// What a block keeps for the next: a header that starts in its last bytes.
constexpr std::size_t carry = header_size - 1;
// Room before the block for the carried bytes.
constexpr std::size_t front = 64;
static_assert(carry <= front);
alignas(4096) std::uint8_t block_buffer[front + default_block + 64];
// Carved bytes go through this.
alignas(4096) std::uint8_t copy_buffer[1 << 16];

// The first two bytes of the intro, the header's field at 0x00: where they
// are not, no header starts.
constexpr const header_check &intro_check()
{
    for (const header_check &check : header_checks)
        if (check.offset == 0)
            return check;
    return header_checks[0];
}
static_assert(intro_check().offset == 0, "the header checks hold no field at 0x00");
constexpr std::uint8_t intro_0 = static_cast<std::uint8_t>(intro_check().required >> 24);
constexpr std::uint8_t intro_1 = static_cast<std::uint8_t>(intro_check().required >> 16);
constexpr std::uint8_t intro_2 = static_cast<std::uint8_t>(intro_check().required >> 8);

struct options {
    bool json = false;
    bool nested = false;
    const char *carve = nullptr;
    std::size_t block = default_block;
    std::vector<const char *> files;
};

// What a candidate's walk found.
struct walk_result {
    bool complete = false;
    unsigned streams = 0;       // 0: not deduced
    std::uint64_t frames = 0;   // whole frames before the end or the fault
    std::uint64_t end = 0;      // the byte after the last frame, when complete
    fault failure;
};

// A file by identity: volume and index.
using identity = std::pair<std::uint64_t, std::uint64_t>;

identity identity_of(const tool::file_facts &f)
{
    return {f.volume, f.index};
}

struct carved_from {
    identity file;
    std::uint64_t offset;
};

// The run as a whole.
struct run_state {
    options o;
    std::string carve_prefix;
    // Every FILE named, by identity: no carve may replace one.
    std::vector<tool::file_facts> scanned;
    // Files carved in this run, by identity, with where they came from.
    std::map<identity, carved_from> carved;
    bool reported = false;
    bool found = false;
};

// The library's report shapes, for reports after which the scan goes on.
void report_check(location where, const std::string &message)
{
    (void)std::fflush(stdout);
    std::fprintf(stderr, "%s:%d:%s: %s\n", where.file, where.line, where.function, message.c_str());
}

void report_call(location where, const std::string &what, int error)
{
    (void)std::fflush(stdout);
    std::fprintf(stderr, "%s:%d:%s:%s: %s\n", where.file, where.line, where.function, what.c_str(),
                 std::strerror(error));
}

void report_stream(location where, const std::string &what, std::FILE *stream, int error)
{
    if (std::feof(stream)) {
        (void)std::fflush(stdout);
        std::fprintf(stderr, "%s:%d:%s:%s: unexpected EOF\n", where.file, where.line, where.function, what.c_str());
    } else {
        report_call(where, what, error);
    }
}

// 64-bit positioning, also where long has 32 bits.
bool seek_to(std::FILE *stream, std::uint64_t position)
{
#ifdef _WIN32
    return _fseeki64(stream, static_cast<__int64>(position), SEEK_SET) == 0;
#else
    return fseeko(stream, static_cast<off_t>(position), SEEK_SET) == 0;
#endif
}

std::size_t parse_block_size(const char *text)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = text[0] >= '0' && text[0] <= '9' ? std::strtoull(text, &end, 10) : 0;
    if (errno != 0 || end == nullptr || *end != '\0' || value < 1 || value > default_block)
        tool::usage_error(scan, std::string("--block-size ") + text + ": not a number of bytes from 1 to " +
                                    std::to_string(default_block));
    return static_cast<std::size_t>(value);
}

options parse_options(int argc, char *argv[])
{
    static const option long_options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"nested", no_argument, nullptr, 'n'},
        {"carve", required_argument, nullptr, 'c'},
        // For the tests: a small block puts containers across its ends.
        {"block-size", required_argument, nullptr, 'b'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":", long_options, nullptr)) != -1;) {
        switch (c) {
        case 'j':
            o.json = true;
            break;
        case 'n':
            o.nested = true;
            break;
        case 'c':
            o.carve = optarg;
            break;
        case 'b':
            o.block = parse_block_size(optarg);
            break;
        case 'h':
            tool::print_help(scan);
        case 'V':
            tool::print_version(scan);
        case ':':
            tool::usage_error(scan, std::string(argv[optind - 1]) + " needs a value");
        default:
            tool::usage_error(scan, std::string("unknown option ") + argv[optind - 1]);
        }
    }
    o.files.assign(argv + optind, argv + argc);
    if (o.files.empty())
        tool::usage_error(scan, "no FILE");
    return o;
}

// The first position in [from, limit) where the intro's first three bytes
// are, or limit; the block holds at least three bytes past limit.
//
// A filter finds the groups of 128 positions that may hold one, with GCC's
// vector extensions, which every target compiles (to SIMD instructions where
// it has them): taken two bytes at a time from the group's start, an intro at
// an even distance makes a pair equal to its first two bytes, one at an odd
// distance a pair equal to its second and third. Only those groups are
// looked at byte by byte.
typedef std::uint16_t pairs_8 __attribute__((vector_size(16)));
typedef std::uint64_t words_2 __attribute__((vector_size(16)));

constexpr std::size_t group = 128;

template <typename mask_type> inline bool any(mask_type mask)
{
    static_assert(sizeof mask == sizeof(words_2));
    words_2 w;
    std::memcpy(&w, &mask, sizeof w);
    return (w[0] | w[1]) != 0;
}

// Two bytes as they lie in memory, whatever the byte order.
inline std::uint16_t pair_of(std::uint8_t first, std::uint8_t second)
{
    const std::uint8_t bytes[2] = {first, second};
    std::uint16_t pair;
    std::memcpy(&pair, bytes, sizeof pair);
    return pair;
}

// Not inlined: inside the search loop GCC 12 made it slower, by about a
// tenth of the whole scan.
__attribute__((noinline)) std::size_t next_intro(const std::uint8_t *block, std::size_t from, std::size_t limit)
{
    const pairs_8 even = pairs_8{} + pair_of(intro_0, intro_1);
    const pairs_8 odd = pairs_8{} + pair_of(intro_1, intro_2);
    // Exact, from one position back: an intro at the last position of a
    // group shows in the next one.
    const auto exact = [&](std::size_t start, std::size_t end) {
        for (std::size_t i = start > from ? start - 1 : start; i < end; ++i)
            if (block[i] == intro_0 && block[i + 1] == intro_1 && block[i + 2] == intro_2)
                return i;
        return limit;
    };
    std::size_t i = from;
    for (; i + group <= limit; i += group) {
        pairs_8 x;
        std::memcpy(&x, block + i, sizeof x);
        auto m = (x == even) | (x == odd);
        for (std::size_t k = sizeof x; k < group; k += sizeof x) {
            std::memcpy(&x, block + i + k, sizeof x);
            m |= (x == even) | (x == odd);
        }
        if (any(m)) {
            const std::size_t found = exact(i, i + group);
            if (found != limit)
                return found;
        }
    }
    return exact(i, limit);
}

walk_result walk(std::FILE *stream, std::uint64_t offset)
{
    walk_result r;
    frame_reader reader;
    frame f;
    if (reader.open(stream, offset))
        while (reader.next(f))
            ++r.frames;
    r.streams = reader.stream_count();
    r.complete = reader.finished();
    r.end = reader.end();
    r.failure = reader.failure();
    if (!r.complete && r.failure.frame >= 0)
        r.frames = static_cast<std::uint64_t>(r.failure.frame);
    return r;
}

std::string hex(std::uint64_t value)
{
    char text[24];
    (void)std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

std::string plural(std::uint64_t n, const char *word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string number_or_null(bool present, std::uint64_t value)
{
    return present ? std::to_string(value) : std::string("null");
}

void print_candidate(const options &o, const char *path, std::uint64_t offset, const walk_result &r, bool inside,
                     std::uint64_t holder)
{
    const fault &x = r.failure;
    if (o.json) {
        std::string out = "{\"file\":" + tool::json_string(path);
        out += ",\"offset\":" + std::to_string(offset);
        out += std::string(",\"status\":") + (r.complete ? "\"complete\"" : "\"broken\"");
        out += ",\"streams\":" + number_or_null(r.streams != 0, r.streams);
        out += ",\"frames\":" + std::to_string(r.frames);
        out += ",\"length\":" + number_or_null(r.complete, r.end - offset);
        out += ",\"fault\":" + (r.complete ? std::string("null") : tool::json_string(x.message));
        out += ",\"fault_frame\":" + number_or_null(!r.complete && x.frame >= 0, static_cast<std::uint64_t>(x.frame));
        out += ",\"fault_position\":" + number_or_null(!r.complete, x.position);
        out += ",\"inside\":" + number_or_null(inside, holder);
        std::printf("%s}\n", out.c_str());
        return;
    }
    std::string line = std::string(path) + ": " + hex(offset);
    if (inside)
        line += " (inside " + hex(holder) + ")";
    if (r.complete)
        line += " complete: " + plural(r.streams, "stream") + ", " + plural(r.frames, "frame") + ", " +
                plural(r.end - offset, "byte");
    else if (x.frame >= 0)
        line += " broken at frame " + std::to_string(x.frame) + " (" + hex(x.position) + "): " + x.message;
    else
        line += " broken at the header (" + hex(x.position) + "): " + x.message;
    std::printf("%s\n", line.c_str());
}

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

// Writes the container [offset, end) of stream to DIR/NAME@0xOFFSET.bin.
void carve(run_state &s, const char *path, const tool::file_facts &source, std::FILE *stream, std::uint64_t offset,
           std::uint64_t end)
{
    const std::string target = s.carve_prefix + base_name(path) + "@" + hex(offset) + ".bin";
    const tool::file_facts existing = tool::facts_of(target.c_str());
    for (const tool::file_facts &f : s.scanned)
        if (tool::same_file(existing, f)) {
            report_check(YARNEL_HERE, "carve " + target + " is a scanned file");
            s.reported = true;
            return;
        }
    if (existing.exists && !existing.regular) {
        report_check(YARNEL_HERE, "carve " + target + " exists and is not a regular file");
        s.reported = true;
        return;
    }
    // Two files of one base name would carve to one name: the second does
    // not replace what the first carved.
    if (existing.exists) {
        const auto earlier = s.carved.find(identity_of(existing));
        if (earlier != s.carved.end() &&
            (earlier->second.file != identity_of(source) || earlier->second.offset != offset)) {
            report_check(YARNEL_HERE, "carve " + target + " was carved from another file in this run");
            s.reported = true;
            return;
        }
    }

    // From here on a failure ends the run, as the staged file's own reports
    // do, and the staged file is removed.
    std::FILE *out = tool::stage_output(target.c_str());
    if (!seek_to(stream, offset)) {
        const int error = errno;
        tool::discard_output();
        report_call(YARNEL_HERE, "fseek " + std::string(path), error);
        std::exit(2);
    }
    for (std::uint64_t left = end - offset; left != 0;) {
        const std::size_t n = left < sizeof copy_buffer ? static_cast<std::size_t>(left) : sizeof copy_buffer;
        if (std::fread(copy_buffer, 1, n, stream) != n) {
            const int error = errno;
            tool::discard_output();
            report_stream(YARNEL_HERE, "fread " + std::string(path), stream, error);
            std::exit(2);
        }
        if (std::fwrite(copy_buffer, 1, n, out) != n) {
            const int error = errno;
            tool::discard_output();
            report_call(YARNEL_HERE, "fwrite " + target, error);
            std::exit(2);
        }
        left -= n;
    }
    tool::commit_output();
    s.carved[identity_of(tool::facts_of(target.c_str()))] = {identity_of(source), offset};
    if (!s.o.json)
        std::printf("%s: %s carved to %s\n", path, hex(offset).c_str(), target.c_str());
}

// The complete containers that may still hold later candidates (--nested),
// in file order, each ending after the one before: the first whose span holds
// a candidate is the front once those that end before it are gone.
struct holders {
    std::deque<std::pair<std::uint64_t, std::uint64_t>> spans;

    bool holding(std::uint64_t position, std::uint64_t &start)
    {
        while (!spans.empty() && spans.front().second <= position)
            spans.pop_front();
        if (spans.empty())
            return false;
        start = spans.front().first;
        return true;
    }

    void add(std::uint64_t start, std::uint64_t end)
    {
        // One that ends within the last holds nothing the last does not.
        if (spans.empty() || end > spans.back().second)
            spans.emplace_back(start, end);
    }
};

void scan_file(run_state &s, const char *path)
{
    const options &o = s.o;
    std::FILE *input = tool::open_file(path, "rb");
    if (input == nullptr) {
        report_call(YARNEL_HERE, std::string("fopen ") + path, errno);
        s.reported = true;
        return;
    }
    // The search reads whole blocks into its own buffer.
    (void)std::setvbuf(input, nullptr, _IONBF, 0);
    if (!seek_to(input, 0)) {
        report_call(YARNEL_HERE, std::string("fseek ") + path, errno);
        s.reported = true;
        (void)std::fclose(input);
        return;
    }
    const tool::file_facts source = tool::facts_of(input);
    s.scanned.push_back(source);
    // The walks and carves read their own stream, so that the search's
    // position and blocks stay as they are.
    std::FILE *walker = tool::open_file(path, "rb");
    if (walker == nullptr) {
        report_call(YARNEL_HERE, std::string("fopen ") + path, errno);
        s.reported = true;
        (void)std::fclose(input);
        return;
    }

    std::uint64_t candidates = 0, complete = 0;
    holders held;
    // Every block lands at one aligned address, which the kernel fills about
    // four times faster than an unaligned one; what a block keeps for the
    // next lies just before it.
    std::uint8_t *const read_at = block_buffer + front;
    std::size_t kept = 0;       // bytes before read_at, at most carry
    std::uint64_t base = 0;     // file position of read_at - kept
    std::uint64_t resume = 0;   // file position where the search goes on
    bool read_to_end = false;
    for (;;) {
        const std::size_t got = std::fread(read_at, 1, o.block, input);
        const bool last = got < o.block;
        if (last && std::ferror(input)) {
            report_stream(YARNEL_HERE, std::string("fread ") + path, input, errno);
            s.reported = true;
            break;
        }
        const std::uint8_t *const data = read_at - kept;
        const std::size_t length = kept + got;
        // A header starts at every position before limit that is one.
        const std::size_t limit = length >= header_size ? length - (header_size - 1) : 0;
        for (std::size_t i = static_cast<std::size_t>(resume - base);
             i < limit && (i = next_intro(data, i, limit)) < limit;) {
            if (header_fault(data + i) != nullptr) {
                ++i;
                continue;
            }
            const std::uint64_t offset = base + i;
            const walk_result r = walk(walker, offset);
            ++candidates;
            std::uint64_t holder = 0;
            const bool inside = o.nested && held.holding(offset, holder);
            print_candidate(o, path, offset, r, inside, holder);
            if (r.failure.kind == fault_kind::read_error || r.failure.kind == fault_kind::seek) {
                report_check(YARNEL_HERE, std::string(path) + ": the candidate at " + hex(offset) +
                                              " cannot be read: " + r.failure.message);
                s.reported = true;
            }
            resume = offset + 1;
            if (r.complete) {
                ++complete;
                if (o.carve != nullptr)
                    carve(s, path, source, walker, offset, r.end);
                if (o.nested)
                    held.add(offset, r.end);
                else
                    resume = r.end;
            }
            if (resume - base > length)
                break;
            i = static_cast<std::size_t>(resume - base);
        }
        if (last) {
            read_to_end = true;
            break;
        }
        if (resume - base > length) {
            // Past what was read: the rest of a complete container.
            if (!seek_to(input, resume)) {
                report_call(YARNEL_HERE, std::string("fseek ") + path, errno);
                s.reported = true;
                break;
            }
            base = resume;
            kept = 0;
            continue;
        }
        // Keep what may start a header: at most carry bytes.
        std::size_t keep_from = static_cast<std::size_t>(resume - base);
        if (keep_from < limit)
            keep_from = limit;
        kept = length - keep_from;
        std::memmove(read_at - kept, data + keep_from, kept);
        base += keep_from;
        if (resume < base)
            resume = base;
    }
    (void)std::fclose(walker);
    (void)std::fclose(input);
    if (complete != 0)
        s.found = true;
    if (read_to_end && !o.json)
        std::printf("%s: %s, %" PRIu64 " complete\n", path, plural(candidates, "candidate").c_str(), complete);
}

} // namespace

int main(int argc, char *argv[])
{
    tool::start(argc, argv);
    run_state s;
    s.o = parse_options(argc, argv);
    // A failed carve ends the run with the scan's status for reports.
    tool::set_output_report_status(2);
    // One line at a time, so that parallel runs into one file never mix lines.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 1 << 12);

    if (s.o.carve != nullptr) {
        const tool::file_facts dir = tool::facts_of(s.o.carve);
        if (!dir.exists)
            tool::usage_error(scan, std::string("--carve ") + s.o.carve + ": no such directory");
        if (!dir.directory)
            tool::usage_error(scan, std::string("--carve ") + s.o.carve + ": not a directory");
        s.carve_prefix = s.o.carve;
        const char last = s.carve_prefix.back();
#ifdef _WIN32
        if (last != '/' && last != '\\')
#else
        if (last != '/')
#endif
            s.carve_prefix += '/';
    }
    for (const char *path : s.o.files)
        s.scanned.push_back(tool::facts_of(path));

    for (const char *path : s.o.files)
        scan_file(s, path);

    if (std::fflush(stdout) != 0) {
        report_call(YARNEL_HERE, "stdout", errno);
        return 2;
    }
    if (s.reported)
        return 2;
    return s.found ? 0 : 1;
}

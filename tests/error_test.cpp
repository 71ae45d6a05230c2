// Every engine's failure taken as one yarnel::error: its kind, errno,
// position and message() as the programs print it.
#include "cli/errors.h"
#include "container_builder.h"
#include "stream_helpers.h"
#include <yarnel/error.h>
#include <yarnel/file_system.h>
#include <yarnel/input.h>
#include <yarnel/reader.h>
#include <yarnel/recovery.h>
#include <yarnel/salvage.h>
#include <yarnel/scan.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace yarnel;

namespace {

// "disk" in memory; reads of the sector that holds byte bad fail with
// failure.
class memory_system final : public file_system {
public:
    bytes data;
    // When empty, every read succeeds. The test can change it between runs, since handles look it
    // up at each read.
    std::optional<std::uint64_t> bad;
    int failure = EIO;

    std::unique_ptr<readable_file> open_read(const char *path, file_facts &facts, int &error) override
    {
        if (std::string(path) != "disk") {
            error = ENOENT;
            return nullptr;
        }
        // Starts from default values so that nothing the caller left in the structure can mix with
        // the facts set here.
        facts = file_facts{};
        facts.kind = input_kind::regular;
        facts.sized = true;
        facts.size = data.size();
        struct handle final : readable_file {
            explicit handle(memory_system &s) : s_(s) {}
            long long read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length, int &error) override
            {
                // A read at or past the end gives 0 bytes and no error, which is how end of file
                // is told apart from a failure.
                if (position >= s_.data.size())
                    return 0;
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(length, s_.data.size() - position));
                const std::uint64_t sector = input::sector_size;
                // A read fails when it starts no later than the bad byte's sector and reaches past
                // the bad byte. With bad at 5000, a read of 4096 bytes from 0 succeeds and one
                // from 4096 fails. Dividing by the sector size also fails a read that starts after
                // byte 5000 but within its sector.
                if (s_.bad && position / sector <= *s_.bad / sector && *s_.bad < position + n) {
                    error = s_.failure;
                    return -1;
                }
                std::memcpy(buffer, s_.data.data() + position, n);
                return static_cast<long long>(n);
            }
            // A reference and not a copy, so the system must outlive its open handles. Each test
            // declares it before the input that opens it.
            memory_system &s_;
        };
        return std::make_unique<handle>(*this);
    }
};

std::string system_words(int code)
{
    return std::strerror(code);
}

// The three frames of three_streams() start at 40, 68 and 2136.
TEST(Error, TheReadersFaultsAreErrorsOfTheirKind)
{
    const bytes good = build(three_streams());
    bytes bad_intro = good;
    bad_intro[3] = 9;
    bytes bad_type = good;
    // Offsets into a frame are added to the frame's start: byte 3 of the frame at 68 is byte 71 of
    // the data.
    bad_type[68 + 3] = 4;
    bytes bad_size = good;
    // Flips one bit of a size in the frame at 68. The mismatch is expected at 2136, the next
    // frame, and not where the byte was changed.
    bad_size[68 + 7] ^= 1;
    bytes no_count = good;
    // Leaves 0 and 8 in the last two bytes of the first frame's next size, from which no number of
    // streams can be worked out.
    no_count[40 + 6] = 0;
    no_count[40 + 7] = 8;
    struct error_case {
        const char *name;
        bytes data;
        std::optional<std::uint64_t> bad;
        int failure;
        fault_kind cause;
        error_kind kind;
        std::string message;
        int code;
        std::uint64_t position;
    };
    // Where a read fails, the position expected is the start of the frame being read: byte 5000 is
    // bad, but 2136 is reported. The two last cases differ only in errno: EIO makes the fault
    // unreadable, ENXIO a plain read error.
    const std::vector<error_case> cases = {
        {"a header field", bad_intro, {}, 0, fault_kind::header, error_kind::broken, "bad intro", 0, 0},
        {"cut in a chunk", bytes(good.begin(), good.end() - 10), {}, 0, fault_kind::truncated, error_kind::broken,
         "fread: unexpected EOF", 0, 2136},
        {"a frame's type", bad_type, {}, 0, fault_kind::bad_type, error_kind::broken, "expected 0x03 chunk", 0, 68},
        {"a frame's size", bad_size, {}, 0, fault_kind::bad_size, error_kind::broken,
         "size doesn't match calculated", 0, 2136},
        {"no stream count", no_count, {}, 0, fault_kind::stream_count, error_kind::broken,
         "can't deduce stream count from first next size ", 0, 40},
        {"a read error", good, 5000, ENXIO, fault_kind::read_error, error_kind::read,
         "fread: fread: " + system_words(ENXIO), ENXIO, 2136},
        {"an unreadable sector", good, 5000, EIO, fault_kind::unreadable, error_kind::unreadable,
         "fread: fread: " + system_words(EIO), EIO, 2136},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.name);
        memory_system fs;
        fs.data = c.data;
        fs.bad = c.bad;
        fs.failure = c.failure;
        input in;
        ASSERT_TRUE(in.open("disk", fs));
        frame_reader reader;
        // Small reads, so that a failure is met in the frame that holds it.
        if (reader.open(in, 0, input::sector_size)) {
            frame f;
            // next() returns false both at the end and on a failure, so the loop has nothing to do
            // and the reason is taken from failure() after it.
            while (reader.next(f)) {
            }
        }
        const fault &x = reader.failure();
        EXPECT_EQ(x.cause, c.cause);
        // Binding to the base type shows that the fault can be handed on as a plain error. It is a
        // reference, so no part of the fault is cut off by a copy.
        const yarnel::error &e = x;
        ASSERT_TRUE(e);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.kind, error_kind_of(x.cause));
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(splitter_message(x), c.message);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.position, c.position);
        // A listing names the read once.
        EXPECT_EQ(cli::scan_fault_text(x),
                  c.cause == fault_kind::unreadable ? "fread: " + system_words(EIO) : c.message);
    }
}

TEST(Error, TheScannersFailuresAreErrors)
{
    memory_system fs;
    fs.data = build(three_streams());
    // Pads the container with zeros, so that byte 400000 lies far behind it and is met by the
    // search for the next container and not within a frame.
    fs.data.resize(600000);
    fs.bad = 400000;
    fs.failure = ENXIO;
    input in;
    ASSERT_TRUE(in.open("disk", fs));
    scanner failing;
    scan_options small;
    small.block_size = 4096;
    failing.start(in, small);
    while (failing.next()) {
    }
    const yarnel::error &read = failing.failure();
    EXPECT_EQ(failing.failure().where, scan_failure::step::search);
    EXPECT_EQ(read.kind, error_kind::read);
    EXPECT_EQ(read.code, ENXIO);
    EXPECT_EQ(read.message(), "fread disk: " + system_words(ENXIO));
    EXPECT_EQ(read.path, "disk");
    // Where the search stood: within a block of the bad byte.
    EXPECT_LE(read.position, 400000u);
    // With blocks of 4096 the position must be above 400000 - 8192 = 391808 and at most 400000.
    // The exact value depends on how the search steps, so a range is checked.
    EXPECT_GT(read.position + 2 * small.block_size, 400000u);

    // A walk past the search's block that meets the failure: the
    // candidate's own words.
    fs.bad = 5000;
    input walked;
    ASSERT_TRUE(walked.open("disk", fs));
    scanner walker;
    walker.start(walked, small);
    while (walker.next()) {
    }
    EXPECT_EQ(walker.failure().where, scan_failure::step::candidate);
    EXPECT_EQ(walker.failure().position, 0u);
    EXPECT_EQ(walker.failure().message(), "the candidate at 0x0 cannot be read: " + system_words(ENXIO));

    // With no bad byte left, the stop asked for is the only thing that can end this scan early.
    fs.bad.reset();
    input stopped_in;
    ASSERT_TRUE(stopped_in.open("disk", fs));
    scanner stopped;
    scan_options stop;
    stop.block_size = 4096;
    stop.stop = [] { return true; };
    stopped.start(stopped_in, stop);
    while (stopped.next()) {
    }
    const yarnel::error &asked = stopped.failure();
    EXPECT_EQ(asked.kind, error_kind::stopped);
    EXPECT_EQ(asked.message(), "interrupted");
    // A stop is no system failure, so the code stays 0 and the message carries no system words.
    EXPECT_EQ(asked.code, 0);
}

// Keeps each frame without storing it, or fails the first one it is given. Gaps and the start are
// ignored, as these tests look only at the summary.
struct keeping_sink : salvage_sink {
    bool give_up = false;
    void start(const salvage_start &) override {}
    frame_kept take_frame(const frame &, unsigned, salvage_chunks &) override
    {
        return give_up ? frame_kept::failed : frame_kept::kept;
    }
    void take_gap(const salvage_gap &) override {}
};

TEST(Error, TheSalvagesFailuresAreErrors)
{
    // A header followed by only two 32-bit words: there is something at byte 40, but not enough to
    // settle a stream count.
    bytes header_only = good_header();
    append_32(header_only, 3);
    append_32(header_only, 1);
    const bytes good = build(three_streams());
    struct salvage_case {
        const char *name;
        bytes data;
        std::optional<std::uint64_t> bad;
        bool give_up;
        bool stop;
        salvage_step step;
        error_kind kind;
        std::string message;
        std::uint64_t position;
    };
    // Apart from the header-only data, each case salvages a good container and disturbs one thing.
    // A bad byte at 10 is inside the header, so the failure belongs to the open step at position
    // 0, while the others stop at the first frame, 40.
    const std::vector<salvage_case> cases = {
        {"no count", header_only, {}, false, false, salvage_step::count, error_kind::broken,
         "none of 1 to 509 fits at byte 40 or in the MiB after it", 40},
        {"a stop", good, {}, false, true, salvage_step::stop, error_kind::stopped, "interrupted", 40},
        {"the sink", good, {}, true, false, salvage_step::sink, error_kind::write, "the sink gave up", 40},
        {"the input", good, 10, false, false, salvage_step::open, error_kind::read,
         "fread header: fread header: " + system_words(ENXIO), 0},
    };
    for (const salvage_case &c : cases) {
        SCOPED_TRACE(c.name);
        memory_system fs;
        fs.data = c.data;
        fs.bad = c.bad;
        fs.failure = ENXIO;
        input in;
        ASSERT_TRUE(in.open("disk", fs));
        keeping_sink sink;
        sink.give_up = c.give_up;
        salvage_options options;
        if (c.stop)
            options.stop = [] { return true; };
        const salvage_summary s = salvage(in, options, sink);
        EXPECT_EQ(s.failure.step, c.step);
        const yarnel::error &e = s.failure;
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(e.position, c.position);
        // A salvage cut short must not count as clean, whichever step failed.
        EXPECT_FALSE(s.clean());
    }
    memory_system fs;
    fs.data = good;
    input in;
    ASSERT_TRUE(in.open("disk", fs));
    keeping_sink sink;
    const salvage_summary s = salvage(in, {}, sink);
    // The counterpart of the cases above: with nothing disturbed the error tests false and its
    // message is empty.
    EXPECT_FALSE(s.failure);
    EXPECT_EQ(s.failure.message(), "");
}

TEST(Error, TheRecoverysRefusalsAreErrors)
{
    // Named after the test, so that no other test is likely to create a file under this name while
    // the case relies on its absence.
    const std::string missing =
        std::string("error_test_") + testing::UnitTest::GetInstance()->current_test_info()->name() + ".missing";
    struct refusal {
        std::vector<std::string> images;
        error_kind kind;
        std::string message;
        int code;
    };
    const std::vector<refusal> cases = {
        {{}, error_kind::refused, "no image", 0},
        {{missing}, error_kind::open, missing + ": " + system_words(ENOENT), ENOENT},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.message);
        recovery r;
        EXPECT_FALSE(r.open(c.images, "error_test_out", {}));
        const yarnel::error &e = r.failure();
        // Both refusals belong to the image step. An empty list has no errno and is refused, while
        // a missing file keeps ENOENT and is named in the message.
        EXPECT_EQ(r.failure().where, recovery_failure::step::image);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message(), c.message);
    }
}

// As the programs print an error: the call shape with the system's words,
// else the check shape; a name's controls escaped.
TEST(Error, AReportIsOfTheShapeItsErrnoGives)
{
    struct shape_case {
        yarnel::error e;
        std::string printed;  // after "error_test.cpp:LINE:TestBody"
    };
    // The first error has an errno, so the message follows the colon directly and the system's
    // words come after it; the newline in its name is printed as \x0a. The second has none, so a
    // space precedes the message, and its position 7 is not printed.
    const std::vector<shape_case> cases = {
        {{error_kind::open, ENOENT, 0, "fopen a\nb", "a\nb"}, ":fopen a\\x0ab: " + system_words(ENOENT) + "\n"},
        {{error_kind::stopped, 0, 7, "interrupted", ""}, ": interrupted\n"},
    };
    for (const shape_case &c : cases) {
        testing::internal::CaptureStderr();
        // The report must be made on the very next line, since its own line number is part of the
        // expected text. Anything put between the two makes the test fail.
        const int line = __LINE__ + 1;
        cli::report_error(YARNEL_HERE, c.e);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "error_test.cpp:" + std::to_string(line) + ":TestBody" + c.printed);
    }
}

} // namespace

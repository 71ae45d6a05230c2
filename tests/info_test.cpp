// The walk of a container for what it holds, on a file system in memory
// that can fail a sector, and on a C stream.
#include "container_builder.h"

#include <yarnel/file_system.h>
#include <yarnel/info.h>
#include <yarnel/input.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace yarnel;

namespace {

// One file, "disk", whose bytes lie at base; reads of the sector bad fail
// with error.
class memory_system final : public file_system {
public:
    bytes data;
    // Where data begins in the file. Positions below it read as zeros, so a container can lie at a
    // huge offset without the memory for what precedes it.
    std::uint64_t base = 0;
    // A sector number counted from the start of the file, not from base; no value means that every
    // read succeeds.
    std::optional<std::uint64_t> bad;
    int error = EIO;

    // Any path opens. The size is taken now, but the handle reads through a reference to this
    // object, which must outlive it and should not change while it is open.
    std::unique_ptr<readable_file> open_read(const char *, file_facts &facts, int &) override
    {
        facts = file_facts{};
        facts.kind = input_kind::regular;
        facts.sized = true;
        facts.size = base + data.size();
        struct handle final : readable_file {
            explicit handle(const memory_system &s) : s_(s) {}
            long long read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length, int &failure) override
            {
                const std::uint64_t end = s_.base + s_.data.size();
                if (position >= end || length == 0)
                    return 0;
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, end - position));
                // Both ranges are half open, and a read that touches the sector by one byte fails
                // whole. With bad at 8, a read of one sector from the start of sector 7 ends where
                // 8 begins and succeeds; a read of two sectors from there fails.
                if (s_.bad && *s_.bad * input::sector_size < position + n &&
                    (*s_.bad + 1) * input::sector_size > position) {
                    failure = s_.error;
                    return -1;
                }
                for (std::size_t i = 0; i < n; ++i)
                    buffer[i] = position + i < s_.base ? 0 : s_.data[static_cast<std::size_t>(position + i - s_.base)];
                return static_cast<long long>(n);
            }
            const memory_system &s_;
        };
        return std::make_unique<handle>(*this);
    }
};

// Each call opens a fresh input, since an input remembers the sectors it found bad and would not
// read them again.
container_info walk_in_memory(memory_system &system, std::uint64_t offset = 0, const info_options &options = {})
{
    input in;
    EXPECT_TRUE(in.open("disk", system));
    return walk_container(in, offset, options);
}

container_info walk_stream(const bytes &data, const info_options &options = {})
{
    std::FILE *f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    // The bytes must leave the stream's buffer before the walk reads them. The position is still
    // at the end of the data, so the walk has to go to offset 0 itself.
    EXPECT_EQ(std::fflush(f), 0);
    container_info i = walk_container(f, 0, frame_reader::start::seek, options);
    (void)std::fclose(f);
    return i;
}

} // namespace

TEST(Info, ASoundContainerFromEitherSource)
{
    memory_system system;
    system.data = build(three_streams());
    for (const container_info &i : {walk_in_memory(system), walk_stream(system.data)}) {
        EXPECT_TRUE(i.sound());
        EXPECT_FALSE(i.read_failed());
        ASSERT_TRUE(i.have_header);
        const std::vector<header_field> fields = i.fields();
        ASSERT_EQ(fields.size(), 6u);
        EXPECT_EQ(fields[0].name, "intro");
        EXPECT_EQ(fields[0].value, 0x02230008u);
        for (const header_field &f : fields)
            EXPECT_EQ(f.verdict, "ok") << f.offset;
        EXPECT_EQ(i.free_bytes()[0], 0x11);
        EXPECT_EQ(i.free_bytes()[15], 0x44);
        // The size of the second frame as the first one announces it: 8 fixed bytes, a table of 12
        // for three streams, and chunks of 2000 and 48 bytes.
        EXPECT_EQ(i.first_next_size, std::optional<std::uint32_t>(8 + 12 + 2048));
        EXPECT_EQ(i.stream_count, 3u);
        EXPECT_EQ(i.frames, 3u);
        // Summed over the frames: stream 0 has a chunk in all three, stream 1 in the first two,
        // stream 2 only in the last.
        EXPECT_EQ(i.stream_bytes, (std::vector<std::uint64_t>{5 + 2000 + 1, 3 + 48, 5000}));
        EXPECT_TRUE(i.heads.empty());
    }
}

TEST(Info, BrokenContainersStopAtTheirFirstFault)
{
    const bytes good = build(three_streams());
    // The header takes 40 bytes and the first frame 20 plus its chunks of 5 and 3, so the second
    // frame begins at 68.
    const std::size_t second = 40 + 20 + 8;  // the second frame's type
    // What each case must give: frame is the index of the frame at fault, or -1 when the fault
    // lies before the first. frames and stream_0 count only the whole frames before it.
    struct one {
        const char *name;
        bytes data;
        fault_kind kind;
        std::int64_t frame;
        std::uint64_t frames;
        unsigned streams;
        std::uint64_t stream_0;
    };
    std::vector<test_frame> wrong_type = three_streams();
    wrong_type[1].type = 4;
    std::vector<test_frame> wrong_size = three_streams();
    // The wrong size is written in the first frame but shows at the second, whose true size
    // differs; the first still counts as whole.
    wrong_size[0].next_size = true_size(wrong_size[1]) + 0x800;  // still three streams
    bytes bad_intro = good;
    bad_intro[3] = 0x09;
    // Cut by its last byte, the container keeps two whole frames, and stream 0 counts 5 + 2000 =
    // 2005. Its one byte in the third frame is present but not counted, as that frame is not
    // whole. The cut at second + 10 falls two bytes into the size table.
    const std::vector<one> cases = {
        {"a type", build(wrong_type), fault_kind::bad_type, 1, 1, 3, 5},
        {"a size", build(wrong_size), fault_kind::bad_size, 1, 1, 3, 5},
        {"cut in the last chunk", bytes(good.begin(), good.end() - 1), fault_kind::truncated, 2, 2, 3, 2005},
        {"cut in the size table", bytes(good.begin(), good.begin() + second + 10), fault_kind::truncated, 1, 1, 3, 5},
        {"the intro", bad_intro, fault_kind::header, -1, 0, 0, 0},
        {"cut in the header", bytes(good.begin(), good.begin() + 20), fault_kind::truncated, -1, 0, 0, 0},
    };
    for (const one &c : cases) {
        memory_system system;
        system.data = c.data;
        const container_info i = walk_in_memory(system);
        EXPECT_FALSE(i.sound()) << c.name;
        EXPECT_FALSE(i.read_failed()) << c.name;
        EXPECT_EQ(i.first.cause, c.kind) << c.name;
        EXPECT_EQ(i.first.frame, c.frame) << c.name;
        EXPECT_EQ(i.frames, c.frames) << c.name;
        EXPECT_EQ(i.stream_count, c.streams) << c.name;
        // A fault in the header leaves the stream count at 0, so there may be no first element to
        // compare.
        if (c.streams != 0) {
            EXPECT_EQ(i.stream_bytes[0], c.stream_0) << c.name;
        }
    }
    memory_system system;
    system.data = build(wrong_type);
    const container_info typed = walk_in_memory(system);
    EXPECT_EQ(typed.first.expected, 3u);
    EXPECT_EQ(typed.first.found, 4u);
    // A wrong intro stops the walk, yet the whole header was read, so each field still gets its
    // own verdict. Twenty bytes are only half a header and give no fields.
    system.data = bad_intro;
    const std::vector<header_field> fields = walk_in_memory(system).fields();
    ASSERT_EQ(fields.size(), 6u);
    EXPECT_EQ(fields[0].verdict, "bad intro");
    EXPECT_EQ(fields[1].verdict, "ok");
    system.data.resize(20);
    EXPECT_TRUE(walk_in_memory(system).fields().empty());
}

TEST(Info, AnUnreadableSectorIsAFailedReadNotABrokenContainer)
{
    const bytes good = build(three_streams());
    // The third frame's chunk of 5000 bytes holds sector 8. EIO is that
    // sector alone, read around; any other error fails the read that met it,
    // here the walk's first.
    struct one {
        int error;
        fault_kind kind;
        std::int64_t frame;
        // The first two frames end at 40 + 28 + 2068 = 2136, before the bad sector, so they count
        // when only that sector is lost. When the first read fails outright, nothing does.
        std::uint64_t frames;
    };
    for (const one &c : {one{EIO, fault_kind::unreadable, 2, 2}, one{ENXIO, fault_kind::read_error, -1, 0}}) {
        memory_system system;
        system.data = good;
        system.bad = 8;
        system.error = c.error;
        const container_info i = walk_in_memory(system);
        EXPECT_FALSE(i.sound()) << c.error;
        EXPECT_TRUE(i.read_failed()) << c.error;
        EXPECT_EQ(i.first.cause, c.kind) << c.error;
        // The system's error number must come through unchanged.
        EXPECT_EQ(i.first.code, c.error) << c.error;
        EXPECT_EQ(i.first.frame, c.frame) << c.error;
        EXPECT_EQ(i.frames, c.frames) << c.error;
    }
}

TEST(Info, RefusalStopAndHeadsAsTheCallerAsks)
{
    memory_system system;
    system.data = build(three_streams());

    info_options refusing;
    unsigned asked = 0;
    // The callback gets the stream count before any frame is counted, and the text it returns
    // becomes the error's message.
    refusing.refuse = [&asked](unsigned count) {
        asked = count;
        return std::string("stream file c_001 is the input");
    };
    const container_info refused = walk_in_memory(system, 0, refusing);
    EXPECT_EQ(asked, 3u);
    EXPECT_EQ(refused.first.kind, error_kind::refused);
    EXPECT_EQ(refused.first.message(), "stream file c_001 is the input");
    // A refusal is the caller's decision: the container is not sound, but neither a fault in it
    // nor a failed read is reported.
    EXPECT_EQ(refused.first.cause, fault_kind::none);
    EXPECT_FALSE(refused.sound());
    EXPECT_FALSE(refused.read_failed());
    EXPECT_EQ(refused.stream_count, 3u);
    EXPECT_EQ(refused.frames, 0u);

    info_options stopping;
    int frames_asked = 0;
    // Answers false the first time and true the second, so exactly one frame is walked before the
    // stop takes hold.
    stopping.stop = [&frames_asked] { return ++frames_asked > 1; };
    const container_info stopped = walk_in_memory(system, 0, stopping);
    EXPECT_EQ(stopped.first.kind, error_kind::stopped);
    EXPECT_EQ(stopped.first.message(), "interrupted");
    EXPECT_FALSE(stopped.sound());
    EXPECT_FALSE(stopped.read_failed());
    EXPECT_EQ(stopped.frames, 1u);

    info_options heads;
    // Keeps up to four bytes from the start of each stream; the byte totals must not change for
    // it.
    heads.head_bytes = 4;
    const container_info headed = walk_in_memory(system, 0, heads);
    EXPECT_TRUE(headed.sound());
    EXPECT_EQ(headed.stream_bytes, (std::vector<std::uint64_t>{5 + 2000 + 1, 3 + 48, 5000}));
    const bytes first = counting(5);
    ASSERT_EQ(headed.heads.size(), 3u);
    EXPECT_EQ(headed.heads[0], bytes(first.begin(), first.begin() + 4));
    // A head is gathered across frames: three bytes come from the stream's chunk in the first
    // frame, the fourth from its chunk in the second.
    EXPECT_EQ(headed.heads[1], (bytes{0xaa, 0xaa, 0xaa, 2}));
    EXPECT_EQ(headed.heads[2], bytes(4, 9));
}

TEST(Info, AFirstFramePastTheSplittersReachIsNotAFailedRead)
{
    // Where long has 64 bits, no input reaches that far.
    if (static_cast<std::uint64_t>(LONG_MAX) > UINT32_MAX)
        GTEST_SKIP() << "long has 64 bits";
    memory_system system;
    system.data = build(three_streams());
    for (const std::uint64_t base : {static_cast<std::uint64_t>(LONG_MAX) - 40, static_cast<std::uint64_t>(LONG_MAX) - 39}) {
        // The header is 40 bytes long, so the first base puts the first frame exactly at LONG_MAX,
        // which is still accepted, and the second puts it one byte past, which is refused.
        system.base = base;
        const container_info i = walk_in_memory(system, base);
        const bool beyond = base > static_cast<std::uint64_t>(LONG_MAX) - 40;
        EXPECT_EQ(i.first.kind, beyond ? error_kind::refused : error_kind::none) << base;
        EXPECT_EQ(i.sound(), !beyond) << base;
        EXPECT_FALSE(i.read_failed()) << base;
        if (beyond) {
            EXPECT_EQ(i.first.message(), "offset too large");
            // The header lies within reach and is still reported; the stream count stays 0 because
            // the walk ends before the first frame.
            EXPECT_TRUE(i.have_header);
            EXPECT_EQ(i.stream_count, 0u);
        }
    }
}

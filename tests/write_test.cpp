// Checked writes, their seek twins, and the alignment fill.
#include "report_matcher.h"
#include "stream_helpers.h"
#include <yarnel/util.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

using namespace yarnel;

namespace {

// One writer with its seeking twin. The result is a field of its own because put_byte returns 0 on
// success, while the wider ones return the number of bytes written.
struct write_case {
    const char *name;
    int (*write)(std::uint32_t, std::FILE *);
    int (*write_seek)(std::uint32_t, long, std::FILE *);
    std::uint32_t value;
    bytes expected;
    int result;
};

// The values have bits above the written width and bytes of 0x80 or more, so a missing mask or a
// sign extension would show: 0xabcd8001 must leave just 80 01, or 01 80 in little-endian order.
const write_case write_cases[] = {
    {"put_byte", put_byte, put_byte_seek, 0xabcdef80, {0x80}, 0},
    {"put_16_be", put_16_be, put_16_be_seek, 0xabcd8001, {0x80, 0x01}, 2},
    {"put_16_le", put_16_le, put_16_le_seek, 0xabcd8001, {0x01, 0x80}, 2},
    {"put_32_be", put_32_be, put_32_be_seek, 0x80a1b2ff, {0x80, 0xa1, 0xb2, 0xff}, 4},
    {"put_32_le", put_32_le, put_32_le_seek, 0x80a1b2ff, {0xff, 0xb2, 0xa1, 0x80}, 4},
};

TEST(Write, EveryWidthAndOrderWithItsResult)
{
    for (const auto &c : write_cases) {
        SCOPED_TRACE(c.name);
        std::FILE *s = stream_with({0xee});
        ASSERT_NE(s, nullptr);
        // stream_with rewinds, so without this seek the write would overwrite the 0xee byte
        // instead of following it.
        std::fseek(s, 0, SEEK_END);
        EXPECT_EQ(c.write(c.value, s), c.result);
        bytes expected = {0xee};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(contents(s), expected);
        std::fclose(s);
    }
}

TEST(Write, SeekTwinsOverwriteAtAbsoluteOffsets)
{
    for (const auto &c : write_cases) {
        SCOPED_TRACE(c.name);
        std::FILE *s = stream_with(bytes(8, 0xee));
        ASSERT_NE(s, nullptr);
        // Offset 3 in eight bytes leaves filler on both sides even for four-byte writes, which
        // cover 3 to 6. A write at the wrong place or of the wrong length therefore alters a
        // neighbour.
        EXPECT_EQ(c.write_seek(c.value, 3, s), c.result);
        bytes expected(8, 0xee);
        std::copy(c.expected.begin(), c.expected.end(), expected.begin() + 3);
        EXPECT_EQ(contents(s), expected);
        std::fclose(s);
    }
}

TEST(Write, BlocksAndTheirTwin)
{
    std::FILE *s = stream_with({});
    const bytes data = counting(5000);
    EXPECT_EQ(put_bytes(s, data.data(), data.size()), 5000u);
    // The first three source bytes, 0 1 2, land on offsets 2 to 4, so the stream then begins 0 1 0
    // 1 2 5.
    EXPECT_EQ(put_bytes_seek(2, s, data.data(), 3), 3u);
    EXPECT_EQ(put_bytes(s, data.data(), 0), 0u);
    bytes expected = data;
    expected[2] = 0;
    expected[3] = 1;
    expected[4] = 2;
    EXPECT_EQ(contents(s), expected);
    std::fclose(s);
}

// The end is both the value put_align returns and the length of the stream afterwards.
struct align_case {
    long offset;
    long align;
    long end;
};

TEST(PutAlign, FillsWithZerosUpToTheNextMultiple)
{
    const align_case cases[] = {
        {8, 4, 8}, {9, 4, 12}, {0, 2048, 0}, {1, 2048, 2048}, {5, 1, 5}, {10, 16, 16}, {16, 16, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        SCOPED_TRACE(c.align);
        std::FILE *s = stream_with(bytes(static_cast<std::size_t>(c.offset), 0xee));
        ASSERT_NE(s, nullptr);
        // From offset 9 with alignment 4, three zeros follow and the result is 12; from 8 nothing
        // is written and 8 comes back.
        EXPECT_EQ(put_align(c.offset, c.align, s), c.end);
        bytes expected(static_cast<std::size_t>(c.offset), 0xee);
        expected.resize(static_cast<std::size_t>(c.end), 0);
        EXPECT_EQ(contents(s), expected);
        std::fclose(s);
    }
}

using WriteDeathTest = testing::Test;

TEST(WriteDeathTest, BadAlignmentIsReportedNotDivided)
{
    // Zero would divide by zero in a remainder, so it has to be rejected before any arithmetic.
    for (const long align : {0L, -4L}) {
        SCOPED_TRACE(align);
        EXPECT_EXIT(put_align(9, align, stream_with({})), testing::ExitedWithCode(1),
                    is_report("util.cpp", "put_align", ": alignment must be positive\n"));
    }
}

TEST(WriteDeathTest, FailedPositioningNamesTheTwin)
{
    EXPECT_EXIT(put_32_le_seek(1, -1, stream_with({})), testing::ExitedWithCode(1),
                is_report_with_error("util.cpp", "put_32_le_seek", ":fseek: "));
    // The null data and zero length do not matter here: positioning at -1 must fail first.
    EXPECT_EXIT(put_bytes_seek(-1, stream_with({}), nullptr, 0), testing::ExitedWithCode(1),
                is_report_with_error("util.cpp", "put_bytes_seek", ":fseek: "));
    // Inside put_align the failure is the called function's.
    EXPECT_EXIT(put_align(-3, 4, stream_with({})), testing::ExitedWithCode(1),
                is_report_with_error("util.cpp", "put_byte_seek", ":fseek: "));
}

TEST(WriteDeathTest, ShortWritesAreLabelled)
{
    // Without such a device a failing write cannot be provoked, so the test is skipped instead of
    // passing unproven.
    if (full_device() == nullptr)
        GTEST_SKIP() << "no always-full device here";
    EXPECT_EXIT(put_32_be(1, full_device()), testing::ExitedWithCode(1),
                is_report_with_error("util.cpp", "put_32_be", ":fwrite: fwrite: "));
    EXPECT_EXIT(put_byte(1, full_device()), testing::ExitedWithCode(1),
                is_report_with_error("util.cpp", "put_byte", ":fwrite: fwrite: "));
    // Offset 1 needs three fill bytes. Positioning works and the write fails, so put_byte is named
    // here, not put_byte_seek.
    EXPECT_EXIT(put_align(1, 4, full_device()), testing::ExitedWithCode(1),
                is_report_with_error("util.cpp", "put_byte", ":fwrite: fwrite: "));
}

} // namespace

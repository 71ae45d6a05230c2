// Checked reads, their seek twins, and the copies.
#include "report_matcher.h"
#include "stream_helpers.h"
#include <yarnel/util.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

using namespace yarnel;

namespace {

// Runs the checked readers over nine known bytes, first from the current position and then at
// absolute offsets, and after that the copies between streams. Failures must end the process with
// status 1 and a report naming the function concerned, so those calls run in a child under
// EXPECT_EXIT. Neighbouring bytes of the pattern differ, so a swapped order or a wrong offset
// changes the result.
const bytes pattern = {0x80, 0x01, 0xfe, 0x7f, 0x00, 0xff, 0x12, 0x34, 0x56};

TEST(Read, EveryWidthAndOrderFromTheCurrentPosition)
{
    std::FILE *s = stream_with(pattern);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(get_byte(s), 0x80);
    EXPECT_EQ(get_16_be(s), 0x01fe);
    EXPECT_EQ(get_16_le(s), 0x007f);
    // 1 + 2 + 2 + 4 bytes take up the whole pattern, so each width must have advanced by exactly
    // its own size.
    EXPECT_EQ(get_32_be(s), 0xff123456u);
    std::rewind(s);
    EXPECT_EQ(get_32_le(s), 0x7ffe0180u);
    std::rewind(s);
    EXPECT_EQ(get_64_be(s), 0x8001fe7f00ff1234u);
    std::uint8_t block[3] = {};
    // The eight-byte read leaves only the ninth byte, 0x56.
    EXPECT_EQ(get_bytes(s, block, 1), 1u);
    EXPECT_EQ(block[0], 0x56);
    std::fclose(s);
}

TEST(Read, SeekTwinsReadAtAbsoluteOffsets)
{
    std::FILE *s = stream_with(pattern);
    ASSERT_NE(s, nullptr);
    // Reading at 5 first leaves the stream at its end; the next call must go back to 0 by itself.
    EXPECT_EQ(get_32_be_seek(5, s), 0xff123456u);
    EXPECT_EQ(get_byte_seek(0, s), 0x80);
    EXPECT_EQ(get_16_be_seek(1, s), 0x01fe);
    EXPECT_EQ(get_16_le_seek(1, s), 0xfe01);
    EXPECT_EQ(get_32_le_seek(0, s), 0x7ffe0180u);
    EXPECT_EQ(get_64_be_seek(1, s), 0x01fe7f00ff123456u);
    std::uint8_t block[2] = {};
    EXPECT_EQ(get_bytes_seek(3, s, block, 2), 2u);
    EXPECT_EQ(block[0], 0x7f);
    EXPECT_EQ(block[1], 0x00);
    std::fclose(s);
}

using ReadDeathTest = testing::Test;

TEST(ReadDeathTest, ShortReadsAtEndOfFile)
{
    EXPECT_EXIT((void)get_32_be(stream_with({1, 2, 3})), testing::ExitedWithCode(1),
                is_report("util.cpp", "get_32_be", ":fread: unexpected EOF\n"));
    EXPECT_EXIT((void)get_64_be(stream_with(bytes(7))), testing::ExitedWithCode(1),
                is_report("util.cpp", "get_64_be", ":fread: unexpected EOF\n"));
    EXPECT_EXIT(
        {
            std::uint8_t block[4];
            get_bytes(stream_with({1}), block, 4);
        },
        testing::ExitedWithCode(1), is_report("util.cpp", "get_bytes", ":fread: unexpected EOF\n"));
    // Positioning past the end succeeds; the read then comes up short.
    EXPECT_EXIT((void)get_byte_seek(100, stream_with({1})), testing::ExitedWithCode(1),
                is_report("util.cpp", "get_byte", ":fread: unexpected EOF\n"));
}

TEST(ReadDeathTest, FailedPositioningNamesTheTwin)
{
    // The seek itself fails here, so the report names get_32_be_seek; a short read after a good
    // seek names the plain reader instead.
    EXPECT_EXIT((void)get_32_be_seek(-1, stream_with(pattern)), testing::ExitedWithCode(1),
                is_report_with_error("util.cpp", "get_32_be_seek", ":fseek: "));
    EXPECT_EXIT(dump(stream_with(pattern), stream_with({}), -4, 1), testing::ExitedWithCode(1),
                is_report_with_error("util.cpp", "dump", ":fseek: "));
}

TEST(ReadDeathTest, ReadErrorEndsWithTheLabelledDescription)
{
    EXPECT_EXIT(
        {
            std::FILE *write_only = std::fopen("read_test_write_only.tmp", "wb");
            (void)get_16_le(write_only);
        },
        testing::ExitedWithCode(1), is_report_with_error("util.cpp", "get_16_le", ":fread: fread: "));
    // The child made the file and has exited, so the parent clears it away.
    std::remove("read_test_write_only.tmp");
}

TEST(Dump, CopiesAnySizeExactly)
{
    // 2047 to 2049 and 4096 lie on multiples of 2048 or next to them; 10000 leaves a rest of 1808.
    for (const std::uint32_t size : {1u, 2047u, 2048u, 2049u, 4096u, 10000u}) {
        SCOPED_TRACE(size);
        // One byte is read beforehand and two stay behind the copy, which must not take them.
        const bytes data = counting(size + 3);
        std::FILE *in = stream_with(data);
        std::FILE *out = stream_with({0xaa});
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
        // Puts the copy after 0xaa, which shows that dump_here writes at the current position.
        std::fseek(out, 0, SEEK_END);
        (void)get_byte(in);
        dump_here(in, out, size);
        // The copy leaves in just after the bytes it took.
        EXPECT_EQ(std::ftell(in), static_cast<long>(size) + 1);
        bytes expected = {0xaa};
        expected.insert(expected.end(), data.begin() + 1, data.begin() + 1 + static_cast<std::ptrdiff_t>(size));
        EXPECT_EQ(contents(out), expected);
        std::fclose(in);
        std::fclose(out);
    }
}

TEST(Dump, ZeroSizeTouchesNeitherStream)
{
    // Null streams have nothing to read or write, so a zero size has to return before the first
    // use of either.
    dump_here(nullptr, nullptr, 0);
}

TEST(Dump, PositionsFirst)
{
    const bytes data = counting(3000);
    std::FILE *in = stream_with(data);
    std::FILE *out = stream_with({});
    // 900 + 2100 is 3000, so the copy ends on the last byte of the input.
    dump(in, out, 900, 2100);
    EXPECT_EQ(contents(out), bytes(data.begin() + 900, data.end()));
    std::fclose(in);
    std::fclose(out);
}

TEST(ReadDeathTest, DumpReportsShortRead)
{
    // One byte is missing, and only after the first 2048 were there to copy.
    EXPECT_EXIT(dump_here(stream_with(counting(2048 + 10)), stream_with({}), 2048 + 11), testing::ExitedWithCode(1),
                is_report("util.cpp", "dump_here", ":fread: unexpected EOF\n"));
}

TEST(ReadDeathTest, DumpReportsFailedWrite)
{
    if (full_device() == nullptr)
        GTEST_SKIP() << "no always-full device here";
    EXPECT_EXIT(dump_here(stream_with(counting(10)), full_device(), 10), testing::ExitedWithCode(1),
                is_report_with_error("util.cpp", "dump_here", ":fwrite: fwrite: "));
}

} // namespace

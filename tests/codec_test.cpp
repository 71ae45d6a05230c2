// Byte-order codecs, read_long and put_spaces.
#include "report_matcher.h"
#include "stream_helpers.h"
#include <yarnel/util.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

using namespace yarnel;

// Checks integer decoding and encoding against fixed tables, then number parsing and space
// writing. The decoders run at compile time here and at run time below, where one table of byte
// patterns serves both reading and writing, and guard bytes of 0xee show writes that stray. Texts
// that make read_long end the process run under EXPECT_EXIT in a child, so the loop can go on to
// the next one.
constexpr std::uint8_t intro[] = {0x02, 0x23, 0x00, 0x08};
static_assert(peek_32_be(intro) == 0x02230008);
static_assert(peek_16_le(intro + 2) == 0x0800);

namespace {

// The two values are readings of the same bytes: 01 80 7f fe is 0x01807ffe from the front and
// 0xfe7f8001 from the back, so a new row has to keep all three in step.
struct case32 {
    std::uint8_t bytes[4];
    std::uint32_t be;
    std::uint32_t le;
};

const case32 cases32[] = {
    {{0x00, 0x00, 0x00, 0x00}, 0x00000000, 0x00000000},
    {{0xff, 0xff, 0xff, 0xff}, 0xffffffff, 0xffffffff},
    {{0x80, 0x00, 0x00, 0x00}, 0x80000000, 0x00000080},
    {{0x00, 0x00, 0x00, 0x80}, 0x00000080, 0x80000000},
    {{0xaa, 0x55, 0xaa, 0x55}, 0xaa55aa55, 0x55aa55aa},
    {{0x01, 0x80, 0x7f, 0xfe}, 0x01807ffe, 0xfe7f8001},
    {{0x02, 0x23, 0x00, 0x08}, 0x02230008, 0x08002302},
    {{0x50, 0x00, 0x00, 0x00}, 0x50000000, 0x00000050},
    {{0x00, 0x00, 0x00, 0x28}, 0x00000028, 0x28000000},
};

TEST(Codec, Peek32BothOrdersUnaligned)
{
    for (const auto &c : cases32) {
        SCOPED_TRACE(c.be);
        std::uint8_t buffer[5] = {0xee};
        for (int i = 0; i < 4; ++i)
            buffer[1 + i] = c.bytes[i];
        EXPECT_EQ(peek_32_be(buffer + 1), c.be);
        EXPECT_EQ(peek_32_le(buffer + 1), c.le);
        // The 16-bit decoders on the first two bytes of the same pattern.
        EXPECT_EQ(peek_16_be(buffer + 1), c.be >> 16);
        // The first two bytes are the low half of the little-endian word: 01 80 reads as 0x8001,
        // the end of 0xfe7f8001.
        EXPECT_EQ(peek_16_le(buffer + 1), c.le & 0xffff);
    }
}

TEST(Codec, Poke32WritesExactBytes)
{
    for (const auto &c : cases32) {
        SCOPED_TRACE(c.be);
        std::uint8_t be[5] = {0xee, 0xee, 0xee, 0xee, 0xee};
        std::uint8_t le[5] = {0xee, 0xee, 0xee, 0xee, 0xee};
        // Each order gets its own reading, so both calls must leave the same bytes.
        poke_32_be(c.be, be + 1);
        poke_32_le(c.le, le + 1);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(be[1 + i], c.bytes[i]) << i;
            EXPECT_EQ(le[1 + i], c.bytes[i]) << i;
        }
        EXPECT_EQ(be[0], 0xee);
        EXPECT_EQ(le[0], 0xee);
    }
}

TEST(Codec, Poke16TakesOnlyLowBits)
{
    // The last three have bits above the low 16 that must be dropped: 0xabcd8001 is stored
    // big-endian as 80 01, and 0xffff0000 as 00 00.
    const std::uint32_t values[] = {0x0000, 0xffff, 0x8001, 0x1234, 0xabcd8001, 0xffff0000, 0x00017fff};
    for (const std::uint32_t v : values) {
        SCOPED_TRACE(v);
        std::uint8_t buffer[4] = {0xee, 0xee, 0xee, 0xee};
        poke_16_be(v, buffer + 1);
        EXPECT_EQ(buffer[1], (v >> 8) & 0xff);
        EXPECT_EQ(buffer[2], v & 0xff);
        EXPECT_EQ(buffer[3], 0xee);
        EXPECT_EQ(peek_16_be(buffer + 1), v & 0xffff);
        poke_16_le(v, buffer + 1);
        EXPECT_EQ(buffer[1], v & 0xff);
        EXPECT_EQ(buffer[2], (v >> 8) & 0xff);
        EXPECT_EQ(buffer[3], 0xee);
        EXPECT_EQ(peek_16_le(buffer + 1), v & 0xffff);
    }
}

TEST(Codec, Peek64NearEveryPowerOfTwo)
{
    for (int k = 0; k < 64; ++k) {
        const std::uint64_t power = std::uint64_t{1} << k;
        // Next to a power of two, carries cross byte borders. At k = 63 power + 1 is
        // 0x8000000000000001, so nothing overflows.
        for (const std::uint64_t v : {power - 1, power, power + 1, ~power}) {
            SCOPED_TRACE(v);
            std::uint8_t buffer[9];
            for (int i = 0; i < 8; ++i)
                buffer[1 + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
            EXPECT_EQ(peek_64_be(buffer + 1), v);
        }
    }
}

struct long_case {
    const char *text;
    long value;
};

TEST(ReadLong, AcceptsWholeNumbersInEveryBase)
{
    // A leading 0 means octal, so 050 is 40, and an empty text is 0. 2147483647 still fits where
    // long has 32 bits.
    const long_case cases[] = {
        {"40", 40},     {"0x28", 40},  {"0X28", 40}, {"050", 40}, {"  40", 40}, {"\t0x28", 40},
        {"+40", 40},    {"-40", -40},  {"0", 0},     {"", 0},     {"512", 512}, {"0x200", 512},
        {"2147483647", 2147483647L}, {"-0x10", -16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_long(c.text), c.value);
    }
}

using ReadLongDeathTest = testing::Test;

TEST(ReadLongDeathTest, JunkAfterTheNumber)
{
    // Space may lead but not trail. 0x and 09 stop after their 0, since neither a lone x nor a 9
    // belongs to the number.
    for (const char *text : {"40 ", "40abc", "0x", "09", "abc", "1.5", "0x28g"}) {
        SCOPED_TRACE(text);
        EXPECT_EXIT((void)read_long(text), testing::ExitedWithCode(1),
                    is_report("util.cpp", "read_long", ": bad number format\n"));
    }
}

TEST(ReadLongDeathTest, OutOfRangeIsARangeErrorEvenWithJunk)
{
    // These values exceed even a 64-bit long. The third also has junk behind it, and the range
    // error must win.
    for (const char *text : {"99999999999999999999", "-99999999999999999999", "99999999999999999999x"}) {
        SCOPED_TRACE(text);
        EXPECT_EXIT((void)read_long(text), testing::ExitedWithCode(1),
                    is_report_with_error("util.cpp", "read_long", ":strtol: "));
    }
}

TEST(PutSpaces, WritesTheAbsoluteCount)
{
    for (const int count : {0, 1, 3, -3, 40}) {
        SCOPED_TRACE(count);
        std::FILE *stream = temporary_stream();
        ASSERT_NE(stream, nullptr);
        const int written = put_spaces(stream, count);
        const int expected = count < 0 ? -count : count;
        EXPECT_EQ(written, expected);
        std::rewind(stream);
        // 64 exceeds the largest count, 40, so surplus characters would be read as well; the
        // resize trims to what fread returned.
        std::string text(64, '\0');
        text.resize(std::fread(text.data(), 1, text.size(), stream));
        EXPECT_EQ(text, std::string(static_cast<std::size_t>(expected), ' '));
        std::fclose(stream);
    }
}

} // namespace

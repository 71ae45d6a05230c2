// The input over a file system of the test's own that fails its reads where
// asked: bad sectors, EINTR, short reads, and the reads each sector got.
#include <yarnel/file_system.h>
#include <yarnel/input.h>
#include <yarnel/mapfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace yarnel;

namespace {

using bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t sector = input::sector_size;

bytes pattern(std::size_t length)
{
    bytes data(length);
    for (std::size_t i = 0; i < length; ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + 1);
    return data;
}

// One file in memory with its faults and its counters.
struct disk {
    bytes data;
    // Sectors whose reads fail with EIO, and how many failures each has
    // left (a negative count never runs out).
    std::map<std::uint64_t, int> bad;
    // Every call fails with EINTR first, once.
    bool interrupt = false;
    // Each call gives at most this many bytes (0: all asked for).
    std::size_t most = 0;
    // A call is sent on in requests of this many bytes (0: one), as a kernel
    // sends a read to a disk: a failed request after good ones ends the call
    // short.
    std::size_t request = 0;
    // Reads that touched each sector, and those of them that failed.
    std::map<std::uint64_t, int> reads, failed;
    int calls = 0;

    long long read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length, int &error)
    {
        ++calls;
        if (request != 0 && length > request) {
            std::size_t done = 0;
            while (done < length) {
                const long long n = one_request(position + done, buffer + done, std::min(request, length - done), error);
                if (n < 0)
                    return done != 0 ? static_cast<long long>(done) : n;
                done += static_cast<std::size_t>(n);
                if (n == 0)
                    break;
            }
            return static_cast<long long>(done);
        }
        return one_request(position, buffer, length, error);
    }

    long long one_request(std::uint64_t position, std::uint8_t *buffer, std::size_t length, int &error)
    {
        if (interrupt && calls % 2 == 1) {
            error = EINTR;
            return -1;
        }
        if (position >= data.size() || length == 0)
            return 0;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, data.size() - position));
        if (most != 0)
            n = std::min(n, most);
        bool fails = false;
        for (std::uint64_t s = position / sector; s * sector < position + n; ++s) {
            ++reads[s];
            const auto it = bad.find(s);
            if (it != bad.end() && it->second != 0)
                fails = true;
        }
        if (fails) {
            for (std::uint64_t s = position / sector; s * sector < position + n; ++s) {
                const auto it = bad.find(s);
                if (it != bad.end() && it->second != 0) {
                    ++failed[s];
                    if (it->second > 0)
                        --it->second;
                }
            }
            error = EIO;
            return -1;
        }
        std::memcpy(buffer, data.data() + position, n);
        return static_cast<long long>(n);
    }
};

class test_system final : public file_system {
public:
    disk file;

    std::unique_ptr<readable_file> open_read(const char *path, file_facts &facts, int &error) override
    {
        if (std::string(path) != "disk") {
            error = ENOENT;
            return nullptr;
        }
        facts = file_facts{};
        facts.kind = input_kind::regular;
        facts.sized = true;
        facts.size = file.data.size();
        struct handle final : readable_file {
            explicit handle(disk &d) : d_(d) {}
            long long read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length, int &error) override
            {
                return d_.read_at(position, buffer, length, error);
            }
            disk &d_;
        };
        return std::make_unique<handle>(file);
    }
};

// The whole input in one read, into a buffer that held other bytes.
bytes read_whole(input &in, std::size_t length)
{
    bytes got(length, 0xaa);
    std::size_t n = 0;
    EXPECT_TRUE(in.read_at(0, got.data(), length, n));
    EXPECT_EQ(n, length);
    return got;
}

TEST(Input, OpensThroughItsFileSystem)
{
    test_system fs;
    fs.file.data = pattern(1000);
    input in;
    EXPECT_FALSE(in.open("other", fs));
    const yarnel::error &e = in.failure();
    EXPECT_EQ(e.kind, error_kind::open);
    EXPECT_EQ(e.code, ENOENT);
    EXPECT_EQ(e.path, "other");
    EXPECT_EQ(e.message(), std::string("fopen other: ") + std::strerror(ENOENT));
    ASSERT_TRUE(in.open("disk", fs));
    EXPECT_TRUE(in.sized());
    EXPECT_EQ(in.size(), 1000u);
}

TEST(Input, ABadSectorAnywhereReadsAsZerosWithItsRange)
{
    // The last sector is short: its range ends at the file's end.
    const std::size_t size = 9 * sector + 100;
    for (std::uint64_t s = 0; s < 10; ++s) {
        SCOPED_TRACE(testing::Message() << "bad sector " << s);
        test_system fs;
        fs.file.data = pattern(size);
        fs.file.bad[s] = -1;
        input in;
        ASSERT_TRUE(in.open("disk", fs));
        const bytes got = read_whole(in, size);
        bytes want = fs.file.data;
        const std::uint64_t to = std::min<std::uint64_t>((s + 1) * sector, size);
        std::fill(want.begin() + static_cast<std::ptrdiff_t>(s * sector), want.begin() + static_cast<std::ptrdiff_t>(to),
                  0);
        EXPECT_EQ(got, want);
        ASSERT_EQ(in.unreadable().size(), 1u);
        EXPECT_EQ(in.unreadable()[0].from, s * sector);
        EXPECT_EQ(in.unreadable()[0].to, to);
        EXPECT_FALSE(in.unreadable_in(0, s * sector));
        EXPECT_TRUE(in.unreadable_in(to - 1, to));
        EXPECT_FALSE(in.unreadable_in(to, size));
        // Known bad: not read again.
        const int before = fs.file.reads[s];
        std::uint8_t byte = 0xaa;
        std::size_t n = 0;
        EXPECT_TRUE(in.read_at(s * sector, &byte, 1, n));
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(byte, 0);
        EXPECT_EQ(fs.file.reads[s], before);
    }
}

TEST(Input, InterruptedAndShortReadsAreReadOn)
{
    const std::size_t size = 3 * sector + 17;
    for (const bool interrupt : {true, false}) {
        test_system fs;
        fs.file.data = pattern(size);
        fs.file.interrupt = interrupt;
        fs.file.most = interrupt ? 0 : 7;
        input in;
        ASSERT_TRUE(in.open("disk", fs));
        EXPECT_EQ(read_whole(in, size), fs.file.data);
        EXPECT_TRUE(in.unreadable().empty());
        EXPECT_FALSE(in.failure());
    }
}

TEST(Input, TouchingBadRangesAreOneInEitherOrder)
{
    for (const bool low_first : {true, false}) {
        test_system fs;
        fs.file.data = pattern(8 * sector);
        fs.file.bad[2] = -1;
        fs.file.bad[3] = -1;
        input in;
        ASSERT_TRUE(in.open("disk", fs));
        bytes buffer(sector);
        std::size_t n = 0;
        for (const std::uint64_t s : low_first ? std::vector<std::uint64_t>{2, 3} : std::vector<std::uint64_t>{3, 2})
            EXPECT_TRUE(in.read_at(s * sector, buffer.data(), sector, n));
        ASSERT_EQ(in.unreadable().size(), 1u);
        EXPECT_EQ(in.unreadable()[0].from, 2 * sector);
        EXPECT_EQ(in.unreadable()[0].to, 4 * sector);
    }
}

TEST(Input, AFailureOtherThanABadSectorIsTheCallers)
{
    struct failing final : file_system {
        std::unique_ptr<readable_file> open_read(const char *, file_facts &facts, int &) override
        {
            facts.kind = input_kind::regular;
            facts.sized = true;
            facts.size = 4096;
            struct handle final : readable_file {
                long long read_at(std::uint64_t, std::uint8_t *, std::size_t, int &error) override
                {
                    error = ENXIO;
                    return -1;
                }
            };
            return std::make_unique<handle>();
        }
    } gone;
    input lost;
    ASSERT_TRUE(lost.open("disk", gone));
    bytes buffer(100);
    std::size_t n = 5;
    EXPECT_FALSE(lost.read_at(0, buffer.data(), buffer.size(), n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(lost.failure().kind, error_kind::read);
    EXPECT_EQ(lost.failure().code, ENXIO);
    EXPECT_EQ(lost.failure().message(), std::string("fread disk: ") + std::strerror(ENXIO));
    // Where the failed read was asked for, past the bytes read before it.
    EXPECT_FALSE(lost.read_at(1000, buffer.data(), buffer.size(), n));
    EXPECT_EQ(lost.failure().position, 1000u);
    EXPECT_TRUE(lost.unreadable().empty());
}

// The input read as a scan reads it: in blocks of 1 MiB, each through the
// file system in requests of 128 KiB as a kernel sends them.
bytes read_in_blocks(test_system &fs, input &in, std::size_t block = 1 << 20)
{
    fs.file.request = 128 << 10;
    bytes got(fs.file.data.size(), 0xaa);
    for (std::size_t at = 0; at < got.size(); at += block) {
        const std::size_t want = std::min<std::size_t>(block, got.size() - at);
        std::size_t n = 0;
        EXPECT_TRUE(in.read_at(at, got.data() + at, want, n));
        EXPECT_EQ(n, want);
    }
    return got;
}

// The file's bytes with zeros over ranges.
bytes zeroed(bytes data, const std::vector<byte_range> &ranges)
{
    for (const byte_range &r : ranges)
        std::fill(data.begin() + static_cast<std::ptrdiff_t>(r.from), data.begin() + static_cast<std::ptrdiff_t>(r.to), 0);
    return data;
}

bool same(const std::vector<byte_range> &a, const std::vector<byte_range> &b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const byte_range &x, const byte_range &y) {
               return x.from == y.from && x.to == y.to;
           });
}

TEST(Input, AnIsolatedBadSectorFailsAtMostTwice)
{
    test_system fs;
    fs.file.data = pattern(8 << 20);
    std::vector<byte_range> bad;
    // Some close together, some in one request, some far into a read.
    std::uint64_t s = 3;
    for (int k = 0; k < 60; ++k) {
        fs.file.bad[s] = -1;
        bad.push_back({s * sector, (s + 1) * sector});
        s += 2 + (s * 2654435761u) % 150 + (k % 7 == 0 ? 700 : 0);
    }
    input in;
    ASSERT_TRUE(in.open("disk", fs));
    EXPECT_EQ(read_in_blocks(fs, in), zeroed(fs.file.data, bad));
    EXPECT_TRUE(same(in.unreadable(), bad));
    EXPECT_TRUE(in.untried().empty());
    for (const auto &[at, count] : fs.file.failed)
        EXPECT_LE(count, 2) << "sector " << at;
    EXPECT_LE(in.failed_reads(), 2 * bad.size());
}

TEST(Input, ADeadZoneIsSkippedAndReadBackFromBothEdges)
{
    // Not aligned to any request, and a dead tail to the file's end.
    const std::uint64_t size = 24 << 20;
    // The third: 72 KiB of good bytes between the zone and a bad sector,
    // which a skip passes over.
    const std::vector<byte_range> zones[] = {{{(3 << 20) + 7 * sector, (11 << 20) + 3 * sector}},
                                             {{(5 << 20) + 100 * sector, size}},
                                             {{(1 << 20) + 5 * sector, 3 << 20}, {(3 << 20) + (72 << 10), (3 << 20) + (72 << 10) + sector}},
                                             // Good bytes just after the zone's first 32 bad sectors.
                                             {{(7 << 20), (7 << 20) + 32 * sector}, {(7 << 20) + (60 << 10), 9 << 20}}};
    for (const auto &zone : zones) {
        for (const int mode : {0, 1, 2}) {
            // In blocks, scraped, in one read.
            const bool scrape = mode == 1;
            SCOPED_TRACE(testing::Message() << zone[0].from << " mode " << mode);
            test_system fs;
            fs.file.data = pattern(size);
            for (const byte_range &r : zone)
                for (std::uint64_t at = r.from; at < r.to; at += sector)
                    fs.file.bad[at / sector] = -1;
            input in;
            read_policy policy;
            policy.scrape = scrape;
            in.set_policy(policy);
            ASSERT_TRUE(in.open("disk", fs));
            EXPECT_EQ(read_in_blocks(fs, in, mode == 2 ? size : 1 << 20), zeroed(fs.file.data, zone));
            EXPECT_TRUE(same(in.unreadable(), zone));
            std::uint64_t sectors = 0;
            for (const byte_range &r : zone)
                sectors += (r.to - r.from) / sector;
            if (scrape) {
                EXPECT_TRUE(in.untried().empty());
                EXPECT_GE(in.failed_reads(), sectors);
                continue;
            }
            // Far fewer failed reads than sectors; the inside not tried, the
            // edges tried.
            EXPECT_LT(in.failed_reads(), sectors / 50);
            // One zone, its inside one range.
            ASSERT_EQ(in.untried().size(), 1u);
            if (zone.size() > 1)
                continue;
            EXPECT_GT(in.untried().front().from, zone[0].from);
            EXPECT_LT(in.untried().back().to, zone[0].to);
            std::uint64_t untried = 0;
            for (const byte_range &r : in.untried())
                untried += r.to - r.from;
            EXPECT_GT(untried, (zone[0].to - zone[0].from) * 9 / 10);
        }
    }
}

TEST(Input, ASectorIsTriedAsOftenAsAsked)
{
    for (const unsigned tries : {1u, 4u}) {
        test_system fs;
        fs.file.data = pattern(64 * sector);
        // Fails twice, then reads: the read over it, and one try alone.
        fs.file.bad[20] = 2;
        input in;
        read_policy policy;
        policy.tries = tries;
        in.set_policy(policy);
        ASSERT_TRUE(in.open("disk", fs));
        const bytes got = read_whole(in, fs.file.data.size());
        if (tries == 1) {
            EXPECT_EQ(got, zeroed(fs.file.data, {{20 * sector, 21 * sector}}));
            EXPECT_EQ(in.unreadable().size(), 1u);
        } else {
            EXPECT_EQ(got, fs.file.data);
            EXPECT_TRUE(in.unreadable().empty());
            EXPECT_EQ(fs.file.reads[20], 3);
        }
    }
}

TEST(Mapfile, ReadsDdrescuesFormatAndRefusesAnythingElseWithItsLine)
{
    mapfile map;
    ASSERT_TRUE(parse_mapfile("# Mapfile. Created by GNU ddrescue\r\n# current_pos  current_status  current_pass\r\n"
                              "0x00001000     +               1\r\n#      pos        size  status\r\n"
                              "0x00000000  0x00001000  +\r\n4096  512  -\n0x1200 0x200 ?\n0x1400 0x10 *\n"
                              "0x1410 0x10 /\n\n",
                              map))
        << map.problem;
    EXPECT_EQ(map.current_status, '+');
    EXPECT_EQ(map.current_position, 0x1000u);
    ASSERT_EQ(map.blocks.size(), 5u);
    EXPECT_EQ(map.blocks[1].position, 4096u);
    EXPECT_EQ(map.blocks[1].size, 512u);
    EXPECT_EQ(map.blocks[1].status, '-');
    EXPECT_EQ(map.blocks[4].status, '/');
    // What is written reads back the same.
    mapfile again;
    ASSERT_TRUE(parse_mapfile(mapfile_text(map), again)) << again.problem;
    ASSERT_EQ(again.blocks.size(), map.blocks.size());
    for (std::size_t i = 0; i < map.blocks.size(); ++i)
        EXPECT_TRUE(again.blocks[i].position == map.blocks[i].position && again.blocks[i].size == map.blocks[i].size &&
                    again.blocks[i].status == map.blocks[i].status);

    const struct {
        const char *text;
        const char *problem;
    } refused[] = {
        {"", "line 1: no status line"},
        {"# only\n", "line 1: no status line"},
        {"0 +\n0 0x100 +\n0x80 0x100 -\n", "line 3: a block that overlaps the one before it"},
        {"0 +\n0 0x100 +\n0x180 0x100 -\n", "line 3: a block that does not begin where the one before it ends"},
        {"0 +\n0 0x100 +\n0x100 0x100 x\n", "line 3: not a block status: x"},
        {"0 +\n0 0x100 +\n0x100 0x10", "line 3: torn: no end of line"},
        {"0 Q\n", "line 1: not a status: Q"},
        {"0 +\n0 0x1g0 +\n", "line 2: not a size: 0x1g0"},
        {"0 +\n-1 0x100 +\n", "line 2: not a position: -1"},
        {"0 +\n0 0x100 + extra\n", "line 2: more than three fields"},
        {"0 +\n0x7fffffffffffff00 0x200 +\n", "line 2: a block past 2^63 bytes"},
        // Past 64 bits: refused, never wrapped round to a small number.
        {"0 +\n0x10000000000000000 0x100 +\n", "line 2: not a position: 0x10000000000000000"},
        {"0 +\n0 18446744073709551872 +\n", "line 2: not a size: 18446744073709551872"},
    };
    for (const auto &r : refused) {
        EXPECT_FALSE(parse_mapfile(r.text, map)) << r.text;
        EXPECT_EQ(map.problem, r.problem) << r.text;
        EXPECT_TRUE(map.blocks.empty());
    }
}

TEST(Input, BytesAMapfileDoesNotCallRescuedAreNeverRead)
{
    test_system fs;
    const std::size_t size = 64 * sector + 100;
    fs.file.data = pattern(size);
    mapfile map;
    // A bad sector, bytes not tried, then the end of the file not covered.
    ASSERT_TRUE(parse_mapfile("0 +\n0 0x1000 +\n0x1000 0x200 -\n0x1200 0x1e00 +\n0x3000 0x200 ?\n0x3200 0x4e00 +\n",
                              map));
    input in;
    ASSERT_TRUE(in.open("disk", fs));
    in.set_mapfile(map);
    const std::vector<byte_range> lost = {{0x1000, 0x1200}, {0x3000, 0x3200}, {0x8000, size}};
    EXPECT_EQ(read_whole(in, size), zeroed(fs.file.data, lost));
    EXPECT_TRUE(same(in.unreadable(), lost));
    EXPECT_TRUE(same(in.from_mapfile(), lost));
    for (const byte_range &r : lost)
        for (std::uint64_t at = r.from; at < r.to; at += sector)
            EXPECT_EQ(fs.file.reads[at / sector], 0) << at;
}

TEST(Input, ADeadZoneStopsAtBytesAMapfileGave)
{
    test_system fs;
    fs.file.data = pattern(4 << 20);
    // Dead from 1 MiB to 2 MiB, and the mapfile's hole right after it: the
    // skips must not reach into the hole.
    for (std::uint64_t at = 1 << 20; at < 2 << 20; at += sector)
        fs.file.bad[at / sector] = -1;
    mapfile map;
    ASSERT_TRUE(parse_mapfile("0 +\n0 0x200000 +\n0x200000 0x100000 -\n0x300000 0x100000 +\n", map));
    input in;
    ASSERT_TRUE(in.open("disk", fs));
    in.set_mapfile(map);
    bytes got(1 << 20);
    std::size_t n = 0;
    EXPECT_TRUE(in.read_at(1 << 20, got.data(), got.size(), n));
    for (std::uint64_t at = 2 << 20; at < 3 << 20; at += sector)
        EXPECT_EQ(fs.file.reads[at / sector], 0) << at;
    EXPECT_TRUE(same(in.unreadable(), {{1 << 20, 3 << 20}}));
}

} // namespace


namespace {

TEST(Mapfile, ARunsMapfileKeepsWhatTheGivenOneSaysOfBytesNotRead)
{
    test_system fs;
    fs.file.data = pattern(0x4000);
    // A bad sector of the disk the image came from, among rescued areas,
    // and the end of the image not covered.
    mapfile given;
    ASSERT_TRUE(parse_mapfile("0 +\n0x0 0x1000 +\n0x1000 0x10 -\n0x1010 0x27D7 +\n", given));
    read_policy policy;
    policy.map = true;
    input in;
    in.set_policy(policy);
    ASSERT_TRUE(in.open("disk", fs));
    in.set_mapfile(given);
    bytes got(0x200);
    std::size_t n = 0;
    ASSERT_TRUE(in.read_at(0x2000, got.data(), got.size(), n));
    ASSERT_EQ(n, got.size());
    const mapfile written = mapfile_of(in, &given);
    std::string blocks;
    for (const mapfile_block &b : written.blocks)
        blocks += std::to_string(b.position) + " " + std::to_string(b.size) + " " + b.status + "\n";
    // Rescued before stays rescued though this run did not read it; only
    // what lies past the given mapfile is not tried.
    EXPECT_EQ(blocks, "0 4096 +\n4096 16 -\n4112 10199 +\n14311 2073 ?\n");
}

} // namespace

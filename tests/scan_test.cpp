// The scanner through its public face: candidates across block edges, the
// policies for containers inside others, and its memory of walks.
#include "container_builder.h"
#include "stream_helpers.h"
#include <yarnel/file_system.h>
#include <yarnel/input.h>
#include <yarnel/scan.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace yarnel;

namespace {

// Bytes that hold no intro.
bytes junk(std::size_t length)
{
    return bytes(length, 0x11);
}

// A file of the test's own for each data, removed at the end.
class scan_files {
public:
    ~scan_files()
    {
        for (input &in : inputs_)
            in.close();
        for (const std::string &name : names_)
            (void)std::remove(name.c_str());
    }

    input &add(const bytes &data)
    {
        const std::string name = std::string("scan_test_") +
                                 testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                                 std::to_string(names_.size()) + ".tmp";
        std::FILE *w = std::fopen(name.c_str(), "wb");
        EXPECT_NE(w, nullptr);
        if (w != nullptr) {
            (void)std::fwrite(data.data(), 1, data.size(), w);
            (void)std::fclose(w);
        }
        names_.push_back(name);
        inputs_.emplace_back();
        EXPECT_TRUE(inputs_.back().open(name.c_str()));
        return inputs_.back();
    }

    // The name of the file the last add() wrote.
    [[nodiscard]] const std::string &last_name() const { return names_.back(); }

private:
    std::vector<std::string> names_;
    std::deque<input> inputs_;  // stays where it is as it grows
};

std::vector<candidate> scan_all(scanner &s, input &in, scan_options options = {})
{
    std::vector<candidate> found;
    s.start(in, options);
    while (const std::optional<candidate> c = s.next())
        found.push_back(*c);
    EXPECT_FALSE(s.failure());
    return found;
}

std::string describe(const std::vector<candidate> &found)
{
    std::string text;
    for (const candidate &c : found) {
        text += std::to_string(c.offset) + (c.complete ? " complete " + std::to_string(c.end) : " broken");
        if (c.inside)
            text += " inside " + std::to_string(*c.inside);
        if (c.overlaps)
            text += " overlaps " + std::to_string(*c.overlaps);
        text += "; ";
    }
    return text;
}

TEST(Scanner, FindsAContainerAtEveryPlaceAroundABlockEdge)
{
    const bytes good = build(three_streams());
    scan_files files;
    scanner s;
    for (const std::size_t block : {std::size_t{64}, std::size_t{1000}, std::size_t{4096}}) {
        for (const std::size_t blocks : {std::size_t{1}, std::size_t{3}}) {
            const std::size_t edge = block * blocks;
            for (std::size_t position = edge - 40; position <= edge + 1; ++position) {
                SCOPED_TRACE("block " + std::to_string(block) + ", at " + std::to_string(position));
                bytes data = junk(position);
                data.insert(data.end(), good.begin(), good.end());
                const bytes after = junk(50);
                data.insert(data.end(), after.begin(), after.end());
                scan_options options;
                options.block_size = block;
                const std::vector<candidate> found = scan_all(s, files.add(data), options);
                EXPECT_EQ(describe(found), std::to_string(position) + " complete " +
                                               std::to_string(position + good.size()) + "; ");
                if (!found.empty()) {
                    EXPECT_EQ(found[0].streams, 3u);
                    EXPECT_EQ(found[0].frames, 3u);
                }
            }
        }
    }
}

TEST(Scanner, GoesOnPastContainersLongerThanTheBlock)
{
    const bytes good = build(three_streams());
    scan_files files;
    scanner s;
    for (const std::size_t gap : {std::size_t{0}, std::size_t{1}, std::size_t{39}, std::size_t{40}, std::size_t{41}}) {
        bytes data = good;
        const bytes between = junk(gap);
        data.insert(data.end(), between.begin(), between.end());
        data.insert(data.end(), good.begin(), good.end());
        input &in = files.add(data);
        const std::string wanted = "0 complete " + std::to_string(good.size()) + "; " +
                                   std::to_string(good.size() + gap) + " complete " +
                                   std::to_string(2 * good.size() + gap) + "; ";
        for (const std::size_t block : {std::size_t{1}, std::size_t{64}, std::size_t{4097}, std::size_t{256} << 10}) {
            SCOPED_TRACE("gap " + std::to_string(gap) + ", block " + std::to_string(block));
            scan_options options;
            options.block_size = block;
            EXPECT_EQ(describe(scan_all(s, in, options)), wanted);
        }
    }
}

// A complete container carried in another's chunk: hidden without nested,
// inside the outer one with it.
TEST(Scanner, TellsOfContainersInsideOthers)
{
    const bytes inner = build(three_streams());
    std::vector<test_frame> frames = three_streams();
    frames[2].chunks[2] = inner;
    const bytes outer = build(frames);
    // The outer frame 2 starts at 2136; its chunks after 20 bytes, stream 2's after one more.
    const std::size_t inner_at = 2136 + 20 + 1;
    scan_files files;
    input &in = files.add(outer);
    scanner s;
    const std::vector<candidate> plain = scan_all(s, in);
    EXPECT_EQ(describe(plain), "0 complete " + std::to_string(outer.size()) + "; ");
    EXPECT_EQ(s.hidden(), 1u);
    scan_options nested;
    nested.nested = true;
    const std::vector<candidate> all = scan_all(s, in, nested);
    EXPECT_EQ(describe(all), "0 complete " + std::to_string(outer.size()) + "; " + std::to_string(inner_at) +
                                 " complete " + std::to_string(inner_at + inner.size()) + " inside 0; ");
    EXPECT_EQ(s.hidden(), 0u);
}

// One cut short whose last chunk runs into the next one's first bytes: the
// second starts inside the first but ends past it, so is given, with or
// without nested, as overlapping it and not inside it.
TEST(Scanner, GivesAContainerThatEndsPastTheOneItStartsIn)
{
    bytes data = build(three_streams());
    const std::size_t first_end = data.size();
    ASSERT_GT(first_end, 100u);
    // Erased, not resized: g++ 12 sees a resize that could grow by 2^64 - 100.
    data.erase(data.end() - 100, data.end());
    const bytes second = build(three_streams());
    data.insert(data.end(), second.begin(), second.end());
    const std::string second_at = std::to_string(first_end - 100);
    const std::string want = "0 complete " + std::to_string(first_end) + "; " + second_at + " complete " +
                             std::to_string(data.size()) + " overlaps 0; ";
    scan_files files;
    input &in = files.add(data);
    scanner s;
    EXPECT_EQ(describe(scan_all(s, in)), want);
    EXPECT_EQ(s.hidden(), 0u);
    scan_options nested;
    nested.nested = true;
    EXPECT_EQ(describe(scan_all(s, in, nested)), want);
}

// What the walks of one file met says nothing of the next file: its frames
// at the same places are walked again.
TEST(Scanner, RemembersWalksForOneFileOnly)
{
    const bytes good = build(three_streams());
    bytes broken = good;
    broken[2136 + 3] = 9;  // frame 2's type
    scan_files files;
    input &first = files.add(good);
    input &second = files.add(broken);
    scanner fresh;
    const std::vector<candidate> alone = scan_all(fresh, second);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_FALSE(alone[0].complete);
    EXPECT_EQ(alone[0].failure.frame, 2);
    EXPECT_EQ(alone[0].failure.position, 2136u);
    EXPECT_EQ(alone[0].failure.message(), "expected 0x03 chunk");

    scanner s;
    EXPECT_EQ(describe(scan_all(s, first)), "0 complete " + std::to_string(good.size()) + "; ");
    const std::vector<candidate> after = scan_all(s, second);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(after[0].complete);
    EXPECT_EQ(after[0].frames, alone[0].frames);
    EXPECT_EQ(after[0].failure.frame, alone[0].failure.frame);
    EXPECT_EQ(after[0].failure.message(), alone[0].failure.message());
}

// A candidate whose chain joins one walked before ends where the memory
// says, with the fault told as a walk to the end would tell it.
TEST(Scanner, EndsAWalkThatJoinsAKnownChainAsThatChainEnded)
{
    // Frame 0 (at 40, 220 bytes) carries a second header and a frame of 30
    // bytes that ends where frame 1 begins, announcing frame 1's size;
    // frame 2 has a wrong type.
    std::vector<test_frame> frames = {
        {{bytes(200, 0x11), bytes(), bytes()}},
        {{bytes(2048, 0x22), bytes(), bytes()}},
        {{bytes(5, 0x33), bytes(), bytes()}, std::nullopt, 7},
    };
    bytes data = build(frames);
    std::vector<test_frame> inner_frames = {{{bytes(10, 0x44), bytes(), bytes()}, true_size(frames[1])}};
    const bytes inner = build(inner_frames);
    const std::size_t inner_at = 260 - inner.size();
    std::copy(inner.begin(), inner.end(), data.begin() + static_cast<std::ptrdiff_t>(inner_at));
    scan_files files;
    scanner s;
    const std::vector<candidate> found = scan_all(s, files.add(data));
    ASSERT_EQ(found.size(), 2u);
    for (const candidate &c : found) {
        SCOPED_TRACE(c.offset);
        EXPECT_FALSE(c.complete);
        EXPECT_EQ(c.frames, 2u);
        EXPECT_EQ(c.failure.frame, 2);
        EXPECT_EQ(c.failure.position, 260u + true_size(frames[1]));
        EXPECT_EQ(c.failure.message(), "expected 0x03 chunk");
    }
    EXPECT_EQ(found[1].offset, inner_at);
}

} // namespace

// The progress callback: a MiB of search apart, or 4096 frames of a walk,
// never going back, with the counts so far.
TEST(Scanner, TellsItsProgressEveryMiBAndEvery4096Frames)
{
    std::vector<test_frame> frames = three_streams();
    for (int i = 0; i < 10000; ++i)
        frames.push_back({{bytes(1, 7), bytes(), bytes(10, 9)}});
    const bytes chain = build(frames);
    bytes data = junk(3 << 20);
    data.insert(data.end(), chain.begin(), chain.end());
    const bytes after = junk(3 << 20);
    data.insert(data.end(), after.begin(), after.end());
    scan_files files;
    input &in = files.add(data);
    scanner s;
    std::vector<scan_progress> told;
    scan_options options;
    options.progress = [&told](const scan_progress &p) { told.push_back(p); };
    ASSERT_EQ(describe(scan_all(s, in, options)),
              std::to_string(3 << 20) + " complete " + std::to_string((3 << 20) + chain.size()) + "; ");
    ASSERT_GE(told.size(), 5u);
    std::size_t in_walk = 0;
    for (std::size_t i = 0; i < told.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(told[i].size, data.size());
        EXPECT_LE(told[i].position, data.size());
        const bool walking = told[i].position > std::uint64_t{3 << 20} && told[i].candidates == 0;
        in_walk += walking ? 1 : 0;
        if (i > 0 && !walking) {
            EXPECT_GE(told[i].position, told[i - 1].position + (1 << 20));
        }
        if (i > 0) {
            EXPECT_GE(told[i].position, told[i - 1].position);
        }
        EXPECT_EQ(told[i].complete, told[i].candidates);
    }
    // 10003 frames: two calls from the walk itself.
    EXPECT_EQ(in_walk, 2u);
    EXPECT_EQ(told.back().candidates, 1u);
    EXPECT_EQ(told.back().unreadable, 0u);
}

// A scan asked to stop ends after the block it is in, every candidate before
// that point given, and says where it stopped.
TEST(Scanner, StopsBetweenBlocksWhenAsked)
{
    const bytes good = build(three_streams());
    bytes data = good;
    const bytes between = junk(30000);
    data.insert(data.end(), between.begin(), between.end());
    data.insert(data.end(), good.begin(), good.end());
    scan_files files;
    input &in = files.add(data);
    scanner s;
    int asked = 0;
    scan_options options;
    // The first container lies in the first block: its walk reads nothing
    // more, and each block is searched.
    options.block_size = 8192;
    options.stop = [&asked] { return ++asked == 3; };
    s.start(in, options);
    std::vector<candidate> found;
    while (const std::optional<candidate> c = s.next())
        found.push_back(*c);
    EXPECT_EQ(describe(found), "0 complete " + std::to_string(good.size()) + "; ");
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(s.failure().where, scan_failure::step::stopped);
    EXPECT_EQ(s.failure().position, 3u * 8192u - 39u);
    EXPECT_FALSE(s.next());
}

// A long walk asks too: a stop ends it, the candidate not given, and the
// scan stopped at its offset; nothing of the walk is remembered, so a scan
// after it finds the container whole.
TEST(Scanner, StopsDuringALongWalkWhenAsked)
{
    std::vector<test_frame> frames = three_streams();
    for (int i = 0; i < 20000; ++i)
        frames.push_back({{bytes(1, 7), bytes(), bytes(10, 9)}});
    const bytes chain = build(frames);
    bytes data = junk(5000);
    data.insert(data.end(), chain.begin(), chain.end());
    scan_files files;
    input &in = files.add(data);
    scanner s;
    for (const bool progress : {false, true}) {
        SCOPED_TRACE(progress);
        int asked = 0;
        scan_options options;
        // Asked once after the first block, then only in the walk.
        options.stop = [&asked] { return ++asked == 3; };
        if (progress)
            options.progress = [](const scan_progress &) {};
        s.start(in, options);
        EXPECT_FALSE(s.next());
        EXPECT_EQ(asked, 3);
        EXPECT_EQ(s.failure().where, scan_failure::step::stopped);
        EXPECT_EQ(s.failure().position, 5000u);
        EXPECT_EQ(describe(scan_all(s, in)),
                  "5000 complete " + std::to_string(data.size()) + "; ");
    }
}

// A walk of few frames with long chunks asks too, between its reads: a
// stop ends it there, as with many small frames.
TEST(Scanner, StopsDuringAWalkOfLongChunksWhenAsked)
{
    std::vector<test_frame> frames = three_streams();
    for (int i = 0; i < 6; ++i)
        frames.push_back({{bytes(1 << 20, 7), bytes(), bytes(10, 9)}});
    const bytes chain = build(frames);
    bytes data = junk(5000);
    data.insert(data.end(), chain.begin(), chain.end());
    scan_files files;
    input &in = files.add(data);
    scanner s;
    int asked = 0;
    scan_options options;
    options.stop = [&asked] { return ++asked >= 2; };
    s.start(in, options);
    EXPECT_FALSE(s.next());
    EXPECT_EQ(s.failure().where, scan_failure::step::stopped);
    EXPECT_EQ(s.failure().position, 5000u);
}

// The search goes on over the bytes a walk has read: containers inside a
// long one are found wherever they lie against the walk's reads, and none
// is found twice.
TEST(Scanner, SearchesTheBytesAWalkRead)
{
    const bytes inner = build(three_streams());
    // One chunk of 3 MiB holding an inner container around each 256 KiB
    // from the first block's end on, where the walk's reads meet.
    constexpr std::size_t read = 256 << 10;
    std::vector<test_frame> frames = three_streams();
    frames.push_back({{bytes(10, 1), junk(3 << 20), bytes(4, 2)}});
    const std::size_t chunk_at = build(three_streams()).size() + 20 + 10;
    bytes outer = build(frames);
    std::vector<std::size_t> places;
    const std::size_t befores[] = {40, 39, 38, 20, 1, 0};
    for (std::size_t edge = 2 * read; edge + read < chunk_at + (3 << 20); edge += read)
        places.push_back(edge - befores[places.size() % std::size(befores)]);
    std::string wanted;
    for (const std::size_t place : places) {
        std::copy(inner.begin(), inner.end(), outer.begin() + static_cast<std::ptrdiff_t>(place));
        wanted += std::to_string(place) + " complete " + std::to_string(place + inner.size()) + " inside 0; ";
    }
    scan_files files;
    input &in = files.add(outer);
    scanner s;
    scan_options nested;
    nested.nested = true;
    EXPECT_EQ(describe(scan_all(s, in, nested)), "0 complete " + std::to_string(outer.size()) + "; " + wanted);
    EXPECT_EQ(describe(scan_all(s, in)), "0 complete " + std::to_string(outer.size()) + "; ");
    EXPECT_EQ(s.hidden(), places.size());
}

namespace {

// Bytes this process has read so far, as the kernel counts them; none where
// it does not tell.
// The platform's file system, counting the bytes its files read.
class counting_file_system : public file_system {
public:
    std::uint64_t read = 0;

    std::unique_ptr<readable_file> open_read(const char *path, file_facts &facts, int &error) override
    {
        std::unique_ptr<readable_file> file = native_file_system().open_read(path, facts, error);
        if (!file)
            return nullptr;
        return std::make_unique<counted>(std::move(file), read);
    }

private:
    class counted : public readable_file {
    public:
        counted(std::unique_ptr<readable_file> file, std::uint64_t &read) : file_(std::move(file)), read_(read) {}
        long long read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length, int &error) override
        {
            const long long n = file_->read_at(position, buffer, length, error);
            if (n > 0)
                read_ += static_cast<std::uint64_t>(n);
            return n;
        }

    private:
        std::unique_ptr<readable_file> file_;
        std::uint64_t &read_;
    };
};

} // namespace

// A container of 16 MiB is read once: the search does not read again what
// its walk has read.
TEST(Scanner, ReadsALongContainerOnce)
{
    std::vector<test_frame> frames = three_streams();
    frames.push_back({{bytes(10, 1), junk(16 << 20), bytes(4, 2)}});
    const bytes data = build(frames);
    scan_files files;
    (void)files.add(data);
    const std::string name = files.last_name();
    counting_file_system counting;
    input in;
    ASSERT_TRUE(in.open(name.c_str(), counting));
    scanner s;
    EXPECT_EQ(describe(scan_all(s, in)), "0 complete " + std::to_string(data.size()) + "; ");
    EXPECT_GE(counting.read, data.size());
    // One read of the walk's ahead at the end.
    EXPECT_LE(counting.read, data.size() + (1 << 20));
}

// The bytes of the block a candidate came from, for a carve: the
// container's own, and none past the block.
TEST(Scanner, HoldsTheBytesOfTheCandidatesBlock)
{
    const bytes good = build(three_streams());
    bytes data = junk(100);
    data.insert(data.end(), good.begin(), good.end());
    const bytes after = junk(20000);
    data.insert(data.end(), after.begin(), after.end());
    scan_files files;
    input &in = files.add(data);
    scanner s;
    scan_options options;
    options.block_size = 10000;
    s.start(in, options);
    const std::optional<candidate> c = s.next();
    ASSERT_TRUE(c && c->complete);
    const std::uint8_t *held = s.held(c->offset, good.size());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(bytes(held, held + good.size()), good);
    EXPECT_EQ(bytes(s.held(0, 10000), s.held(0, 10000) + 10000), bytes(data.begin(), data.begin() + 10000));
    EXPECT_EQ(s.held(0, 10001), nullptr);
    EXPECT_EQ(s.held(10000, 1), nullptr);
    EXPECT_FALSE(s.next());
    EXPECT_EQ(s.held(c->offset, good.size()), nullptr);
}

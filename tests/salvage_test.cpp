// The salvage through its public face: a sink that keeps everything in memory.
#include "container_builder.h"
#include "stream_helpers.h"
#include <yarnel/input.h>
#include <yarnel/salvage.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace yarnel;

namespace {

// Every call as it came: "start", "frame I", "gap FROM TO FAULT".
struct memory_sink : salvage_sink {
    std::vector<std::string> calls;
    std::vector<bytes> streams;
    salvage_start found;
    // Gives up at this frame, when set.
    std::optional<std::uint64_t> fail_at;

    void start(const salvage_start &f) override
    {
        found = f;
        streams.assign(f.stream_count, bytes());
        calls.push_back("start");
    }

    frame_kept take_frame(const frame &f, unsigned whole, salvage_chunks &chunks) override
    {
        calls.push_back("frame " + std::to_string(f.position));
        if (fail_at && *fail_at == f.position)
            return frame_kept::failed;
        for (unsigned i = 0; i < whole; ++i) {
            bytes chunk(f.chunk_sizes[i]);
            if (!chunk.empty() && !chunks.read(chunk.data(), chunk.size()))
                return frame_kept::unreadable;
            streams[i].insert(streams[i].end(), chunk.begin(), chunk.end());
        }
        return frame_kept::kept;
    }

    void take_gap(const salvage_gap &g) override
    {
        calls.push_back("gap " + std::to_string(g.from) + " " + std::to_string(g.to) + " " + g.fault);
    }
};

// The data in a file of its own, for the salvage's input.
struct file_input {
    std::string name;
    input in;

    // Named after the test: the tests run in parallel.
    explicit file_input(const bytes &data)
        : name(std::string("salvage_test_") + testing::UnitTest::GetInstance()->current_test_info()->name() + ".tmp")
    {
        std::FILE *w = std::fopen(name.c_str(), "wb");
        if (w != nullptr) {
            (void)std::fwrite(data.data(), 1, data.size(), w);
            (void)std::fclose(w);
        }
        (void)in.open(name.c_str());
    }
    ~file_input()
    {
        in.close();
        (void)std::remove(name.c_str());
    }
};

struct salvaged {
    salvage_summary summary;
    memory_sink sink;
};

salvaged run_salvage(const bytes &data, salvage_options options = {}, std::optional<std::uint64_t> fail_at = {})
{
    file_input f(data);
    salvaged s;
    s.sink.fail_at = fail_at;
    if (!f.in.is_open()) {
        ADD_FAILURE() << "cannot open the test file";
        return s;
    }
    s.summary = salvage(f.in, options, s.sink);
    return s;
}

// What the three streams hold in three_streams().
std::vector<bytes> three_streams_bytes()
{
    std::vector<bytes> streams(3);
    for (const test_frame &f : three_streams())
        for (std::size_t i = 0; i < 3; ++i)
            streams[i].insert(streams[i].end(), f.chunks[i].begin(), f.chunks[i].end());
    return streams;
}

TEST(Salvage, AnIntactContainerIsSplitAsTheSplitterSplitsIt)
{
    const bytes data = build(three_streams());
    const salvaged s = run_salvage(data);
    EXPECT_EQ(s.summary.failure.step, salvage_step::none);
    EXPECT_TRUE(s.summary.clean());
    EXPECT_EQ(s.summary.frames_kept, 3u);
    EXPECT_EQ(s.summary.gaps, 0u);
    EXPECT_EQ(s.summary.found.stream_count, 3u);
    EXPECT_EQ(s.summary.found.source, count_source::first_next_size);
    EXPECT_EQ(s.sink.streams, three_streams_bytes());
    // One start before anything, then the frames at their places.
    const std::vector<std::string> calls = {"start", "frame 40", "frame 68", "frame 2136"};
    EXPECT_EQ(s.sink.calls, calls);
    EXPECT_EQ(s.summary.bytes_after_last_frame, 0u);
}

// Where the walk goes on after a fault: the gap it reports and what the
// streams keep.
TEST(Salvage, ResyncsAtTheNextSoundFrame)
{
    const bytes good = build(three_streams());
    const std::size_t frame_2 = 2136;
    struct damage {
        const char *name;
        bytes data;
        std::vector<std::string> calls;
        std::uint64_t frames;
        std::uint64_t after;  // bytes after the last frame
    };
    bytes inserted = good;
    inserted.insert(inserted.begin() + frame_2, 100, 0x5a);
    bytes retyped = good;
    retyped[frame_2 + 3] = 7;
    bytes cut = good;
    cut.resize(good.size() - 10);
    bytes trailing = good;
    trailing.insert(trailing.end(), 9, 0);
    const damage cases[] = {
        {"bytes inserted before a frame", inserted,
         {"start", "frame 40", "frame 68", "gap 2136 2236 expected 0x03 chunk", "frame 2236"}, 3, 0},
        {"a frame of another type", retyped,
         {"start", "frame 40", "frame 68", "gap 2136 7157 expected 0x03 chunk"}, 2, 0},
        // The last frame's chunks that are there are kept.
        {"cut in the last chunk", cut,
         {"start", "frame 40", "frame 68", "frame 2136", "gap 2157 7147 fread: unexpected EOF"}, 3, 0},
        {"bytes after the last frame", trailing, {"start", "frame 40", "frame 68", "frame 2136"}, 3, 9},
    };
    for (const damage &c : cases) {
        SCOPED_TRACE(c.name);
        const salvaged s = run_salvage(c.data);
        EXPECT_EQ(s.summary.failure.step, salvage_step::none);
        EXPECT_EQ(s.sink.calls, c.calls);
        EXPECT_EQ(s.summary.frames_kept, c.frames);
        EXPECT_EQ(s.summary.bytes_after_last_frame, c.after);
        EXPECT_EQ(s.summary.gaps, static_cast<std::uint64_t>(c.calls.size() - 1 - c.frames));
    }
    // The inserted bytes are all that is lost.
    EXPECT_EQ(run_salvage(inserted).sink.streams, three_streams_bytes());
}

// The stream count: given, deduced, or found by trying every count.
TEST(Salvage, FindsTheStreamCount)
{
    std::vector<test_frame> frames = three_streams();
    const bytes good = build(frames);
    // A first next_size whose low bits give no count, but whose frames fit three.
    std::vector<test_frame> hidden = frames;
    hidden[0].next_size = true_size(frames[1]) + 1;
    bytes no_count = build(hidden);
    // Put back the true size: only the count is hidden, not the chain.
    no_count[44] = good[44];
    no_count[45] = good[45];
    no_count[46] = good[46];
    no_count[47] = static_cast<std::uint8_t>(good[47] ^ 0x01);
    {
        const salvaged s = run_salvage(good, salvage_options{0, 3, 1 << 20, {}, {}});
        EXPECT_EQ(s.summary.found.source, count_source::option);
        EXPECT_EQ(s.summary.found.count_note, "");
        EXPECT_TRUE(s.summary.clean());
    }
    {
        const salvaged s = run_salvage(good, salvage_options{0, 2, 1 << 20, {}, {}});
        EXPECT_EQ(s.summary.found.source, count_source::option);
        EXPECT_EQ(s.summary.found.count_note, "stream count: 2, as given; the first next_size gives 3");
        EXPECT_FALSE(s.summary.clean());
    }
    {
        const salvaged s = run_salvage(no_count);
        EXPECT_EQ(s.summary.found.deduced, 0u);
        EXPECT_EQ(s.summary.found.stream_count, 3u);
        EXPECT_EQ(s.summary.found.source, count_source::trial);
        EXPECT_EQ(s.summary.found.count_note, "stream count: 3, found by trying every count");
        EXPECT_EQ(s.sink.streams, three_streams_bytes());
        EXPECT_FALSE(s.summary.clean());
    }
    {
        // Nothing to try the counts on.
        bytes header_only = good_header();
        append_32(header_only, 3);
        append_32(header_only, 1);
        const salvaged s = run_salvage(header_only);
        EXPECT_EQ(s.summary.failure.step, salvage_step::count);
        EXPECT_EQ(s.summary.failure.what, "none of 1 to 509 fits at byte 40 or in the MiB after it");
        EXPECT_EQ(s.sink.calls, std::vector<std::string>{});
    }
}

// The sink decides: one that gives up ends the salvage at once, and stop()
// ends it between frames.
TEST(Salvage, EndsWhenTheSinkOrTheCallerSaysSo)
{
    const bytes data = build(three_streams());
    const salvaged failed = run_salvage(data, {}, 68);
    EXPECT_EQ(failed.summary.failure.step, salvage_step::sink);
    const std::vector<std::string> calls = {"start", "frame 40", "frame 68"};
    EXPECT_EQ(failed.sink.calls, calls);
    EXPECT_EQ(failed.summary.frames_kept, 1u);

    int asked = 0;
    salvage_options options;
    options.stop = [&asked] { return ++asked > 2; };
    const salvaged stopped = run_salvage(data, options);
    EXPECT_EQ(stopped.summary.failure.step, salvage_step::stop);
    // Asked before each frame: the third time, before frame 2.
    EXPECT_EQ(stopped.summary.frames_kept, 2u);
    EXPECT_EQ(stopped.sink.calls.size(), 3u);
}

} // namespace

// The progress callback: every 4096 frames along a chain, with the frames
// and gaps so far.
TEST(Salvage, TellsItsProgressEvery4096Frames)
{
    std::vector<test_frame> frames = three_streams();
    for (int i = 0; i < 10000; ++i)
        frames.push_back({{bytes(1, 7), bytes(), bytes(10, 9)}});
    bytes data = build(frames);
    // Junk after frame 4: one gap.
    const std::size_t fifth = 40 + true_size(frames[0]) + true_size(frames[1]) + true_size(frames[2]) +
                              true_size(frames[3]) + true_size(frames[4]);
    data.insert(data.begin() + static_cast<std::ptrdiff_t>(fifth), 100, 0x11);
    std::vector<salvage_progress> told;
    salvage_options options;
    options.progress = [&told](const salvage_progress &p) { told.push_back(p); };
    const salvaged s = run_salvage(data, options);
    EXPECT_EQ(s.summary.frames_kept, 10003u);
    EXPECT_EQ(s.summary.gaps, 1u);
    // The search over the gap once, then every 4096 frames.
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0].frames, 5u);
    EXPECT_EQ(told[0].gaps, 0u);
    for (std::size_t i = 1; i < told.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(told[i].size, data.size());
        EXPECT_GE(told[i].frames, 4096 * i);
        EXPECT_EQ(told[i].gaps, 1u);
        EXPECT_EQ(told[i].bytes_skipped, 100u);
        EXPECT_GT(told[i].position, told[i - 1].position);
    }
}

// Where a container ends before the input does: at the next container's
// header, or at the caller's end; never with a frame of the next one.
TEST(Salvage, StaysInsideItsContainer)
{
    const bytes good = build(three_streams());
    const std::uint64_t frame_2 = 2136;
    bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(frame_2 + 10));
    cut.insert(cut.end(), good.begin(), good.end());
    bytes twice = good;
    twice.insert(twice.end(), good.begin(), good.end());
    struct bound_case {
        const char *name;
        bytes data;
        std::uint64_t end;
        salvage_bound bound;
        std::uint64_t at;
        std::uint64_t frames;
    };
    const bound_case cases[] = {
        {"two whole containers", twice, UINT64_MAX, salvage_bound::none, 0, 3},
        {"cut inside frame 2, then another", cut, UINT64_MAX, salvage_bound::next_container, frame_2 + 10, 2},
        {"an end inside frame 2", twice, frame_2 + 10, salvage_bound::end, frame_2 + 10, 2},
        {"an end past the last frame", twice, good.size() + 5, salvage_bound::none, 0, 3},
    };
    for (const bound_case &c : cases) {
        salvage_options options;
        options.end = c.end;
        const salvaged s = run_salvage(c.data, options);
        EXPECT_EQ(s.summary.failure.step, salvage_step::none) << c.name;
        EXPECT_EQ(s.summary.bound, c.bound) << c.name;
        EXPECT_EQ(s.summary.bounded_at, c.at) << c.name;
        EXPECT_EQ(s.summary.frames_kept, c.frames) << c.name;
        EXPECT_EQ(s.summary.clean(), c.bound == salvage_bound::none) << c.name;
        // The first frames' bytes, and none of the next container's.
        std::vector<bytes> first = three_streams_bytes();
        if (c.frames == 2)
            for (std::size_t i = 0; i < 3; ++i)
                first[i].resize(first[i].size() - three_streams()[2].chunks[i].size());
        EXPECT_EQ(s.sink.streams, first) << c.name;
    }
}

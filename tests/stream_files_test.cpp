// The stream files writer through its public face: the names it refuses,
// and the frames its files keep when a stop or a failed write ends a run,
// on the disk and through a file system that fails as it is told.
#include "container_builder.h"
#include "faulty_file_system.h"
#include "stream_helpers.h"
#include <yarnel/input.h>
#include <yarnel/salvage.h>
#include <yarnel/stream_files.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include <sys/stat.h>
#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace yarnel;

namespace {

// A folder of the test's own (the tests run in parallel), removed after.
struct scratch {
    std::string dir;
    scratch() : dir(std::string("stream_files_test_") + testing::UnitTest::GetInstance()->current_test_info()->name())
    {
        clear();
#ifdef _WIN32
        (void)mkdir(dir.c_str());
#else
        (void)mkdir(dir.c_str(), 0700);
#endif
    }
    ~scratch() { clear(); }
    std::string at(const std::string &name) const { return dir + "/" + name; }
    void clear() const
    {
        for (const char *name : {"in.bin", "s_000", "s_001", "s_002", "s_003", "m.map", "w.map"}) {
            (void)std::remove(at(name).c_str());
            (void)rmdir(at(name).c_str());
        }
        (void)rmdir(dir.c_str());
    }
    void put(const std::string &name, const bytes &data) const
    {
        std::ofstream out(at(name), std::ios::binary);
        out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    bool has(const std::string &name) const
    {
        struct stat status;
        return stat(at(name).c_str(), &status) == 0;
    }
    bytes get(const std::string &name) const
    {
        std::ifstream in(at(name), std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// Frames of three streams, each chunk of its own bytes, and what each
// stream holds after frame k.
struct chain {
    std::vector<test_frame> frames;
    std::vector<std::vector<std::uint64_t>> ends;  // ends[k][i]: stream i after frame k

    chain(unsigned count, std::size_t chunk)
    {
        std::vector<std::uint64_t> end(3, 0);
        for (unsigned k = 0; k < count; ++k) {
            test_frame f;
            for (unsigned i = 0; i < 3; ++i) {
                bytes c(chunk + i * 7 + k);
                for (std::size_t j = 0; j < c.size(); ++j)
                    c[j] = static_cast<std::uint8_t>(j * 31 + k * 7 + i);
                end[i] += c.size();
                f.chunks.push_back(c);
            }
            frames.push_back(f);
            ends.push_back(end);
        }
    }
    bytes stream(unsigned i) const
    {
        bytes out;
        for (const test_frame &f : frames)
            out.insert(out.end(), f.chunks[i].begin(), f.chunks[i].end());
        return out;
    }
};

// Every file holds the first `frames` frames whole, and nothing else.
void expect_whole_frames(const scratch &s, const chain &c, std::size_t frames)
{
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        bytes want = c.stream(i);
        want.resize(frames == 0 ? 0 : static_cast<std::size_t>(c.ends[frames - 1][i]));
        EXPECT_EQ(s.get(prefixed_stream_name("s", i)), want);
    }
}

TEST(StreamFileWriter, RefusesBeforeCreatingAnyFile)
{
#ifdef _WIN32
    GTEST_SKIP() << "hard links are made with link(), which this platform lacks";
#else
    struct refusal_case {
        const char *name;
        void (*setup)(const scratch &);
        write_step step;
        std::string what;
        const char *old_000;  // what s_000 holds after; null: no s_000
        const char *kept = nullptr;  // a file no stream file may be: "the mapfile"
        std::size_t told = 0;        // names told as created
    };
    const refusal_case cases[] = {
        {"a name that is the input",
         [](const scratch &s) { ASSERT_EQ(link(s.at("in.bin").c_str(), s.at("s_002").c_str()), 0); },
         write_step::refused, "stream file D/s_002 is the input", nullptr},
        {"two names of one file",
         [](const scratch &s) {
             ASSERT_EQ(link(s.at("s_000").c_str(), s.at("s_001").c_str()), 0);
         },
         write_step::refused, "stream file D/s_001 is stream file D/s_000", "\1\2"},
        {"a name that cannot be created",
         [](const scratch &s) { ASSERT_EQ(mkdir(s.at("s_001").c_str(), 0700), 0); }, write_step::create,
         "fopen output D/s_001", "\11\11\11", nullptr, 1},
        {"a name that is a kept file by another name",
         [](const scratch &s) {
             s.put("m.map", bytes{'0', ' ', '+', '\n'});
             ASSERT_EQ(link(s.at("m.map").c_str(), s.at("s_001").c_str()), 0);
         },
         write_step::refused, "stream file D/s_001 is the mapfile", "\1\2", "m.map"},
        {"a name that becomes a kept file only once created",
         [](const scratch &s) { ASSERT_EQ(symlink("s_002", s.at("w.map").c_str()), 0); },
         write_step::refused, "stream file D/s_002 is the mapfile", nullptr, "w.map", 2},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("in.bin", build(three_streams()));
        // An earlier run's file, which a refusal must leave as it was.
        if (c.step == write_step::create)
            s.put("s_000", bytes{9, 9, 9});
        else if (c.old_000 != nullptr)
            s.put("s_000", bytes{1, 2});
        c.setup(s);
        input in;
        ASSERT_TRUE(in.open(s.at("in.bin").c_str()));
        stream_files files;
        std::vector<std::string> told;
        std::vector<kept_file> kept;
        if (c.kept != nullptr)
            kept.push_back({s.at(c.kept), "the mapfile"});
        EXPECT_FALSE(files.create(
            3, prefix_naming(s.at("s")), in, [&told](unsigned, const std::string &name) { told.push_back(name); },
            kept));
        std::string what = c.what;
        for (std::size_t at; (at = what.find("D/")) != std::string::npos;)
            what.replace(at, 2, s.dir + "/");
        EXPECT_EQ(files.failure().step, c.step);
        EXPECT_EQ(files.failure().kind, c.step == write_step::create ? error_kind::create : error_kind::refused);
        EXPECT_EQ(files.failure().what, what);
        EXPECT_FALSE(files.is_open());
        EXPECT_EQ(files.count(), 0u);
        // A file there before is left as it was; a refusal comes before
        // any file is opened, a failed open after the ones before it.
        if (c.old_000 == nullptr)
            EXPECT_FALSE(s.has("s_000"));
        else
            EXPECT_EQ(s.get("s_000"), bytes(c.old_000, c.old_000 + std::char_traits<char>::length(c.old_000)));
        EXPECT_EQ(told.size(), c.told);
        if (c.kept != nullptr) {
            EXPECT_FALSE(s.has("s_002"));
        }
        EXPECT_EQ(files.failure().code != 0, c.step == write_step::create);
        EXPECT_FALSE(s.has("s_003"));
    }
#endif
}

// A split's files, created in turn: a failure keeps the files opened before
// it, emptied, and tells which file the failed call was on.
TEST(StreamFileWriter, CreatedInTurnKeepsTheFilesBeforeAFailure)
{
#ifdef _WIN32
    GTEST_SKIP() << "hard links are made with link(), which this platform lacks";
#else
    struct turn_case {
        const char *name;
        void (*setup)(const scratch &);
        write_step step;
        std::string what;
        std::string file;
        unsigned kept;  // files created before the failure
    };
    const turn_case cases[] = {
        {"a name that is the input",
         [](const scratch &s) { ASSERT_EQ(link(s.at("in.bin").c_str(), s.at("s_002").c_str()), 0); },
         write_step::refused, "stream file D/s_002 is the input", "", 2},
        {"a name that cannot be created",
         [](const scratch &s) { ASSERT_EQ(mkdir(s.at("s_001").c_str(), 0700), 0); }, write_step::create,
         "fopen output D/s_001", "D/s_001", 1},
    };
    for (const turn_case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("in.bin", build(three_streams()));
        s.put("s_000", bytes{9, 9, 9});
        c.setup(s);
        input in;
        ASSERT_TRUE(in.open(s.at("in.bin").c_str()));
        stream_files files;
        EXPECT_FALSE(files.create_in_turn(3, prefix_naming(s.at("s")), in));
        const auto expand = [&s](std::string text) {
            for (std::size_t at; (at = text.find("D/")) != std::string::npos;)
                text.replace(at, 2, s.dir + "/");
            return text;
        };
        EXPECT_EQ(files.failure().step, c.step);
        EXPECT_EQ(files.failure().what, expand(c.what));
        EXPECT_EQ(files.failure().path, expand(c.file));
        EXPECT_EQ(files.failure().code != 0, c.step == write_step::create);
        EXPECT_FALSE(files.is_open());
        ASSERT_EQ(files.count(), c.kept);
        for (unsigned i = 0; i < c.kept; ++i) {
            EXPECT_EQ(files.name(i), s.at("s_00" + std::to_string(i)));
            EXPECT_EQ(s.get("s_00" + std::to_string(i)), bytes());
        }
        EXPECT_FALSE(s.has("s_003"));
    }
    // Created whole, they take frames as create()'s do.
    scratch s;
    s.put("in.bin", build(three_streams()));
    input in;
    ASSERT_TRUE(in.open(s.at("in.bin").c_str()));
    stream_files files;
    ASSERT_TRUE(files.create_in_turn(3, prefix_naming(s.at("s")), in));
    const std::uint32_t sizes[] = {1, 0, 2};
    const std::uint8_t data[] = {7, 8};
    ASSERT_TRUE(files.begin_frame(sizes, 3));
    ASSERT_TRUE(files.write(0, data, 1));
    ASSERT_TRUE(files.write(2, data, 2));
    ASSERT_TRUE(files.end_frame());
    ASSERT_TRUE(files.finish());
    EXPECT_EQ(s.get("s_000"), bytes{7});
    EXPECT_EQ(s.get("s_001"), bytes());
    EXPECT_EQ(s.get("s_002"), (bytes{7, 8}));
#endif
}

// A salvage stopped before frame k, or inside frame k's chunks: every file
// holds frames 0 to k - 1 whole.
TEST(StreamFileWriter, AStopCutsBackToWholeFrames)
{
    const chain c(6, 70000);  // chunks of more than one 64 KiB piece
    for (const bool inside : {false, true}) {
        for (const unsigned k : {0u, 1u, 4u}) {
            SCOPED_TRACE(std::to_string(k) + (inside ? " inside" : " between"));
            scratch s;
            s.put("in.bin", build(c.frames));
            input in;
            ASSERT_TRUE(in.open(s.at("in.bin").c_str()));
            stream_files files;
            stream_files_sink sink(files, prefix_naming(s.at("s")), in);
            salvage_options options;
            int pieces_asked = 0;
            // Between frames, once k are written; inside, before the fourth
            // piece of frame k's chunks.
            options.stop = [&] { return !inside && files.frames() >= k; };
            if (inside)
                sink.stop_when([&] { return pieces_asked++ == static_cast<int>(k) * 6 + 3; });
            const salvage_summary summary = salvage(in, options, sink);
            (void)files.cut_back();
            if (inside) {
                EXPECT_EQ(summary.failure.step, salvage_step::sink);
                EXPECT_EQ(files.failure().step, write_step::stop);
                EXPECT_EQ(files.failure().kind, error_kind::stopped);
                EXPECT_TRUE(files.failure());
            } else {
                EXPECT_EQ(summary.failure.step, salvage_step::stop);
            }
            const std::size_t kept = k;
            EXPECT_EQ(files.frames(), std::uint64_t{kept});
            if (files.count() == 3) {
                expect_whole_frames(s, c, kept);
                for (unsigned i = 0; i < 3; ++i)
                    EXPECT_EQ(files.bytes(i), kept == 0 ? 0 : c.ends[kept - 1][i]);
            } else {
                EXPECT_EQ(kept, 0u);
            }
        }
    }
}

// A file that stops growing at a byte (the file-size limit, a real EFBIG
// from the kernel): every file is cut back to the last frame that all of
// them hold whole, wherever the write failed.
TEST(StreamFileWriter, AFailedWriteCutsBackToTheLastFrameAllHold)
{
#ifdef _WIN32
    GTEST_SKIP() << "no file-size limit to make a write fail";
#else
    const chain c(40, 90000);
    const std::uint64_t whole = c.ends.back()[0];
    for (const std::uint64_t limit : {std::uint64_t{1} << 20, whole / 2 + 4097, whole - 1}) {
        SCOPED_TRACE(limit);
        scratch s;
        s.put("in.bin", build(c.frames));
        input in;
        ASSERT_TRUE(in.open(s.at("in.bin").c_str()));
        stream_files files;
        stream_files_sink sink(files, prefix_naming(s.at("s")), in);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit old_limit;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        struct rlimit lower = old_limit;
        lower.rlim_cur = static_cast<rlim_t>(limit);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lower), 0);
        const salvage_summary summary = salvage(in, {}, sink);
        const bool finished = files.finish();
        (void)files.cut_back();
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
        (void)std::signal(SIGXFSZ, old_handler);

        EXPECT_FALSE(summary.failure.step == salvage_step::none && finished);
        EXPECT_TRUE(files.failure().step == write_step::write || files.failure().step == write_step::flush);
        EXPECT_EQ(files.failure().code, EFBIG);
        const std::size_t kept = static_cast<std::size_t>(files.frames());
        EXPECT_LT(kept, c.frames.size());
        // All that fits is kept: the next frame would not have fitted in
        // every file.
        // What fits under the limit, less what the buffers of the other
        // files had not written yet when the write failed.
        std::size_t fit = 0;
        while (fit < c.frames.size() && c.ends[fit][2] <= limit)
            ++fit;
        EXPECT_LE(kept, fit);
        EXPECT_GE(kept + 4, fit);
        expect_whole_frames(s, c, kept);
    }
#endif
}

// A write failure is an error, with nothing of its own in the way of the
// base's members.
static_assert(std::is_same_v<decltype(&write_failure::what), std::string error::*> &&
              std::is_same_v<decltype(&write_failure::code), int error::*> &&
              std::is_same_v<decltype(&write_failure::path), std::string error::*> &&
              std::is_same_v<decltype(&write_failure::position), std::uint64_t error::*> &&
              std::is_same_v<decltype(&write_failure::kind), error_kind error::*> &&
              std::is_same_v<decltype(&write_failure::message), std::string (error::*)() const>);

// A salvage of c through fs: finished, or cut back after a failure.
struct seam_run {
    salvage_summary summary;
    bool finished = false;
};

seam_run salvage_through(faulty_file_system &fs, const scratch &s, const chain &c, stream_files &files,
                         const std::function<bool()> &stop = {}, std::function<bool()> stop_in_frames = {})
{
    s.put("in.bin", build(c.frames));
    input in;
    EXPECT_TRUE(in.open(s.at("in.bin").c_str()));
    stream_files_sink sink(files, prefix_naming(s.at("s")), in);
    sink.stop_when(std::move(stop_in_frames));
    salvage_options options;
    options.stop = stop;
    seam_run r;
    r.summary = salvage(in, options, sink);
    r.finished = r.summary.failure.step == salvage_step::none && files.finish();
    (void)files.cut_back();
    (void)fs;
    return r;
}

// A write that fails, at every write call of a small salvage and with the
// disk full at every frame's end and inside it: every file is cut back to
// the same frames, the most that all of them hold whole, byte for byte what
// a clean run writes up to there.
TEST(StreamFileWriter, AFailedWriteAnywhereKeepsTheFramesEveryFileHolds)
{
    const chain c(12, 90000);  // buffers of 256 KiB: flushed every few frames
    unsigned long calls = 0;
    {
        scratch s;
        faulty_file_system fs;
        stream_files files(fs);
        const seam_run clean = salvage_through(fs, s, c, files);
        ASSERT_TRUE(clean.finished) << files.failure().message();
        expect_whole_frames(s, c, c.frames.size());
        calls = fs.writes;
        ASSERT_GT(calls, 6u);
    }
    // With one file failing, every other file takes all it was handed: the
    // frames kept are those the failed file holds.
    const auto check = [&c](const std::function<void(faulty_file_system &, const scratch &)> &fault, int code,
                            bool one_fails) {
        scratch s;
        faulty_file_system fs;
        fault(fs, s);
        stream_files files(fs);
        const seam_run r = salvage_through(fs, s, c, files);
        EXPECT_FALSE(r.finished);
        EXPECT_TRUE(files.failure().step == write_step::write || files.failure().step == write_step::flush);
        EXPECT_EQ(files.failure().kind, error_kind::write);
        EXPECT_EQ(files.failure().code, code);
        // As a report prints it.
        const std::string call = files.failure().step == write_step::write ? "fwrite " : "fflush ";
        EXPECT_EQ(files.failure().message(), call + files.failure().path + ": " + std::strerror(code));
        // The most frames whose bytes every file took.
        std::size_t most = 0;
        for (std::size_t k = 1; k <= c.frames.size(); ++k) {
            bool whole = true;
            for (unsigned i = 0; i < 3; ++i) {
                const std::string name = s.at(prefixed_stream_name("s", i));
                if (!one_fails || name == files.failure().path)
                    whole = whole && c.ends[k - 1][i] <= fs.written[name];
            }
            if (whole)
                most = k;
        }
        const std::size_t kept = static_cast<std::size_t>(files.frames());
        EXPECT_LT(kept, c.frames.size());
        EXPECT_EQ(kept, most);
        expect_whole_frames(s, c, kept);
        for (unsigned i = 0; i < 3 && files.count() == 3; ++i)
            EXPECT_EQ(files.bytes(i), kept == 0 ? 0 : c.ends[kept - 1][i]);
    };
    for (unsigned long n = 1; n <= calls; ++n) {
        SCOPED_TRACE("write call " + std::to_string(n));
        check([n](faulty_file_system &fs, const scratch &) { fs.fail_write = n; }, ENOSPC, true);
    }
    // At the end of the frames before frame k, and inside frame k.
    for (std::size_t k = 0; k < c.frames.size(); ++k) {
        const std::uint64_t end = k == 0 ? 0 : c.ends[k - 1][0] + c.ends[k - 1][1] + c.ends[k - 1][2];
        for (const std::uint64_t room : {end, end + 70001}) {
            SCOPED_TRACE("disk full at byte " + std::to_string(room));
            check([room](faulty_file_system &fs, const scratch &) { fs.room = room; }, ENOSPC, false);
        }
    }
    // One file full at its frame ends and inside its frames.
    for (unsigned i = 0; i < 3; ++i) {
        for (std::size_t k = 0; k < c.frames.size(); k += 3) {
            const std::uint64_t end = k == 0 ? 0 : c.ends[k - 1][i];
            for (const std::uint64_t room : {end, end + 50001}) {
                SCOPED_TRACE("file " + std::to_string(i) + " full at byte " + std::to_string(room));
                check(
                    [&](faulty_file_system &fs, const scratch &s) {
                        fs.limited = s.at(prefixed_stream_name("s", i));
                        fs.file_room = room;
                    },
                    EFBIG, true);
            }
        }
    }
}

// Writes that are short or interrupted lose nothing, a stop between frames
// keeps the frames before it, and a failure the system reports only at the
// close is told.
TEST(StreamFileWriter, ShortAndInterruptedWritesLoseNothing)
{
    const chain c(8, 90000);
    struct seam_case {
        const char *name;
        std::size_t most;
        bool interrupt;
        std::size_t stop_at;  // frames written when the salvage is stopped; 0 for none
        int close_error;
    };
    const seam_case cases[] = {
        {"short writes", 1000, false, 0, 0},
        {"interrupted writes", SIZE_MAX, true, 0, 0},
        {"a stop between frames", 777, true, 5, 0},
        {"a failure told at the close", SIZE_MAX, false, 0, EIO},
    };
    for (const seam_case &t : cases) {
        SCOPED_TRACE(t.name);
        scratch s;
        faulty_file_system fs;
        fs.most = t.most;
        fs.interrupt = t.interrupt;
        fs.close_error = t.close_error;
        stream_files files(fs);
        const seam_run r = salvage_through(fs, s, c, files, [&] { return t.stop_at != 0 && files.frames() >= t.stop_at; });
        EXPECT_EQ(r.finished, t.stop_at == 0 && t.close_error == 0) << files.failure().message();
        const std::size_t kept = t.stop_at != 0 ? t.stop_at : c.frames.size();
        EXPECT_EQ(files.frames(), kept);
        expect_whole_frames(s, c, kept);
        if (t.stop_at != 0) {
            EXPECT_EQ(r.summary.failure.step, salvage_step::stop);
        }
        if (t.close_error != 0) {
            EXPECT_EQ(files.failure().step, write_step::close);
            EXPECT_EQ(files.failure().kind, error_kind::close);
            EXPECT_EQ(files.failure().what, "fclose " + s.at("s_000"));
            EXPECT_EQ(files.failure().code, t.close_error);
        }
    }
}

// A signal that asks for a stop while a write is blocked (on a pipe whose
// reader has stalled) ends the write instead of waiting on: the run fails
// there, the files cut back to whole frames.
TEST(StreamFileWriter, AnInterruptThatAsksForAStopEndsTheWrite)
{
    const chain c(8, 90000);
    scratch s;
    faulty_file_system fs;
    bool asked = false;
    fs.interrupt = true;
    fs.on_interrupt = [&] { asked = asked || fs.writes > 6; };
    stream_files files(fs);
    const seam_run r = salvage_through(fs, s, c, files, {}, [&] { return asked; });
    EXPECT_FALSE(r.finished);
    EXPECT_TRUE(files.failure().step == write_step::write || files.failure().step == write_step::flush);
    EXPECT_EQ(files.failure().code, EINTR);
    EXPECT_LT(files.frames(), c.frames.size());
    expect_whole_frames(s, c, static_cast<std::size_t>(files.frames()));
}

// A frame of two streams written by hand: stream i gets n bytes of value v + i.
bool put_frame(stream_files &files, std::uint8_t v, std::uint32_t n, bool whole)
{
    const std::uint32_t sizes[] = {n, n};
    if (!files.begin_frame(sizes, 2))
        return false;
    for (unsigned i = 0; i < 2; ++i) {
        const bytes data(n, static_cast<std::uint8_t>(v + i));
        if (!files.write(i, data.data(), data.size()))
            return false;
    }
    return whole ? files.end_frame() : files.drop_frame();
}

// A dropped frame leaves every file where the frame began, the disk's room
// given back for the frames after it; a file that cannot be cut back is
// told, and the others are cut all the same.
TEST(StreamFileWriter, ADroppedFrameLeavesEveryFileWhereItBegan)
{
    for (const int failing : {-1, 0, 1}) {
        SCOPED_TRACE(failing);
        scratch s;
        s.put("in.bin", build(three_streams()));
        input in;
        ASSERT_TRUE(in.open(s.at("in.bin").c_str()));
        faulty_file_system fs;
        // Room for frame 1, the dropped frame 2 and nothing more.
        fs.room = 30;
        if (failing >= 0)
            fs.truncate_fails = s.at(prefixed_stream_name("s", static_cast<unsigned>(failing)));
        stream_files files(fs);
        ASSERT_TRUE(files.create(2, prefix_naming(s.at("s")), in));
        ASSERT_TRUE(put_frame(files, 10, 10, true));
        const bool dropped = put_frame(files, 20, 5, false);
        EXPECT_EQ(files.frames(), 1u);
        std::vector<std::string> not_cut;
        if (failing < 0) {
            ASSERT_TRUE(dropped) << files.failure().message();
            ASSERT_TRUE(put_frame(files, 30, 5, true)) << files.failure().message();
            ASSERT_TRUE(files.finish()) << files.failure().message();
            EXPECT_EQ(files.frames(), 2u);
        } else {
            EXPECT_FALSE(dropped);
            EXPECT_EQ(files.failure().step, write_step::roll_back);
            EXPECT_EQ(files.failure().kind, error_kind::truncate);
            EXPECT_EQ(files.failure().what, "ftruncate " + fs.truncate_fails);
            EXPECT_EQ(files.failure().code, EIO);
            not_cut = files.cut_back();
        }
        for (unsigned i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            bytes want(10, static_cast<std::uint8_t>(10 + i));
            if (failing < 0)
                want.insert(want.end(), 5, static_cast<std::uint8_t>(30 + i));
            else if (static_cast<unsigned>(failing) == i)
                want.insert(want.end(), 5, static_cast<std::uint8_t>(20 + i));
            EXPECT_EQ(s.get(prefixed_stream_name("s", i)), want);
            if (static_cast<unsigned>(failing) != i) {
                EXPECT_EQ(files.bytes(i), want.size());
            }
        }
        if (failing >= 0) {
            EXPECT_EQ(not_cut, std::vector<std::string>{fs.truncate_fails});
        }
    }
}

// A close that reports a lost write while the files are cut back, after a
// stop or a failed write, is told: the failure when there is none yet, and
// the file among those not cut back.
TEST(StreamFileWriter, AFailedCloseInACutBackIsTold)
{
    const chain c(6, 90000);
    for (const bool stopped : {true, false}) {
        SCOPED_TRACE(stopped ? "a stop between frames" : "a failed write");
        scratch s;
        faulty_file_system fs;
        fs.close_error = EIO;
        fs.close_fails = s.at("s_001");
        if (!stopped)
            fs.fail_write = 3;
        stream_files files(fs);
        const seam_run r = salvage_through(fs, s, c, files, [&] { return stopped && files.frames() >= 3; });
        EXPECT_FALSE(r.finished);
        if (stopped) {
            EXPECT_EQ(r.summary.failure.step, salvage_step::stop);
            EXPECT_EQ(files.frames(), 3u);
            EXPECT_EQ(files.failure().step, write_step::close);
            EXPECT_EQ(files.failure().kind, error_kind::close);
            EXPECT_EQ(files.failure().what, "fclose " + s.at("s_001"));
            EXPECT_EQ(files.failure().path, s.at("s_001"));
            EXPECT_EQ(files.failure().code, EIO);
        } else {
            // The first failure is the one told.
            EXPECT_TRUE(files.failure().step == write_step::write || files.failure().step == write_step::flush);
            EXPECT_EQ(files.failure().code, ENOSPC);
        }
        EXPECT_EQ(files.cut_back(), std::vector<std::string>{s.at("s_001")});
    }
}

// A salvage's frames handed to files of extra_files more streams than it
// has, asking extra_whole more chunks than the salvage gives.
class out_of_turn_sink final : public salvage_sink {
public:
    out_of_turn_sink(stream_files &files, const scratch &s, const input &in, unsigned extra_files, unsigned extra_whole)
        : files_(files), s_(s), in_(in), extra_files_(extra_files), extra_whole_(extra_whole)
    {
    }
    void start(const salvage_start &found) override { count_ = found.stream_count; }
    frame_kept take_frame(const frame &f, unsigned whole, salvage_chunks &chunks) override
    {
        if (!files_.is_open() && !files_.create(count_ + extra_files_, prefix_naming(s_.at("s")), in_))
            return frame_kept::failed;
        return files_.take_frame(f, whole + extra_whole_, chunks);
    }
    void take_gap(const salvage_gap &) override {}

private:
    stream_files &files_;
    const scratch &s_;
    const input &in_;
    unsigned extra_files_;
    unsigned extra_whole_;
    unsigned count_ = 0;
};

// A call out of turn fails with words that say so, the files cut back;
// one after a failure leaves that failure as it was.
TEST(StreamFileWriter, ACallOutOfTurnFailsWithWords)
{
    struct turn_case {
        const char *name;
        bool (*call)(stream_files &, const scratch &, input &);
        write_step step;
        const char *what;
    };
    static const std::uint32_t sizes[] = {1, 1, 1};
    static const std::uint8_t data[] = {7};
    const auto make = [](stream_files &files, const scratch &s, input &in) {
        return files.create(3, prefix_naming(s.at("s")), in);
    };
    (void)make;
    const turn_case cases[] = {
        {"a frame begun before any file is created",
         [](stream_files &files, const scratch &, input &) { return files.begin_frame(sizes, 3); },
         write_step::refused, "no stream files are open"},
        {"a frame begun once the files are finished",
         [](stream_files &files, const scratch &s, input &in) {
             return files.create(3, prefix_naming(s.at("s")), in) && files.finish() && files.begin_frame(sizes, 3);
         },
         write_step::refused, "no stream files are open"},
        {"a frame begun after a failed create",
         [](stream_files &files, const scratch &s, input &in) {
#ifdef _WIN32
             (void)mkdir(s.at("s_001").c_str());
#else
             (void)mkdir(s.at("s_001").c_str(), 0700);
#endif
             return files.create(3, prefix_naming(s.at("s")), in) || files.begin_frame(sizes, 3);
         },
         write_step::create, nullptr},
        {"more chunks than files",
         [](stream_files &files, const scratch &s, input &in) {
             return files.create(2, prefix_naming(s.at("s")), in) && files.begin_frame(sizes, 3);
         },
         write_step::refused, "a frame of 3 chunks for 2 stream files"},
        {"a write to a stream past the last",
         [](stream_files &files, const scratch &s, input &in) {
             return files.create(3, prefix_naming(s.at("s")), in) && files.begin_frame(sizes, 3) &&
                    files.write(3, data, 1);
         },
         write_step::refused, "no stream file 3 of 3"},
        {"a write outside a frame",
         [](stream_files &files, const scratch &s, input &in) {
             return files.create(3, prefix_naming(s.at("s")), in) && files.write(0, data, 1);
         },
         write_step::refused, "no frame begun to write in"},
        {"a frame ended that was not begun",
         [](stream_files &files, const scratch &s, input &in) {
             return files.create(3, prefix_naming(s.at("s")), in) && files.end_frame();
         },
         write_step::refused, "no frame begun to end"},
        {"a frame dropped that was not begun",
         [](stream_files &files, const scratch &s, input &in) {
             return files.create(3, prefix_naming(s.at("s")), in) && files.drop_frame();
         },
         write_step::refused, "no frame begun to drop"},
        {"a salvage's frame taken with more chunks than files",
         [](stream_files &files, const scratch &s, input &in) {
             out_of_turn_sink sink(files, s, in, 0, 1);
             return salvage(in, {}, sink).failure.step != salvage_step::sink;
         },
         write_step::refused, "a frame of 4 chunks for 3 stream files"},
        {"a salvage's frame taken with more chunks than it has",
         [](stream_files &files, const scratch &s, input &in) {
             out_of_turn_sink sink(files, s, in, 1, 1);
             return salvage(in, {}, sink).failure.step != salvage_step::sink;
         },
         write_step::refused, "4 chunks asked of a frame of 3"},
    };
    for (const turn_case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch s;
        s.put("in.bin", build(three_streams()));
        input in;
        ASSERT_TRUE(in.open(s.at("in.bin").c_str()));
        stream_files files;
        EXPECT_FALSE(c.call(files, s, in));
        EXPECT_EQ(files.failure().step, c.step);
        if (c.what != nullptr) {
            EXPECT_EQ(files.failure().kind, error_kind::refused);
            EXPECT_EQ(files.failure().message(), c.what);
        }
        EXPECT_TRUE(files.failure());
        EXPECT_FALSE(files.is_open());
        // Nothing of a frame is kept.
        for (unsigned i = 0; i < files.count(); ++i)
            EXPECT_EQ(files.bytes(i), 0u);
        (void)files.cut_back();
        (void)rmdir(s.at("s_001").c_str());
    }
}

} // namespace

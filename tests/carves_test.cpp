// The carves writer through its public face: the carves it refuses, a batch
// put in place, and what is left when a write or a flush fails.
#include "container_builder.h"
#include "stream_helpers.h"
#include <yarnel/carves.h>
#include <yarnel/input.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace yarnel;
namespace fs = std::filesystem;

namespace {

// A folder of the test's own (the tests run in parallel), removed after.
struct scratch {
    // The path is relative to the working folder and built from the test's name alone, so two
    // tests of one name running at once in the same folder would delete each other's files.
    fs::path dir;
    scratch() : dir(std::string("carves_test_") + testing::UnitTest::GetInstance()->current_test_info()->name())
    {
        // A run that died may have left its folder behind, and old carves in out/ would upset the
        // tests that compare the whole listing. Removing first gives each test an empty out/.
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
    }
    ~scratch()
    {
        std::error_code ignored;
        // The overload with an error code is needed here because a destructor that throws would
        // end the whole test program. A folder that cannot be removed now is removed when the same
        // test next starts.
        fs::remove_all(dir, ignored);
    }
    // generic_string() writes forward slashes on Windows too, so the paths can be compared with
    // expected messages that join folder and name by "/".
    std::string at(const std::string &name) const { return (dir / name).generic_string(); }
    std::string out() const { return at("out"); }
    void put(const std::string &name, const bytes &data) const
    {
        std::ofstream file(at(name), std::ios::binary);
        file.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // A file that is missing or cannot be opened reads as empty bytes. Comparing with non-empty
    // data therefore also proves that the file is there.
    bytes get(const std::string &name) const
    {
        std::ifstream file(at(name), std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // The names in out/.
    std::set<std::string> carved() const
    {
        // Finished carves and temporaries are both listed, as are links and folders. A set gives
        // an order of its own, so comparisons do not depend on how the file system lists the
        // folder.
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir / "out"))
            names.insert(entry.path().filename().generic_string());
        return names;
    }
};

// Volume and index tell which file this is whatever path led to it, so two hard links to one file
// give equal identities while two files named f.bin give different ones.
file_identity identity_of(const input &in)
{
    return {in.volume(), in.index()};
}

// Counts the temporaries told made and settled, as a cleanup's table would.
struct counting_watch final : temporary_watch {
    // Slots told made and not yet settled. An empty set means that no temporary is outstanding in
    // the eyes of whoever would have to clean up.
    std::set<std::size_t> live;
    int made = 0;
    // Goes up with each hold and down with each release, so it is back at 0 only when the two
    // calls balance.
    int holds = 0;
    bool making(std::size_t slot, const std::string &) override
    {
        // A slot may come round again once it has been settled, but never while its earlier
        // temporary is still live.
        EXPECT_EQ(live.count(slot), 0u);
        live.insert(slot);
        ++made;
        return true;
    }
    // erase() returns how many entries it removed, so a slot settled twice, or settled without
    // having been made, gives 0 and fails the test.
    void settled(std::size_t slot) override { EXPECT_EQ(live.erase(slot), 1u); }
    void hold() override { ++holds; }
    void release() override { --holds; }
};

// A small container of frames of n bytes.
bytes small_container(std::size_t n)
{
    // The size n changes the contents as well as the length, so containers built with 30 and 60
    // can be told apart when a test reads a carve back.
    return build({{{counting(n), bytes(3, 0xaa)}}, {{bytes(n, 1), bytes()}}});
}

// Two containers back to back: the carves' bytes.
struct two_containers {
    bytes first = build(three_streams());
    bytes second = small_container(100);
    // There is no padding between the two, so the second container starts at first.size() and the
    // offsets in the tests follow from that.
    bytes whole() const
    {
        bytes all = first;
        all.insert(all.end(), second.begin(), second.end());
        return all;
    }
};

// The real file system, but for what a test tells it to fail: the writes of
// one file created past a given byte (a full disk), the flush of each file,
// and the flush of the whole volume.
struct failing_system final : file_system {
    // The count of created files starts at 0 and only rises, so the default of -1 matches no file
    // and the disk never fills.
    int full_file = -1;                // the nth file created, from 0
    std::uint64_t full_after = 0;      // its bytes that fit
    bool fail_file_sync = false;       // EIO
    bool fail_volume_sync = false;     // EIO, where it would have worked
    // Counts down with each failed folder flush. With 1, the first flush fails and the later ones
    // reach the real folder.
    int fail_folder_syncs = 0;         // EIO, for the first so many
    int created = 0;
    // Counts the flushes asked for, failed ones included, over files opened for writing and files
    // opened only to be flushed.
    int file_syncs = 0;

    struct file final : writable_file {
        std::unique_ptr<writable_file> real;
        // The file reads its orders from the system that opened it and counts there, so the system
        // must outlive it. The tests declare the system before the carves that use it, and locals
        // are destroyed in reverse order.
        failing_system &owner;
        bool full;
        // Taken from full_after when the file is created, and then the file's own count of bytes
        // that still fit. Changing full_after later has no effect on a file already open.
        std::uint64_t room;
        file(std::unique_ptr<writable_file> f, failing_system &o, bool is_full)
            : real(std::move(f)), owner(o), full(is_full), room(o.full_after)
        {
        }
        long long write(const std::uint8_t *data, std::size_t length, int &error) override
        {
            // The error comes only once nothing more fits. The write that reaches the limit
            // succeeds with a short count, as on a real disk, and the next call gets ENOSPC.
            if (full && room == 0) {
                error = ENOSPC;
                return -1;
            }
            // With room for 1000 bytes and a request for 4096, 1000 are passed on and 1000 is
            // returned, so the caller has to notice the short count and ask again for the rest.
            const std::size_t n = full && length > room ? static_cast<std::size_t>(room) : length;
            const long long wrote = real->write(data, n, error);
            // Only what the real file took is charged, which may be less than n. A failed write
            // returns -1, and converted to unsigned that would add to the room instead of using it
            // up.
            if (full && wrote > 0)
                room -= static_cast<std::uint64_t>(wrote);
            return wrote;
        }
        bool sync(int &error) override
        {
            // Counted ahead of the failure check, so that a test can tell a flush that was tried
            // and failed from one that was never asked for.
            ++owner.file_syncs;
            if (owner.fail_file_sync) {
                error = EIO;
                return false;
            }
            return real->sync(error);
        }
        bool truncate(std::uint64_t size, int &error) override { return real->truncate(size, error); }
        bool facts(file_facts &facts, int &error) override { return real->facts(facts, error); }
        bool set_permissions(unsigned bits, int &error) override { return real->set_permissions(bits, error); }
        bool close(int &error) override { return real->close(error); }
    };

    struct place final : folder {
        std::unique_ptr<folder> real;
        failing_system &owner;
        place(std::unique_ptr<folder> f, failing_system &o) : real(std::move(f)), owner(o) {}
        // The flush of everything on the volume that holds the folder. It has a switch apart from
        // the one for single files, so a test can fail either of them or both.
        bool sync_files(int &error) override
        {
            if (owner.fail_volume_sync) {
                error = EIO;
                return false;
            }
            return real->sync_files(error);
        }
        bool sync(int &error) override
        {
            // The failure is used up as it is given, so the same folder object can fail once and
            // work afterwards.
            if (owner.fail_folder_syncs > 0) {
                --owner.fail_folder_syncs;
                error = EIO;
                return false;
            }
            return real->sync(error);
        }
        long name_limit() override { return real->name_limit(); }
    };

    std::unique_ptr<readable_file> open_read(const char *path, file_facts &facts, int &error) override
    {
        return native_file_system().open_read(path, facts, error);
    }
    std::unique_ptr<writable_file> open_write(const char *path, write_mode mode, unsigned permissions,
                                              int &error) override
    {
        std::unique_ptr<writable_file> f = native_file_system().open_write(path, mode, permissions, error);
        // A failed open is passed on as it is and not counted, so full_file numbers only the files
        // that were really opened.
        if (!f)
            return f;
        // Compares first and counts after, so the first file is number 0. The number follows the
        // order of the opens, whatever names the files have.
        const bool full = created++ == full_file;
        return std::make_unique<file>(std::move(f), *this, full);
    }
    std::unique_ptr<writable_file> open_sync(const char *path, int &error) override
    {
        std::unique_ptr<writable_file> f = native_file_system().open_sync(path, error);
        if (!f)
            return f;
        // A file opened to be flushed is not one of the created files: it never fills and does not
        // shift the numbering. It is still wrapped, so that its flush is counted and can be made
        // to fail.
        return std::make_unique<file>(std::move(f), *this, false);
    }
    std::unique_ptr<folder> open_folder(const char *path, int &error) override
    {
        std::unique_ptr<folder> f = native_file_system().open_folder(path, error);
        if (!f)
            return f;
        return std::make_unique<place>(std::move(f), *this);
    }
};

#ifdef _WIN32
// A plain constant, so that an expectation which differs by platform can be written as an
// expression within a test.
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif

// The names in out/ that are temporaries.
std::size_t temporaries(const scratch &s)
{
    // rfind() with a start of 0 can match only at the beginning of the name, so a carve with the
    // prefix further along is not counted. Each comparison adds 0 or 1.
    std::size_t n = 0;
    for (const std::string &name : s.carved())
        n += name.rfind(".yarnel-", 0) == 0;
    return n;
}

} // namespace

// Two carves are staged, one copied from the input and one written from memory, and nothing may
// show under a final name until commit() puts both in place.
TEST(Carves, BatchPutInPlaceWithNothingLeftBehind)
{
    scratch s;
    const two_containers c;
    s.put("disk.img", c.whole());
    input in;
    ASSERT_TRUE(in.open(s.at("disk.img").c_str()));
    counting_watch watch;
    // Declared after the watch and so destroyed before it, which matters because the carves hold a
    // pointer to it.
    carves out(s.out(), carve_mode::batch);
    // Set before the first begin(), so that no temporary is made without the watch being told.
    out.watch(&watch);
    const carve_start a = out.begin(s.at("disk.img").c_str(), identity_of(in), 0);
    const carve_start b = out.begin(s.at("disk.img").c_str(), identity_of(in), c.first.size());
    ASSERT_FALSE(a.refusal);
    ASSERT_FALSE(b.refusal);
    EXPECT_EQ(b.target, s.out() + "/disk.img@0x" + [&] {
        char text[24];
        std::snprintf(text, sizeof text, "%zx", c.first.size());
        return std::string(text);
    }() + ".bin");
    // The range is half open: the byte at the second offset is not copied. From 0 to first.size()
    // takes the first container and nothing of the second.
    ASSERT_TRUE(out.copy(a.carve, in, 0, c.first.size()));
    ASSERT_TRUE(out.end(a.carve));
    // The scanner's held bytes, written as they are.
    ASSERT_TRUE(out.write(b.carve, c.second.data(), c.second.size()));
    ASSERT_TRUE(out.end(b.carve));
    // Ended carves stay pending until the commit, and bytes() adds up what both hold, whether it
    // came by copy() or write().
    EXPECT_EQ(out.pending(), 2u);
    EXPECT_EQ(out.bytes(), c.whole().size());
    // Nothing in place before the commit: only the temporaries.
    EXPECT_EQ(s.carved().size(), 2u);
    EXPECT_EQ(s.carved().count("disk.img@0x0.bin"), 0u);
    out.commit();
    EXPECT_TRUE(out.in_place(a.carve));
    EXPECT_TRUE(out.in_place(b.carve));
    EXPECT_FALSE(out.directory_failure());
    // A temporary that was renamed counts as settled just as a removed one does, so after the
    // commit nothing is left to clean up.
    EXPECT_EQ(watch.live.size(), 0u);
    EXPECT_EQ(watch.made, 2);
    EXPECT_EQ(watch.holds, 0);
    out.clear();
    // The whole listing is compared, so a leftover temporary would fail the test as surely as a
    // missing carve.
    EXPECT_EQ(s.carved(), (std::set<std::string>{fs::path(a.target).filename().string(),
                                                  fs::path(b.target).filename().string()}));
    EXPECT_EQ(s.get("out/" + fs::path(a.target).filename().string()), c.first);
    EXPECT_EQ(s.get("out/" + fs::path(b.target).filename().string()), c.second);
}

// In this mode end() does all the work: the carve is under its final name as soon as end()
// returns, and commit() is never called.
TEST(Carves, OneByOneEachInPlaceAtItsEnd)
{
    scratch s;
    const two_containers c;
    s.put("disk.img", c.whole());
    input in;
    ASSERT_TRUE(in.open(s.at("disk.img").c_str()));
    carves out(s.out(), carve_mode::one_by_one);
    const carve_start a = out.begin(s.at("disk.img").c_str(), identity_of(in), 0);
    ASSERT_TRUE(out.copy(a.carve, in, 0, c.first.size()));
    ASSERT_TRUE(out.end(a.carve));
    EXPECT_TRUE(out.in_place(a.carve));
    EXPECT_EQ(s.carved(), std::set<std::string>{"disk.img@0x0.bin"});
    EXPECT_EQ(s.get("out/disk.img@0x0.bin"), c.first);
}

// The link leads nowhere, so the name cannot be opened: it is still the
// user's, not a free name for the rename to take.
TEST(Carves, ALinkToNothingIsRefused)
{
    scratch s;
    s.put("f.bin", small_container(30));
#ifdef _WIN32
    if (!CreateSymbolicLinkW(fs::path(s.at("out/f.bin@0x0.bin")).wstring().c_str(), L"nowhere",
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        GTEST_SKIP() << "no symbolic link can be made here: error " << GetLastError();
    // Wine makes it, but tells no attributes of a link to nothing.
    if (GetFileAttributesW(fs::path(s.at("out/f.bin@0x0.bin")).wstring().c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "the link made here shows no attributes of its own";
#else
    std::error_code made;
    // The error code keeps a system that forbids links from failing the test with an exception.
    // The test is skipped there instead.
    fs::create_symlink("nowhere", s.at("out/f.bin@0x0.bin"), made);
    if (made)
        GTEST_SKIP() << "no symbolic link can be made here: " << made.message();
#endif
    input in;
    ASSERT_TRUE(in.open(s.at("f.bin").c_str()));
    carves out(s.out(), carve_mode::one_by_one);
    const carve_start c = out.begin(s.at("f.bin").c_str(), identity_of(in), 0);
    // The refusal comes back in the result of begin(), before a byte is written, and the carve is
    // not counted as pending.
    EXPECT_EQ(c.refusal.kind, error_kind::refused);
    EXPECT_EQ(c.refusal.message(), "carve " + s.out() + "/f.bin@0x0.bin is a symbolic link");
    EXPECT_EQ(out.pending(), 0u);
    // symlink_status() looks at the link itself. A call that follows links would find nothing,
    // since the target does not exist.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(s.at("out/f.bin@0x0.bin"))));
}

// More carves than a batch holds, in one handle: each settles as it ends,
// and a folder that failed to flush is told of its own carve only.
TEST(Carves, OneByOneHasNoBatchLimit)
{
    scratch s;
    s.put("disk.img", small_container(30));
    input in;
    ASSERT_TRUE(in.open(s.at("disk.img").c_str()));
    failing_system system;
    // Only the flush of the folder after the first carve fails. The carve is in place all the
    // same, so end() succeeds and directory_failure() alone tells of it.
    system.fail_folder_syncs = 1;
    counting_watch watch;
    carves out(s.out(), carve_mode::one_by_one, system);
    out.watch(&watch);
    // Past the limit of a batch by six, so a slot that was not freed at the end of its carve would
    // make a later begin() or write() fail.
    const std::size_t n = max_batch_carves + 6;
    const std::uint8_t data[] = {1, 2, 3};
    for (std::size_t i = 0; i < n; ++i) {
        // The loop index serves as the offset only to give each carve a name of its own. The bytes
        // written are always the same three and do not come from the input.
        const carve_start c = out.begin(s.at("disk.img").c_str(), identity_of(in), i);
        ASSERT_FALSE(c.refusal) << i;
        ASSERT_FALSE(out.failure(c.carve)) << i << ": " << out.failure(c.carve).message();
        ASSERT_TRUE(out.write(c.carve, data, sizeof data)) << i;
        ASSERT_TRUE(out.end(c.carve)) << i << ": " << out.failure(c.carve).message();
        EXPECT_TRUE(out.in_place(c.carve));
        // True for i = 0 and false from i = 1 on: the failure of one carve's folder flush must be
        // cleared before the next carve reports.
        EXPECT_EQ(static_cast<bool>(out.directory_failure()), i == 0) << i;
        EXPECT_TRUE(watch.live.empty()) << i;
    }
    EXPECT_EQ(watch.made, static_cast<int>(n));
    EXPECT_EQ(s.carved().size(), n);
    EXPECT_EQ(temporaries(s), 0u);
}

#ifndef _WIN32
// Each case puts something under the name the carve would take. begin() must refuse it, make no
// temporary, and leave the folder as it was.
TEST(Carves, RefusalsWriteNothing)
{
    struct refusal {
        const char *label;
        // A plain function pointer is enough because the lambdas capture nothing; the folder is
        // handed to them as an argument.
        void (*setup)(const scratch &);
        const char *why;
    };
    const refusal cases[] = {
        {"a symbolic link", [](const scratch &t) { fs::create_symlink("../elsewhere", t.at("out/f.bin@0x0.bin")); },
         " is a symbolic link"},
        {"a hard link to the scanned file", [](const scratch &t) { fs::create_hard_link(t.at("f.bin"), t.at("out/f.bin@0x0.bin")); },
         " is a scanned file"},
        {"a directory", [](const scratch &t) { fs::create_directory(t.at("out/f.bin@0x0.bin")); },
         " exists and is not a regular file"},
    };
    for (const refusal &r : cases) {
        SCOPED_TRACE(r.label);
        scratch s;
        s.put("f.bin", small_container(30));
        r.setup(s);
        input in;
        ASSERT_TRUE(in.open(s.at("f.bin").c_str()));
        counting_watch watch;
        carves out(s.out());
        out.watch(&watch);
        // Tells the writer which file is being scanned. The hard link has another name but the
        // same identity, and replacing it would take away one of the scanned file's own names.
        out.keep(identity_of(in));
        // Taken after the setup, so the obstacle itself is in the set, and an obstacle removed
        // would show as clearly as a file added.
        const std::set<std::string> before = s.carved();
        const carve_start c = out.begin(s.at("f.bin").c_str(), identity_of(in), 0);
        EXPECT_EQ(c.refusal.kind, error_kind::refused);
        EXPECT_EQ(c.refusal.message(), "carve " + s.out() + "/f.bin@0x0.bin" + r.why);
        EXPECT_EQ(out.pending(), 0u);
        EXPECT_EQ(watch.made, 0);
        EXPECT_EQ(s.carved(), before);
    }
}
#endif

TEST(Carves, SecondFileOfOneBaseNameRefused)
{
    scratch s;
    fs::create_directories(s.dir / "a");
    fs::create_directories(s.dir / "b");
    const bytes one = small_container(30);
    const bytes two = small_container(60);
    s.put("a/f.bin", one);
    s.put("b/f.bin", two);
    input a, b;
    ASSERT_TRUE(a.open(s.at("a/f.bin").c_str()));
    ASSERT_TRUE(b.open(s.at("b/f.bin").c_str()));
    carves out(s.out());
    const carve_start first = out.begin(s.at("a/f.bin").c_str(), identity_of(a), 0);
    ASSERT_TRUE(out.copy(first.carve, a, 0, one.size()));
    ASSERT_TRUE(out.end(first.carve));
    // Pending carves of that base name are put in place before the next.
    EXPECT_TRUE(out.commit_before(s.at("b/f.bin").c_str(), true, identity_of(b), two.size()));
    // The same question for the file that owns the pending carve: its name clashes with nothing
    // but itself, so the batch can go on.
    EXPECT_FALSE(out.commit_before(s.at("a/f.bin").c_str(), true, identity_of(a), one.size()));
    out.commit();
    out.clear();
    const carve_start second = out.begin(s.at("b/f.bin").c_str(), identity_of(b), 0);
    // The refusal still stands after commit() and clear(): the writer remembers, for its whole
    // run, which file used a base name.
    EXPECT_EQ(second.refusal.message(), "carve " + s.out() + "/f.bin@0x0.bin refused: this run carved another file named f.bin");
    // The same file again carves as before.
    const carve_start again = out.begin(s.at("a/f.bin").c_str(), identity_of(a), 0);
    EXPECT_FALSE(again.refusal);
    // The last carve was begun but never ended. Clearing drops it, and the target committed
    // earlier keeps its contents.
    out.clear();
    EXPECT_EQ(s.get("out/f.bin@0x0.bin"), one);
}

// commit_before() answers whether the pending batch must be put in place before the next input is
// opened. One carve of Disk.img stays pending while each case asks about a different next file.
TEST(Carves, CommitBefore)
{
    scratch s;
    fs::create_directories(s.dir / "in");
    s.put("in/Disk.img", counting(64));
    s.put("in/other.img", counting(64));
    s.put("out/inside.img", counting(64));
    input disk, other, inside;
    ASSERT_TRUE(disk.open(s.at("in/Disk.img").c_str()));
    ASSERT_TRUE(other.open(s.at("in/other.img").c_str()));
    ASSERT_TRUE(inside.open(s.at("out/inside.img").c_str()));
    carves out(s.out());
    EXPECT_FALSE(out.commit_before(s.at("in/other.img").c_str(), true, identity_of(other), 64)) << "nothing pending";
    // Makes 16 bytes pending under the name Disk.img. Without a pending carve the answer is false,
    // as the check just above shows.
    const carve_start c = out.begin(s.at("in/Disk.img").c_str(), identity_of(disk), 0);
    ASSERT_TRUE(out.write(c.carve, counting(16).data(), 16));
    ASSERT_TRUE(out.end(c.carve));
    struct when {
        const char *label;
        // Several of these paths name no file on disk. Whether the file existed, which file it is
        // and how large it is are given as separate arguments, so a case can combine them freely.
        std::string path;
        bool exists;
        file_identity file;
        std::uint64_t size;
        bool commit;
    } cases[] = {
        {"another name, another file", s.at("in/other.img"), true, identity_of(other), 64, false},
        {"the same file again", s.at("in/Disk.img"), true, identity_of(disk), 64, false},
        {"a name not there at the start", s.at("in/gone.img"), false, {}, 0, true},
        {"a file in the carves' folder", s.at("out/inside.img"), true, identity_of(inside), 64, true},
        {"large enough to fill the batch", s.at("in/other.img"), true, identity_of(other), batch_carve_bytes, true},
        {"the base name of another file", s.at("other/Disk.img"), true, identity_of(other), 64, true},
        {"a name folded to a pending one", s.at("in/disk.IMG"), true, identity_of(other), 64, true},
        {"a name beyond ASCII", s.at("in/d\xc3\xafsk.img"), true, identity_of(other), 64, true},
        {"a pending temporary", s.at("in/x.img"), true, out.identity(c.carve), 64, true},
    };
    // The question is put again and again against the same pending carve, with no commit in
    // between, so every answer rests on the same state. For example, other.img gives false at 64
    // bytes and true at batch_carve_bytes.
    for (const when &w : cases)
        EXPECT_EQ(out.commit_before(w.path.c_str(), w.exists, w.file, w.size), w.commit) << w.label;
}

// Only carves ended whole are renamed; a carve failed by the caller, or
// never ended, leaves nothing, and an old target is replaced.
TEST(Carves, OnlyWholeCarvesAreRenamedAndFailuresLeaveNothing)
{
    scratch s;
    s.put("f.bin", counting(64));
    s.put("out/f.bin@0x3.bin", bytes{'o', 'l', 'd'});
    input in;
    ASSERT_TRUE(in.open(s.at("f.bin").c_str()));
    carves out(s.out());
    std::size_t c[4];
    // Carves of ten bytes at offsets 0 to 3, each with its own fate: 0 is ended, 1 is failed by
    // the caller, 2 is left open, and 3 is ended over an old target.
    for (std::uint64_t i = 0; i < 4; ++i) {
        const carve_start started = out.begin(s.at("f.bin").c_str(), identity_of(in), i);
        ASSERT_FALSE(started.refusal);
        c[i] = started.carve;
        ASSERT_TRUE(out.copy(c[i], in, i, i + 10));
    }
    // The caller's error is kept word for word and reported after the commit, when the carve has
    // not been put in place.
    out.fail(c[1], error{error_kind::stopped, 0, 0, "the caller's reason", ""});
    EXPECT_TRUE(out.end(c[0]));
    EXPECT_TRUE(out.end(c[3]));
    // Nothing under a final name before the commit.
    EXPECT_EQ(s.carved().count("f.bin@0x0.bin"), 0u);
    EXPECT_EQ(s.get("out/f.bin@0x3.bin"), (bytes{'o', 'l', 'd'}));
    out.commit();
    EXPECT_FALSE(out.directory_failure());
    EXPECT_TRUE(out.in_place(c[0]));
    EXPECT_EQ(out.failure(c[1]).message(), "the caller's reason");
    EXPECT_FALSE(out.in_place(c[1]));
    // Leaving a carve open is a failure with a message of its own, so bytes that may be incomplete
    // never get a final name.
    EXPECT_EQ(out.failure(c[2]).message(), "not closed before the commit");
    EXPECT_FALSE(out.in_place(c[2]));
    EXPECT_TRUE(out.in_place(c[3]));
    const bytes all = counting(64);
    EXPECT_EQ(s.get("out/f.bin@0x0.bin"), bytes(all.begin(), all.begin() + 10));
    // The carve at offset 3 copied bytes 3 up to but not including 13. These ten have replaced the
    // three old ones.
    EXPECT_EQ(s.get("out/f.bin@0x3.bin"), bytes(all.begin() + 3, all.begin() + 13));
    // The identity belongs to the file and not its name, so the one known to the writer must match
    // the file found by opening the final path.
    const file_identity kept = out.identity(c[0]);
    input carved;
    ASSERT_TRUE(carved.open(s.at("out/f.bin@0x0.bin").c_str()));
    EXPECT_EQ(identity_of(carved), kept);
    out.clear();
    EXPECT_EQ(out.pending(), 0u);
    EXPECT_EQ(s.carved(), (std::set<std::string>{"f.bin@0x0.bin", "f.bin@0x3.bin"}));
}

// A batch holds max_batch_carves carves, the last of them as any other; the
// one after fails with nothing left behind, and a cleared batch frees every
// place for the next.
TEST(Carves, TheLastCarveOfAFullBatchAndTheOneAfter)
{
    scratch s;
    // One byte for each offset used: two rounds of max_batch_carves + 1 carves, each one byte
    // long.
    s.put("f.bin", counting(2 * (max_batch_carves + 1)));
    input in;
    ASSERT_TRUE(in.open(s.at("f.bin").c_str()));
    counting_watch watch;
    carves out(s.out());
    out.watch(&watch);
    for (std::uint64_t round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::size_t> staged;
        // Runs one step past the limit on purpose. full() is false before each carve that fits and
        // true before the extra one.
        for (std::size_t i = 0; i <= max_batch_carves; ++i) {
            EXPECT_EQ(out.full(), i >= max_batch_carves);
            // The second round starts at offset max_batch_carves + 1, after all offsets of the
            // first, so no target is replaced and the files of both rounds can be counted
            // together.
            const std::uint64_t at = round * (max_batch_carves + 1) + i;
            const carve_start c = out.begin(s.at("f.bin").c_str(), identity_of(in), at);
            // Being over the limit is not a refusal. begin() still gives a carve number, and the
            // reason is found in failure() for that number.
            ASSERT_FALSE(c.refusal);
            // The extra carve is expected to fail here, so nothing is asserted and end() is
            // skipped. The outcome is checked after the loop.
            if (out.copy(c.carve, in, at, at + 1))
                (void)out.end(c.carve);
            staged.push_back(c.carve);
        }
        EXPECT_EQ(out.failure(staged.back()).message(), "stage: " + std::string(std::strerror(EMFILE)));
        EXPECT_EQ(watch.live.size(), max_batch_carves);
        out.commit();
        for (std::size_t i = 0; i < max_batch_carves; ++i)
            ASSERT_TRUE(out.in_place(staged[i])) << i << ": " << out.failure(staged[i]).message();
        EXPECT_FALSE(out.in_place(staged.back()));
        EXPECT_EQ(watch.live.size(), 0u);
        out.clear();
        EXPECT_EQ(s.carved().size(), (round + 1) * max_batch_carves);
    }
    // The extra carve of each round made no temporary at all, otherwise the count would be higher
    // by two.
    EXPECT_EQ(watch.made, static_cast<int>(2 * max_batch_carves));
}

// A batch of three whose second meets a full disk part-way: the others are
// put in place, the second is reported, and no temporary is left.
TEST(Carves, FullDiskFailsOneCarveOfABatch)
{
    for (const carve_mode mode : {carve_mode::batch, carve_mode::one_by_one}) {
        SCOPED_TRACE(mode == carve_mode::batch ? "batch" : "one by one");
        scratch s;
        const bytes data = counting(3 * carve_piece);
        s.put("f.bin", data);
        input in;
        ASSERT_TRUE(in.open(s.at("f.bin").c_str()));
        failing_system system;
        // Files are numbered from 0, so this is the second carve. The first and third have the
        // whole disk to themselves.
        system.full_file = 1;
        // Neither zero nor a whole piece, so the carve is cut after some of its data has been
        // written and a partial temporary has to be removed.
        system.full_after = carve_piece / 2 + 17;
        counting_watch watch;
        carves out(s.out(), mode, system);
        out.watch(&watch);
        std::size_t c[3];
        bool ended[3];
        for (std::size_t i = 0; i < 3; ++i) {
            const std::uint64_t from = i * carve_piece;
            c[i] = out.begin(s.at("f.bin").c_str(), identity_of(in), from).carve;
            // It does not matter whether copy() or end() meets the full disk: the result is false
            // either way, and end() is not called after a failed copy.
            ended[i] = out.copy(c[i], in, from, from + carve_piece) && out.end(c[i]);
        }
        EXPECT_TRUE(ended[0]);
        EXPECT_FALSE(ended[1]);
        EXPECT_TRUE(ended[2]);
        EXPECT_EQ(out.failure(c[1]).kind, error_kind::write);
        EXPECT_EQ(out.failure(c[1]).message(), "write: " + std::string(std::strerror(ENOSPC)));
        // In a batch the two good carves still wait as temporaries while the failed one's is
        // already gone. One by one, the good ones have been renamed at their end.
        EXPECT_EQ(temporaries(s), mode == carve_mode::batch ? 2u : 0u);
        out.commit();
        EXPECT_TRUE(out.in_place(c[0]));
        EXPECT_FALSE(out.in_place(c[1]));
        EXPECT_TRUE(out.in_place(c[2]));
        EXPECT_EQ(watch.live.size(), 0u);
        out.clear();
        EXPECT_EQ(s.carved(), (std::set<std::string>{"f.bin@0x0.bin", "f.bin@0x" + [] {
            char text[24];
            std::snprintf(text, sizeof text, "%zx", 2 * carve_piece);
            return std::string(text);
        }() + ".bin"}));
        EXPECT_EQ(s.get("out/f.bin@0x0.bin"), bytes(data.begin(), data.begin() + carve_piece));
    }
}

// A flush that fails before the rename: nothing is put in place, each carve
// is reported, no temporary is left. In a batch the volume's flush fails
// first and each file's then; one by one, the file's own.
TEST(Carves, FailedFlushRenamesNothing)
{
    for (const carve_mode mode : {carve_mode::batch, carve_mode::one_by_one}) {
        SCOPED_TRACE(mode == carve_mode::batch ? "batch" : "one by one");
        scratch s;
        s.put("f.bin", counting(100));
        s.put("out/f.bin@0x0.bin", bytes{'o', 'l', 'd'});
        input in;
        ASSERT_TRUE(in.open(s.at("f.bin").c_str()));
        failing_system system;
        // Both switches are needed: if only the volume's flush failed, flushing each file on its
        // own could still succeed and the carves would be put in place.
        system.fail_volume_sync = true;
        system.fail_file_sync = true;
        counting_watch watch;
        carves out(s.out(), mode, system);
        out.watch(&watch);
        std::size_t c[2];
        for (std::size_t i = 0; i < 2; ++i) {
            // The offsets are 0 and 50. Only the first has an old target, so both a target to be
            // replaced and a new one are covered.
            c[i] = out.begin(s.at("f.bin").c_str(), identity_of(in), i * 50).carve;
            ASSERT_TRUE(out.copy(c[i], in, i * 50, i * 50 + 50));
            // Windows flushes each carve of a batch as it ends.
            EXPECT_EQ(out.end(c[i]), mode == carve_mode::batch && !windows);
        }
        out.commit();
        for (const std::size_t i : c) {
            EXPECT_FALSE(out.in_place(i));
            EXPECT_EQ(out.failure(i).kind, error_kind::sync);
            EXPECT_EQ(out.failure(i).message(), "fsync: " + std::string(std::strerror(EIO)));
        }
        // One attempt for each of the two carves. A flush that failed is not tried again, and the
        // failure of one does not keep the other from being tried.
        EXPECT_EQ(system.file_syncs, 2);
        EXPECT_EQ(watch.live.size(), 0u);
        out.clear();
        EXPECT_EQ(s.carved(), std::set<std::string>{"f.bin@0x0.bin"});
        EXPECT_EQ(s.get("out/f.bin@0x0.bin"), (bytes{'o', 'l', 'd'}));
    }
}

// Where the volume is flushed whole, no file is flushed on its own.
TEST(Carves, VolumeFlushedOnceForABatch)
{
    scratch s;
    s.put("f.bin", counting(100));
    input in;
    ASSERT_TRUE(in.open(s.at("f.bin").c_str()));
    // No failure is asked for; the system is here only to count the flushes of single files.
    failing_system system;
    carves out(s.out(), carve_mode::batch, system);
    std::size_t c[2];
    for (std::size_t i = 0; i < 2; ++i) {
        c[i] = out.begin(s.at("f.bin").c_str(), identity_of(in), i * 50).carve;
        ASSERT_TRUE(out.copy(c[i], in, i * 50, i * 50 + 50));
        ASSERT_TRUE(out.end(c[i]));
    }
    out.commit();
    EXPECT_TRUE(out.in_place(c[0]));
    EXPECT_TRUE(out.in_place(c[1]));
    int error = 0;
    // Asks the real file system directly whether a whole flush works in this folder. Where it does
    // not, files may rightly be flushed one by one and the count below proves nothing.
    std::unique_ptr<folder> probe = native_file_system().open_folder(s.out().c_str(), error);
    ASSERT_NE(probe, nullptr);
    if (!probe->sync_files(error))
        GTEST_SKIP() << "this file system is not flushed whole";
    EXPECT_EQ(system.file_syncs, 0);
}

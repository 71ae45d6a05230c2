// The platform's own file system on the write side: what the writers rely on
// of each mode of open, and of a truncate, a rename and a sync.
#include <yarnel/file_system.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

using namespace yarnel;

namespace {

// Each test works in a folder of its own, named after the running test and made in the working
// directory, so one can be built only while a test runs. It is emptied before as well as after: a
// file left by a run that broke off would make create_new or mkfifo fail.
struct scratch {
    std::string dir;
    scratch() : dir(std::string("file_system_test_") + testing::UnitTest::GetInstance()->current_test_info()->name())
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
        // Only these names are removed, and rmdir refuses a folder that is not empty, so a test
        // that makes another name must add it here. Results are ignored because a test makes only
        // some of them.
        for (const char *name : {"a", "b", "link", "fifo"})
            (void)std::remove(at(name).c_str());
        (void)rmdir(dir.c_str());
    }
    std::string text(const std::string &name) const
    {
        std::ifstream in(at(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// One write call and no retry: a short write counts as a failure, and the error code is dropped.
bool write_text(writable_file &f, const std::string &text)
{
    int error = 0;
    return f.write(reinterpret_cast<const std::uint8_t *>(text.data()), text.size(), error) ==
           static_cast<long long>(text.size());
}

TEST(FileSystem, AppendKeepsWhatIsThereAndWritesAtTheEndEvenAfterACut)
{
    scratch s;
    file_system &fs = native_file_system();
    int error = 0;
    {
        // The folder starts empty, so append must also create the file.
        std::unique_ptr<writable_file> f = fs.open_write(s.at("a").c_str(), write_mode::append, 0666, error);
        ASSERT_NE(f, nullptr) << error;
        ASSERT_TRUE(write_text(*f, "abc"));
        ASSERT_TRUE(f->close(error));
        // The first close ends the handle even though the object lives on; a second one must
        // report that.
        EXPECT_FALSE(f->close(error));
        EXPECT_EQ(error, EBADF);
    }
    std::unique_ptr<writable_file> f = fs.open_write(s.at("a").c_str(), write_mode::append, 0666, error);
    ASSERT_NE(f, nullptr) << error;
    ASSERT_TRUE(write_text(*f, "de"));
    file_facts facts;
    ASSERT_TRUE(f->facts(facts, error));
    EXPECT_EQ(facts.kind, input_kind::regular);
    EXPECT_EQ(facts.size, 5u);
    ASSERT_TRUE(f->truncate(2, error));
    // The cut leaves "ab", so the x must land at offset 2. A position still at 5 would leave a
    // hole of three zero bytes before it.
    ASSERT_TRUE(write_text(*f, "x"));
    ASSERT_TRUE(f->sync(error));
    ASSERT_TRUE(f->close(error));
    EXPECT_EQ(s.text("a"), "abx");
    file_facts named;
    // Looked up by its path, the file must show the same volume and index as through the open
    // handle.
    ASSERT_TRUE(fs.look(s.at("a").c_str(), true, named, error));
    EXPECT_EQ(named.volume, facts.volume);
    EXPECT_EQ(named.index, facts.index);
}

TEST(FileSystem, CreateNewTakesNoNameThatIsThereAndRenameReplaces)
{
    scratch s;
    file_system &fs = native_file_system();
    int error = 0;
    { std::ofstream(s.at("b")) << "old"; }
    EXPECT_EQ(fs.open_write(s.at("b").c_str(), write_mode::create_new, 0600, error), nullptr);
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(s.text("b"), "old");
#ifndef _WIN32
    // Not even a link to nowhere: the file would be made where it leads.
    ASSERT_EQ(symlink("nowhere", s.at("link").c_str()), 0);
    // Cleared, or the EEXIST of the call above would satisfy the next check by itself.
    error = 0;
    EXPECT_EQ(fs.open_write(s.at("link").c_str(), write_mode::create_new, 0600, error), nullptr);
    EXPECT_EQ(error, EEXIST);
    file_facts facts;
    // With false the link itself is described; with true it is followed, and its target does not
    // exist.
    ASSERT_TRUE(fs.look(s.at("link").c_str(), false, facts, error));
    EXPECT_TRUE(facts.link);
    EXPECT_FALSE(fs.look(s.at("link").c_str(), true, facts, error));
    EXPECT_EQ(error, ENOENT);
#endif
    std::unique_ptr<writable_file> f = fs.open_write(s.at("a").c_str(), write_mode::create_new, 0600, error);
    ASSERT_NE(f, nullptr) << error;
    ASSERT_TRUE(write_text(*f, "new"));
    // The file was created with 0600, so 0640 below can only come from this call.
    ASSERT_TRUE(f->set_permissions(0640, error));
    ASSERT_TRUE(f->close(error));
#ifndef _WIN32
    struct stat status;
    ASSERT_EQ(stat(s.at("a").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
#endif
    ASSERT_TRUE(fs.rename(s.at("a").c_str(), s.at("b").c_str(), error)) << error;
    EXPECT_EQ(s.text("b"), "new");
    // The old name must be gone after the rename, so removing it finds nothing.
    EXPECT_FALSE(fs.remove(s.at("a").c_str(), error));
    EXPECT_EQ(error, ENOENT);
    // On POSIX systems a rename is sure to outlast a crash only once the folder holding the name
    // is synced.
    std::unique_ptr<folder> d = fs.open_folder(s.dir.c_str(), error);
    ASSERT_NE(d, nullptr) << error;
    EXPECT_TRUE(d->sync(error)) << error;
}

TEST(FileSystem, AFileOpenedToSyncTakesNoWritesNorALink)
{
    scratch s;
    file_system &fs = native_file_system();
    int error = 0;
    { std::ofstream(s.at("a")) << "kept"; }
    std::unique_ptr<writable_file> f = fs.open_sync(s.at("a").c_str(), error);
    ASSERT_NE(f, nullptr) << error;
    EXPECT_FALSE(write_text(*f, "x"));
    EXPECT_TRUE(f->sync(error)) << error;
    f.reset();
    EXPECT_EQ(s.text("a"), "kept");
#ifndef _WIN32
    ASSERT_EQ(symlink("a", s.at("link").c_str()), 0);
    // The link leads to a file that exists, so the failure comes from the link and not from a
    // missing target.
    EXPECT_EQ(fs.open_sync(s.at("link").c_str(), error), nullptr);
    EXPECT_EQ(error, ELOOP);
#endif
}

#ifndef _WIN32
TEST(FileSystem, AppendToAFifoWithoutAReaderFailsAtOnce)
{
    scratch s;
    ASSERT_EQ(mkfifo(s.at("fifo").c_str(), 0600), 0);
    int error = 0;
    // A blocking open of a fifo for writing waits for a reader, which would hang the test here;
    // ENXIO is the answer of a non-blocking one.
    EXPECT_EQ(native_file_system().open_write(s.at("fifo").c_str(), write_mode::append, 0666, error), nullptr);
    EXPECT_EQ(error, ENXIO);
}
#endif

} // namespace

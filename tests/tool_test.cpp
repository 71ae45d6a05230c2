// What the programs share: exclusive creation, staged outputs, file identity
// and JSON text.
#include "report_matcher.h"
#include "stream_helpers.h"
#include "cli/files.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/staging.h"
#include "cli/stream_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <getopt.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

// Binary mode keeps the byte count the same on every platform, which the size check in FileFacts
// needs. The ASSERT returns from this helper alone, so after a failed open the calling test still
// runs on, with the failure recorded.
void write_file(const std::string &path, const std::string &data)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    (void)std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// A file that cannot be opened reads as "(missing)" and an empty one as "", so a test can tell the
// two apart.
std::string read_file(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "(missing)";
    std::string data;
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        data.append(buffer, n);
    std::fclose(f);
    return data;
}

void close_fd(int fd)
{
#ifdef _WIN32
    (void)_close(fd);
#else
    (void)close(fd);
#endif
}

TEST(CreateNew, NeverAnExistingFileNorALink)
{
    const std::string victim = "tool_test_victim.tmp", taken = "tool_test_taken.tmp", fresh = "tool_test_fresh.tmp";
    write_file(victim, "untouched");
    write_file(taken, "mine");
    // A file left behind by an interrupted run would make the exclusive creation below fail.
    std::remove(fresh.c_str());

    // The return value alone would not show a file truncated before the refusal, so the contents
    // are read back too.
    EXPECT_EQ(cli::create_new(taken.c_str(), 0666), -1);
    EXPECT_EQ(read_file(taken), "mine");
#ifndef _WIN32
    const std::string link = "tool_test_link.tmp";
    std::remove(link.c_str());
    // The link's target exists, so an open that followed the link would reach victim; its contents
    // show that nothing was written through it.
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_EQ(cli::create_new(link.c_str(), 0666), -1);
    EXPECT_EQ(read_file(victim), "untouched");
    std::remove(link.c_str());
#endif
    const int fd = cli::create_new(fresh.c_str(), 0666);
    EXPECT_GE(fd, 0);
    // Closed before the read and the removal, since Windows does not normally delete a file that
    // is still open.
    close_fd(fd);
    EXPECT_EQ(read_file(fresh), "");
    for (const std::string &p : {victim, taken, fresh})
        std::remove(p.c_str());
}

TEST(StageOutput, RenamedIntoPlaceOnlyWhenCommitted)
{
    const std::string target = "tool_test_target.tmp";
    write_file(target, "old");
#ifndef _WIN32
    // The permission bits stay; set-user-ID does not, for the owner may change.
    ASSERT_EQ(chmod(target.c_str(), 04640), 0);
#endif
    // Neither commit_output nor discard_output takes the stream: the staged output is state kept
    // between the calls, so each one is committed or discarded before the next is staged.
    std::FILE *out = cli::stage_output(target.c_str());
    ASSERT_NE(out, nullptr);
    std::fputs("new", out);
    EXPECT_EQ(read_file(target), "old");
    cli::commit_output();
    EXPECT_EQ(read_file(target), "new");
#ifndef _WIN32
    struct stat status;
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    // The mask takes in the set-ID and sticky bits as well: 04640 must come out as 0640, and
    // masking with 0777 would hide a surviving 04000.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
#endif

    out = cli::stage_output(target.c_str());
    std::fputs("discarded", out);
    cli::discard_output();
    EXPECT_EQ(read_file(target), "new");
    std::remove(target.c_str());
}

#ifndef _WIN32
// The one name in directory that starts with prefix.
std::string only_entry(const std::string &directory, const std::string &prefix)
{
    // Stays empty when the directory cannot be opened or nothing matches; if several names
    // matched, the last one read would win.
    std::string found;
    DIR *d = opendir(directory.c_str());
    if (d == nullptr)
        return found;
    // Searching backwards from position 0 can match only at the start of the name, so this is a
    // prefix test.
    while (const dirent *e = readdir(d))
        if (std::string(e->d_name).rfind(prefix, 0) == 0)
            found = directory + "/" + e->d_name;
    closedir(d);
    return found;
}

// EXPECT_EXIT runs commit_output in a child process, so the exit leaves the parent's staged output
// in place and the parent has to discard it itself. The test has its own directory so that
// only_entry meets no other staged file.
TEST(StageOutputDeathTest, ATemporaryFileReplacedOrRemovedIsNotRenamed)
{
    const std::string directory = "tool_test_staged.tmp", target = directory + "/out.bin";
    (void)mkdir(directory.c_str(), 0777);
    write_file(target, "old");
    // The first round puts another file under the temporary name, the second removes the name.
    // Each round ends with that name gone, or the second search could find the first round's file.
    for (const bool removed : {false, true}) {
        std::FILE *out = cli::stage_output(target.c_str());
        ASSERT_NE(out, nullptr);
        std::fputs("new", out);
        const std::string temporary = only_entry(directory, ".yarnel-");
        ASSERT_NE(temporary, "");
        if (removed) {
            ASSERT_EQ(unlink(temporary.c_str()), 0);
            EXPECT_EXIT(cli::commit_output(), testing::ExitedWithCode(1),
                        is_report_with_error("tool.cpp", "commit_output",
                                             ":temporary file for " + target + " before the rename: "));
        } else {
            write_file(directory + "/intruder", "theirs");
            // The name still exists after this but belongs to a different file, so a check by name
            // alone would pass.
            ASSERT_EQ(rename((directory + "/intruder").c_str(), temporary.c_str()), 0);
            EXPECT_EXIT(cli::commit_output(), testing::ExitedWithCode(1),
                        is_report("tool.cpp", "commit_output",
                                  ": the temporary file for " + target + " was replaced before the rename\n"));
            // Not the program's to remove.
            EXPECT_EQ(read_file(temporary), "theirs");
        }
        // Both failures must leave the old target whole.
        EXPECT_EQ(read_file(target), "old");
        cli::discard_output();
        (void)unlink(temporary.c_str());
    }
    (void)unlink(target.c_str());
    (void)rmdir(directory.c_str());
}
#endif

TEST(FileFacts, IdentityWhateverTheName)
{
    const std::string a = "tool_test_a.tmp", b = "tool_test_b.tmp";
    // Both files get the same bytes, so neither size nor contents can tell them apart, only
    // identity.
    write_file(a, "12345");
    write_file(b, "12345");
    const cli::file_facts fa = cli::facts_of(a.c_str());
    EXPECT_TRUE(fa.exists);
    EXPECT_TRUE(fa.regular);
    EXPECT_EQ(fa.size, 5u);
    EXPECT_FALSE(cli::same_file(fa, cli::facts_of(b.c_str())));
    std::FILE *open = std::fopen(a.c_str(), "rb");
    EXPECT_TRUE(cli::same_file(fa, cli::facts_of(open)));
    std::fclose(open);
    EXPECT_FALSE(cli::facts_of("tool_test_missing.tmp").exists);
    // Two missing files do not count as the same, even under one name.
    EXPECT_FALSE(cli::same_file(cli::facts_of("tool_test_missing.tmp"), cli::facts_of("tool_test_missing.tmp")));
#ifndef _WIN32
    const std::string hard = "tool_test_hard.tmp";
    std::remove(hard.c_str());
    // A hard link is a second name for the same file, so comparing paths would give the wrong
    // answer here.
    ASSERT_EQ(link(a.c_str(), hard.c_str()), 0);
    EXPECT_TRUE(cli::same_file(fa, cli::facts_of(hard.c_str())));
    EXPECT_FALSE(cli::facts_of(".").regular);
    std::remove(hard.c_str());
#endif
    std::remove(a.c_str());
    std::remove(b.c_str());
}

TEST(JsonString, AlwaysValidUtf8)
{
    // Each json value is the whole literal with its quotes. Well-formed multibyte text passes
    // through unchanged, while each byte of a malformed sequence becomes its own U+FFFD (ef bf
    // bd): the four bytes f4 90 80 80 give four of them.
    const struct {
        std::string text, json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\n\t\x01", 3), "\"\\u000a\\u0009\\u0001\""},
        {"caf\xc3\xa9 \xe3\x83\xa0 \xf0\x9f\x8e\xac", "\"caf\xc3\xa9 \xe3\x83\xa0 \xf0\x9f\x8e\xac\""},
        {"caf\xe9.bin", "\"caf\xef\xbf\xbd.bin\""},               // Latin-1
        {"\xc0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},             // overlong
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // surrogate
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // past U+10FFFF
        {"\xe3\x83", "\"\xef\xbf\xbd\xef\xbf\xbd\""},             // cut short
        // The edges: the last control character, the first that is not, the
        // last ASCII one (DEL needs no escape) and the first byte past it.
        {"\x1f\x20\x7f\x80", "\"\\u001f \x7f\xef\xbf\xbd\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cli::json_string(c.text), c.json) << c.text;
}

TEST(JsonMember, CommasOnlyBetweenMembers)
{
    std::string out = "{";
    // The value goes in as given, without quotes, and the caller supplies both braces: "{" becomes
    // {"a":1 and then {"a":1,"b":[].
    cli::json_member(out, "a", "1");
    cli::json_member(out, "b", "[]");
    EXPECT_EQ(out + '}', "{\"a\":1,\"b\":[]}");
}

TEST(StreamFiles, NamesAndRefusalsAsYarnelMakesThem)
{
    EXPECT_EQ(cli::stream_file_name("in.bin", 0), "in.bin_000");
    EXPECT_EQ(cli::stream_file_name("d/x", 508), "d/x_508");
    const std::string input = "tool_test_in.tmp", zero = input + "_000", one = input + "_001", two = input + "_002";
    write_file(input, "container");
    write_file(zero, "old");
    for (const std::string &p : {one, two})
        std::remove(p.c_str());
    const cli::file_facts in = cli::facts_of(input.c_str());
    // The file for stream 0 already exists and the other two do not; an existing file is no reason
    // to refuse.
    EXPECT_EQ(cli::stream_names_refusal(input.c_str(), 3, in), "");
#ifndef _WIN32
    // Streams 0 and 2 now share one file, so writing the later would overwrite the earlier. The
    // refusal names the later stream first.
    ASSERT_EQ(link(zero.c_str(), two.c_str()), 0);
    EXPECT_EQ(cli::stream_names_refusal(input.c_str(), 3, in), "stream file " + two + " is stream file " + zero);
    std::remove(two.c_str());
    ASSERT_EQ(link(input.c_str(), one.c_str()), 0);
    EXPECT_EQ(cli::stream_names_refusal(input.c_str(), 3, in), "stream file " + one + " is the input");
    // Only the earlier streams' files count.
    const cli::file_facts earlier[] = {cli::facts_of(zero.c_str())};
    // Stream 0 is compared with a list that holds its own facts; at index 0 nothing comes earlier,
    // so it does not clash with itself.
    EXPECT_EQ(cli::stream_file_refusal(input.c_str(), 0, earlier[0], in, earlier), "");
    std::remove(one.c_str());
#endif
    EXPECT_EQ(read_file(zero), "old");
    for (const std::string &p : {input, zero})
        std::remove(p.c_str());
}

// What the options and operands of args come to through next_option: each
// option's letter and value, then "|" and the operands in order.
std::string parsed(std::vector<std::string> args)
{
    static const ::option options[] = {
        {"json", no_argument, nullptr, 'j'},
        {"streams", required_argument, nullptr, 's'},
        {nullptr, 0, nullptr, 0},
    };
    // getopt takes the first element as the program name and starts scanning after it.
    args.insert(args.begin(), "prog");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // argv ends in a null pointer, as main's does. The pointers lead into the strings of args,
    // which must not change from here on.
    argv.push_back(nullptr);
    // Scanning may reorder argv, so the original pointers are kept for the check at the end.
    const std::vector<char *> given = argv;
    const int argc = static_cast<int>(args.size());
    // parsed runs many times in one process, and zero makes glibc start its scan afresh instead of
    // resuming the last one.
    optind = 0;
    opterr = 0;
    std::string out;
    for (int c; (c = cli::next_option(argc, argv.data(), "", options)) != -1;) {
        out += static_cast<char>(c);
        if (c == 's')
            out += std::string("=") + optarg;
        // Stops before the space is added, so an unknown option shows as "?|" with the operands
        // straight after.
        if (c == '?' || c == ':')
            break;
        out += ' ';
    }
    out += "|";
    for (int i = optind; i < argc; ++i)
        out += std::string(" ") + argv[static_cast<std::size_t>(i)];
    // Every argument is given back as it was, in some order.
    for (char *a : given)
        if (a != nullptr && std::find(argv.begin(), argv.end(), a) == argv.end())
            out += " (lost " + std::string(a) + ")";
    return out;
}

TEST(NextOption, ADashAndADigitIsAnOperandWherever)
{
    EXPECT_EQ(parsed({"in.bin", "-1"}), "| in.bin -1");
    EXPECT_EQ(parsed({"in.bin", "-1", "--json"}), "j | in.bin -1");
    EXPECT_EQ(parsed({"--json", "in.bin", "-0x10"}), "j | in.bin -0x10");
    EXPECT_EQ(parsed({"-5", "--json", "x"}), "j | -5 x");
    // The -3 directly after --streams is that option's value; the later -2 is an operand.
    EXPECT_EQ(parsed({"--streams", "-3", "in.bin", "-2"}), "s=-3 | in.bin -2");
    // The "--" ends the options and is not itself listed as an operand.
    EXPECT_EQ(parsed({"in.bin", "--", "-1"}), "| in.bin -1");
    // Other arguments that start with a dash are still options.
    EXPECT_EQ(parsed({"-x", "in.bin", "-1"}), "?| in.bin -1");
    EXPECT_EQ(parsed({"in.bin", "-", "--json"}), "j | in.bin -");
}

TEST(ParseOffset, SixtyFourBitsInAnyBase)
{
    const cli::program p = {"Prog", "usage: Prog infile [offset]", ""};
    // This is 2415919104, more than a signed 32-bit integer holds.
    EXPECT_EQ(cli::parse_offset(p, "0x90000000"), 0x90000000);
    // A leading zero means octal: 1 * 8 + 0 = 8.
    EXPECT_EQ(cli::parse_offset(p, "010"), 8);
    EXPECT_EQ(cli::parse_offset(p, "-1"), -1);
    EXPECT_EQ(cli::parse_offset(p, "0x7fffffffffffffff"), INT64_MAX);
}

TEST(ParseOffsetDeathTest, BadOnesAreUsageErrors)
{
    const cli::program p = {"Prog", "usage: Prog infile [offset]", ""};
    // Usage errors exit with 2, where the failed commits above exit with 1. The whole message is
    // matched, usage line included.
    EXPECT_EXIT((void)cli::parse_offset(p, "12x"), testing::ExitedWithCode(2),
                testing::StrEq("Prog: offset 12x: bad number format\nusage: Prog infile [offset]\n"));
    // This is 2 to the 64th, out of range for strtoll. Only the start of the message is matched,
    // which leaves the wording after "strtoll: " open.
    EXPECT_EXIT((void)cli::parse_offset(p, "0x10000000000000000"), testing::ExitedWithCode(2),
                testing::StartsWith("Prog: offset 0x10000000000000000: strtoll: "));
}

} // namespace

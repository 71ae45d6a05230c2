// The three report shapes: check, call, and stream at EOF or on an error.
#include "report_matcher.h"
#include "stream_helpers.h"
#include <yarnel/util.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace yarnel;

namespace {

using ReportDeathTest = testing::Test;

TEST(ReportDeathTest, FileFieldIsTheBaseNameAndLineIsThisLine)
{
    // The number taken here plus one must be the line YARNEL_HERE stands on, so nothing may come
    // between these two statements.
    const int line = __LINE__ + 1;
    EXPECT_EXIT(fatal_check(YARNEL_HERE, "x"), testing::ExitedWithCode(1),
                testing::StrEq("report_test.cpp:" + std::to_string(line) + ":TestBody: x\n"));
}

TEST(ReportDeathTest, CallAppendsTheSystemDescriptionWithoutALabel)
{
    errno = 0;
    const std::string description = std::strerror(ENOENT);
    // errno is set right before the report, as a library call in between could change it.
    EXPECT_EXIT(
        {
            errno = ENOENT;
            fatal_call(YARNEL_HERE, "fopen input");
        },
        testing::ExitedWithCode(1), is_report("report_test.cpp", "TestBody", ":fopen input: " + description + "\n"));
}

TEST(ReportDeathTest, StreamAtEndOfFileSaysUnexpectedEof)
{
    // Only a read that runs into the end sets the end-of-file indicator, so the fread has to come
    // before the report.
    EXPECT_EXIT(
        {
            std::FILE *stream = temporary_stream();
            char byte;
            (void)std::fread(&byte, 1, 1, stream);
            fatal_stream(YARNEL_HERE, "fread", stream);
        },
        testing::ExitedWithCode(1), is_report("report_test.cpp", "TestBody", ":fread: unexpected EOF\n"));
}

// Exit code 2 marks a failed setup, so it cannot pass for the expected 1.
TEST(ReportDeathTest, StreamErrorIsLabelledWithWhat)
{
    // Reading a stream opened for writing fails with an error, not at EOF.
    EXPECT_EXIT(
        {
            std::FILE *write_only = std::fopen("report_test_write_only.tmp", "wb");
            char byte;
            if (write_only == nullptr || std::fread(&byte, 1, 1, write_only) != 0)
                std::exit(2);
            fatal_stream(YARNEL_HERE, "fwrite", write_only);
        },
        testing::ExitedWithCode(1), is_report_with_error("report_test.cpp", "TestBody", ":fwrite: fwrite: "));
    // The child process made the file and exits without removing it.
    std::remove("report_test_write_only.tmp");
}

TEST(ReportDeathTest, ExitFlushesOpenStreams)
{
    const char *path = "report_test_flush.tmp";
    // The stream is left open on purpose: four bytes stay in its buffer, and reach the file only
    // if the exit runs the normal stdio cleanup.
    EXPECT_EXIT(
        {
            std::FILE *stream = std::fopen(path, "wb");
            std::fputs("kept", stream);
            fatal_check(YARNEL_HERE, "stop");
        },
        testing::ExitedWithCode(1), testing::_);
    std::FILE *stream = std::fopen(path, "rb");
    ASSERT_NE(stream, nullptr);
    // Eight zeroed bytes leave a terminator after the four read, and room for a longer file to
    // show in the count.
    char text[8] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text, stream), 4u);
    EXPECT_STREQ(text, "kept");
    std::fclose(stream);
    std::remove(path);
}

} // namespace

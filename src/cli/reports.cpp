// Located reports after which a program goes on.
#include "cli/reports.h"
#include "cli/progress.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace cli {

// Writes a location and a message to stderr as one line and returns to the caller. The stream
// report picks one of the other two by the stream's end-of-file flag; both of those erase the
// progress line, flush stdout and escape control characters, a newline becoming \x0a.
std::string one_line(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            (void)std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

void report_check(yarnel::location where, const std::string &message)
{
    // Erased before the flush, or buffered output could land on the progress line.
    erase_progress();
    (void)std::fflush(stdout);
    std::fprintf(stderr, "%s:%d:%s: %s\n", where.file, where.line, where.function, one_line(message).c_str());
}

void report_call(yarnel::location where, const std::string &what, int error)
{
    // The erase and the flush may change errno, so the caller's error is passed in.
    erase_progress();
    (void)std::fflush(stdout);
    std::fprintf(stderr, "%s:%d:%s:%s: %s\n", where.file, where.line, where.function, one_line(what).c_str(),
                 std::strerror(error));
}

void report_stream(yarnel::location where, const std::string &what, std::FILE *stream, int error)
{
    if (std::feof(stream))
        report_check(where, what + ": unexpected EOF");
    else
        report_call(where, what, error);
}

} // namespace cli

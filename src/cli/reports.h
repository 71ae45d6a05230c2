// Reports that do not end the program; a progress line shown is erased
// first.
#pragma once

#include <yarnel/util.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace cli {

// A name, or a text holding names, as one line: control characters become
// \xHH, so that a name cannot fake a line; everything else, UTF-8 or not,
// stays as it is.
[[nodiscard]] std::string one_line(std::string_view text);

// Reports in the library's check, call and stream shapes after which the
// program goes on. Standard output is flushed first, so that a report comes
// after what was printed before it.
void report_check(yarnel::location where, const std::string &message);
void report_call(yarnel::location where, const std::string &what, int error);
// "what: unexpected EOF" at the end of stream, else as report_call.
void report_stream(yarnel::location where, const std::string &what, std::FILE *stream, int error);

} // namespace cli

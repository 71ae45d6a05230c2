// The library's errors as the programs print them.
#pragma once

#include <yarnel/error.h>
#include <yarnel/format.h>
#include <yarnel/util.h>

#include <string>

namespace cli {

// A located report of e: the call shape ("what: " and the system's words)
// when it holds an errno, else the check shape with its words.
void report_error(yarnel::location where, const yarnel::error &e);

// As Yarnel-scan words a reader's fault in a listing: for bytes that cannot
// be read, the read error with the call named once ("fread: Input/output
// error"); else the splitter's words.
[[nodiscard]] std::string scan_fault_text(const yarnel::fault &x);

} // namespace cli

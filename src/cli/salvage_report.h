// Yarnel-salvage's report on stdout, text or JSON, written as the walk goes
// so that memory does not grow with the gaps; and the end of a run that
// cannot go on.
#pragma once

#include "cli/salvage_run.h"

#include <yarnel/reader.h>
#include <yarnel/salvage.h>
#include <yarnel/util.h>

#include <cstdint>
#include <string>

namespace cli {

void print_salvage_gap(salvage_run &r, const yarnel::salvage_gap &g);

// "the frames fit N streams: try --streams N".
[[nodiscard]] std::string stream_count_hint_line(const salvage_run &r);

// What comes between the listing and the gaps, then the gaps met so far.
void begin_salvage_report(salvage_run &r);

// The summary; stopped, when not empty, says why the run ended early.
void end_salvage_report(salvage_run &r, const std::string &stopped);

// The shape of a report on stderr: a check's "where: message", or a call's
// "where:message" whose message names the call.
enum class report_shape { check, call };

// Ends a run that cannot go on: every stream file is cut back to a frame
// boundary that all of them hold whole, the summary so far goes to stdout,
// and one report to stderr, from where; status 1.
[[noreturn]] void fail_salvage_run(salvage_run &r, yarnel::location where, report_shape kind, std::string message);

// A failed read or positioning of the input, in the shape of Yarnel's call
// and stream reports, the call named once.
[[noreturn]] void fail_salvage_input(salvage_run &r, yarnel::location where, const yarnel::fault &f);

// "interrupted by SIGINT at byte N", for the stop signal that came.
[[nodiscard]] std::string interrupted_text(std::uint64_t position);

// What the stream files met, reported from where.
[[noreturn]] void fail_salvage_files(salvage_run &r, yarnel::location where);

} // namespace cli

// Yarnel-scan's carves: each complete container written to DIR by the
// library's carves, in batches, its line held until the batch is in place.
#pragma once

#include "cli/files.h"
#include "cli/scan_run.h"

#include <yarnel/carves.h>
#include <yarnel/input.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

// A batch is committed once it holds this many carves or bytes, or this
// many lines wait, or its first carve is this old, and at the end of each
// FILE.
constexpr std::size_t scan_batch_carves = yarnel::max_batch_carves;
constexpr std::uint64_t scan_batch_bytes = yarnel::batch_carve_bytes;
constexpr std::size_t scan_batch_lines = 8192;
constexpr std::chrono::seconds scan_batch_age{1};

// The carves into DIR (s.o.carve), keeping every FILE named from being
// replaced, their temporaries in the cleanup's table.
void start_carves(scan_run &s);

// FILE source, as opened, is read now: no carve may replace it, and bytes
// read ahead are of it.
void carves_read_from(scan_run &s, const file_facts &source);

// Carves are staged and not yet committed.
[[nodiscard]] bool carves_pending(const scan_run &s);

// Commits the pending carves, then writes the lines held behind them, each
// complete candidate's with its carve or the report of why there is none.
void finish_carves(scan_run &s);

// Whether the pending carves must be in place before FILE path, whose facts
// and size are given, is scanned (the carves' rules): else the batch goes on
// across FILEs.
[[nodiscard]] bool commit_before(scan_run &s, const char *path, const file_facts &file, std::uint64_t size);

// Writes the container [offset, end) of in to DIR/NAME@0xOFFSET.bin under a
// temporary name, in the batch; line is its candidate's line, held until
// the batch is committed. A refusal, and a carve that fails, are told with
// that line and the scan goes on; false when in could not be read, which
// ends the scan of this FILE.
bool carve(scan_run &s, const char *path, const file_facts &source, yarnel::input &in, std::uint64_t offset,
           std::uint64_t end, const std::string &line);

} // namespace cli

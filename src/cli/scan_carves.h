// Yarnel-scan's carves: each complete container written to DIR under a
// temporary name, in batches renamed into place together, with the
// refusals that keep a carve from replacing a scanned file or another
// file's carve.
#pragma once

#include "cli/files.h"
#include "cli/scan_run.h"
#include "cli/staging.h"

#include <yarnel/input.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

// A batch is committed once it holds this many carves or bytes, or this
// many lines wait, or its first carve is this old, and at the end of each
// FILE.
constexpr std::size_t scan_batch_carves = max_batch_outputs;
constexpr std::uint64_t scan_batch_bytes = 64 << 20;
constexpr std::size_t scan_batch_lines = 8192;
constexpr std::chrono::seconds scan_batch_age{1};

// The part of path after its last separator.
[[nodiscard]] std::string base_name(const char *path);

// The base name as the file system tells names apart: on Windows letters
// A to Z are one with a to z.
[[nodiscard]] std::string name_key(std::string name);

// The name with ASCII letters in lower case; false when it holds a byte
// beyond ASCII, which a file system may fold in ways of its own.
bool folded(const std::string &name, std::string &out);

// Commits the pending carves, then writes the lines held behind them, each
// complete candidate's with its carve or the report of why there is none.
void finish_carves(scan_run &s);

// Whether the pending carves must be in place before FILE path, whose facts
// and size are given, is scanned.
[[nodiscard]] bool commit_before(scan_run &s, const char *path, const file_facts &file, std::uint64_t size);

// Writes the container [offset, end) of in to DIR/NAME@0xOFFSET.bin under a
// temporary name, in the batch; line is its candidate's line, held until
// the batch is committed. A refusal, and a carve that fails, are told with
// that line and the scan goes on; false when in could not be read, which
// ends the scan of this FILE.
bool carve(scan_run &s, const char *path, const file_facts &source, yarnel::input &in, std::uint64_t offset,
           std::uint64_t end, const std::string &line);

// The bytes read ahead for carves are of an input no longer read.
void forget_carve_bytes();

} // namespace cli

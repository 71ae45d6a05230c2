// Yarnel-scan's standard output: whole lines, in order with the carves
// they wait for.
#pragma once

#include "cli/scan_run.h"

#include <yarnel/input.h>
#include <yarnel/reader.h>
#include <yarnel/scan.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

// One line of standard output, written whole in one write: lines of parallel
// runs into one file never mix. On Windows the stream is binary and the line
// ends in CR LF here, since the runtime's text mode writes a line in pieces.
void write_scan_text(scan_run &s, const std::string &text);
void end_scan_line(std::string &line);
void write_scan_line(scan_run &s, std::string line);

// Lines written a few at a time: whole lines, at most the bytes that a pipe
// takes in one piece (PIPE_BUF) to a write, so that lines of parallel runs
// into one pipe still never mix. Written out before any report, and at the
// end.
class scan_line_writer {
public:
    explicit scan_line_writer(scan_run &s) : s_(s) {}
    ~scan_line_writer() { flush(); }
    scan_line_writer(const scan_line_writer &) = delete;
    scan_line_writer &operator=(const scan_line_writer &) = delete;

    void add(std::string line);
    void flush();

private:
    scan_run &s_;
    std::string text_;
};

// A line of output, or held behind a pending carve.
void put_scan_line(scan_run &s, std::string line);

// The candidate's line of output, text or JSON.
[[nodiscard]] std::string candidate_line(const scan_run &s, const char *path, const yarnel::candidate &r);

// Writes the unreadable range as the candidates are written: its pieces
// tried and failed, those never tried (the inside of a dead zone), and those
// a mapfile gave. The number of lines.
std::uint64_t print_unreadable_range(scan_run &s, const char *path, const yarnel::byte_range &bad,
                                     const yarnel::input &in);

} // namespace cli

// The progress line of a long run, on standard error: drawn in place on a
// terminal, as plain lines with --progress elsewhere, never on stdout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <getopt.h>

namespace yarnel {
class input;
}

namespace cli {

enum class progress_mode {
    automatic,  // on a terminal only
    always,     // --progress: on a terminal in place, elsewhere a line every few seconds
    never,      // --no-progress
};

// Shows nothing before the run has lasted a second, then bytes done and the
// total, percent, rate, time left and the caller's counts, at most ten times
// a second. While a line is shown, the reports of cli/reports.h erase it
// first; a program that writes to stderr otherwise calls erase().
class progress_line {
public:
    explicit progress_line(progress_mode mode);
    ~progress_line();
    progress_line(const progress_line &) = delete;
    progress_line &operator=(const progress_line &) = delete;

    // The bytes of every file of the run, as far as known before it starts.
    void set_total(std::uint64_t bytes) { total_ = bytes; }
    // File index (from 0) of count, of this size, begins; its name is shown
    // when there are several. Its size replaces what the total counted for
    // it (expected, 0 when not known).
    void begin_file(std::size_t index, std::size_t count, const std::string &name, std::uint64_t size,
                    std::uint64_t expected);
    // The current file is done: its bytes count as done, and the line is
    // drawn if due.
    void end_file();
    // position bytes of the current file are done; counts says what was found
    // so far. Reads the clock: call it per MiB or thousands of items, not per
    // byte.
    void update(std::uint64_t position, const std::string &counts);
    // Takes the line off the terminal; the next update() draws it again.
    void erase();
    // Before a line on stdout: erases when stdout is a terminal too.
    void before_output();

    [[nodiscard]] bool active() const { return mode_ != shown::none; }

private:
    enum class shown { none, in_place, plain };
    shown mode_ = shown::none;
    bool stdout_terminal_ = false;
    std::chrono::steady_clock::time_point began_;
    std::chrono::steady_clock::time_point drawn_at_;
    bool drawn_once_ = false;
    std::size_t width_ = 0;     // columns of the line on the terminal, 0: none shown
    std::size_t columns_ = 80;  // the terminal's
    std::uint64_t total_ = 0;
    std::uint64_t done_before_ = 0;  // bytes of the files before this one
    std::uint64_t file_size_ = 0;
    std::size_t index_ = 0;
    std::size_t count_ = 1;
    std::string name_;
    std::string counts_;  // as last given
};

// A failing disk's part of the counts: ", 1.5 MiB unreadable", and ", last
// good read 0:12 ago" once that is two seconds or more; empty while every
// byte read so far was good.
class read_health {
public:
    [[nodiscard]] std::string text(const yarnel::input &in);

private:
    std::uint64_t good_reads_ = 0;
    std::chrono::steady_clock::time_point good_at_ = std::chrono::steady_clock::now();
};

// Erases the line of the progress_line alive, if any.
void erase_progress();
// Before a line on stdout: erases it when stdout is a terminal too.
void progress_before_output();
// The same as erase_progress, with only async-signal-safe calls, for a
// handler of a signal that ends the process (POSIX; nothing on Windows).
void erase_progress_from_signal();

// For a program's option table: --progress and --no-progress.
inline constexpr ::option progress_options[2] = {
    {"progress", no_argument, nullptr, 'P'},
    {"no-progress", no_argument, nullptr, 'N'},
};

} // namespace cli

// The progress line on standard error.
#include "cli/progress.h"

#include <yarnel/input.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace cli {

namespace {

using steady = std::chrono::steady_clock;

// Nothing is shown before this, so that short runs stay silent.
constexpr auto quiet_start = std::chrono::seconds(1);
// At most ten redraws a second on a terminal; a log gets a line this often.
constexpr auto redraw = std::chrono::milliseconds(100);
constexpr auto log_interval = std::chrono::seconds(5);

// The line that erase_progress and progress_before_output act on; not owned. The constructor sets
// it only when something will be shown.
progress_line *alive = nullptr;
// Columns of the line on the terminal, for a signal handler to erase: set
// before a line is drawn, cleared once it is erased.
std::atomic<std::size_t> shown_width{0};

#ifdef _WIN32
bool is_console(DWORD which)
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}
#endif

bool stderr_is_terminal()
{
#ifdef _WIN32
    return is_console(STD_ERROR_HANDLE);
#else
    return isatty(2) == 1;
#endif
}

bool stdout_is_terminal()
{
#ifdef _WIN32
    return is_console(STD_OUTPUT_HANDLE);
#else
    return isatty(1) == 1;
#endif
}

std::size_t terminal_columns()
{
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    // Right is the last visible column itself, hence the 1 added to the difference.
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) != 0 &&
        info.srWindow.Right > info.srWindow.Left)
        return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
#else
    winsize size{};
    // A terminal may answer with 0 columns when it does not know its width; that falls through to
    // 80.
    if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col != 0)
        return size.ws_col;
#endif
    return 80;
}

std::string bytes_text(double bytes)
{
    static const char *const units[] = {"KiB", "MiB", "GiB"};
    char text[32];
    if (bytes < 1024) {
        (void)std::snprintf(text, sizeof text, "%.0f B", bytes);
        return text;
    }
    std::size_t unit = 0;
    bytes /= 1024;
    // Stops at the last unit however large the number: 1536 bytes give "1.5 KiB", but 2048 GiB
    // stay "2048.0 GiB".
    for (; unit + 1 < std::size(units) && bytes >= 1024; ++unit)
        bytes /= 1024;
    (void)std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

std::string duration_text(double seconds)
{
    // Rounds to whole seconds before splitting, so 59.6 shows as "1:00" and not "0:60"; 3725 shows
    // as "1:02:05".
    const auto s = static_cast<std::uint64_t>(seconds + 0.5);
    char text[40];
    if (s >= 3600)
        (void)std::snprintf(text, sizeof text, "%llu:%02u:%02u", static_cast<unsigned long long>(s / 3600),
                            static_cast<unsigned>(s / 60 % 60), static_cast<unsigned>(s % 60));
    else
        (void)std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(s / 60), static_cast<unsigned>(s % 60));
    return text;
}

// Columns of UTF-8 text, a code point to a column.
std::size_t columns_of(const std::string &text)
{
    // Counts the bytes that are not continuation bytes, that is, the first byte of each code
    // point.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `columns` code points of text.
std::string first_columns(const std::string &text, std::size_t columns)
{
    std::size_t seen = 0;
    // Cuts just before the first byte of the code point that would be one too many, so no UTF-8
    // sequence is split.
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == columns)
            return text.substr(0, i);
    return text;
}

void put(const std::string &text)
{
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
}

} // namespace

progress_line::progress_line(progress_mode mode) : began_(steady::now())
{
    // A terminal gets the line redrawn in place unless the mode is never. Without a terminal only
    // always shows anything, as whole lines.
    const bool terminal = mode != progress_mode::never && stderr_is_terminal();
    if (terminal)
        mode_ = shown::in_place;
    else if (mode == progress_mode::always)
        mode_ = shown::plain;
    if (mode_ == shown::in_place) {
        columns_ = terminal_columns();
        stdout_terminal_ = stdout_is_terminal();
    }
    if (mode_ != shown::none)
        alive = this;
}

progress_line::~progress_line()
{
    erase();
    // Another progress_line may have taken the place since; it must stay registered.
    if (alive == this)
        alive = nullptr;
}

void progress_line::begin_file(std::size_t index, std::size_t count, const std::string &name, std::uint64_t size,
                               std::uint64_t expected)
{
    index_ = index;
    count_ = count;
    file_size_ = size;
    // Swaps the size this file was expected to have for its real one: a total of 100 with 30
    // expected and 50 found becomes 120. The min keeps the unsigned subtraction from wrapping.
    total_ = total_ - std::min(total_, expected) + size;
    // A name is bytes: control characters would move the cursor or worse.
    name_.clear();
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        name_ += byte < 0x20 || byte == 0x7F ? '?' : c;
    }
}

// The update must come before the file's size moves into done_before_, or its bytes would count
// twice. With file_size_ at 0 afterwards, no position adds anything until begin_file sets the next
// size.
void progress_line::end_file()
{
    // Many small files may each end before the engine says anything.
    update(file_size_, counts_);
    done_before_ += file_size_;
    file_size_ = 0;
}

void progress_line::update(std::uint64_t position, const std::string &counts)
{
    if (mode_ == shown::none)
        return;
    const steady::time_point now = steady::now();
    // Kept even when nothing is drawn, because end_file passes the latest counts again.
    counts_ = counts;
    // Also guarantees that seconds below is at least 1, so the rate never divides by zero.
    if (now - began_ < quiet_start)
        return;
    // The first draw does not wait for an interval, only for quiet_start.
    if (drawn_once_ && now - drawn_at_ < (mode_ == shown::plain ? steady::duration(log_interval) : steady::duration(redraw)))
        return;
    drawn_once_ = true;
    drawn_at_ = now;

    const std::uint64_t done = done_before_ + std::min(position, file_size_);
    const double seconds = std::chrono::duration<double>(now - began_).count();
    const double rate = static_cast<double>(done) / seconds;
    // "2.2/3.0 GiB" where both have one unit, else "512.0 MiB/3.0 GiB".
    std::string figures = bytes_text(static_cast<double>(done));
    // A total of 0 means the size is unknown: then there is no percentage and no time left, just
    // bytes and rate.
    if (total_ != 0) {
        // Never less than done, so total - done cannot wrap and the percentage stops at 100.
        const std::uint64_t total = std::max(total_, done);
        const std::string of = bytes_text(static_cast<double>(total));
        const std::size_t unit = figures.rfind(' ');
        if (unit != std::string::npos && figures.compare(unit, std::string::npos, of, of.rfind(' ')) == 0)
            figures.resize(unit);
        char percent[16];
        (void)std::snprintf(percent, sizeof percent, " %u%%",
                            static_cast<unsigned>(static_cast<double>(done) * 100.0 / static_cast<double>(total)));
        figures += "/" + of + percent + ", " + bytes_text(rate) + "/s";
        // With nothing done yet the rate is 0 and no time can be told. 100 of 300 MiB in 10 s make
        // 10 MiB/s and "0:20 left".
        if (rate > 0)
            figures += ", " + duration_text(static_cast<double>(total - done) / rate) + " left";
    } else {
        figures += ", " + bytes_text(rate) + "/s";
    }
    if (!counts.empty())
        figures += "; " + counts;
    std::string line;
    if (count_ > 1) {
        const std::string place = std::to_string(index_ + 1) + "/" + std::to_string(count_) + " ";
        std::string name = name_;
        // On a terminal the line must not wrap, or \r would go back to its
        // last row only: a long name gives way to the figures, down to a
        // few columns, and then the end of the line gives way.
        if (mode_ == shown::in_place) {
            constexpr std::size_t least = 20;
            // The 2 is for the ": " between name and figures.
            const std::size_t fixed = columns_of(place) + 2 + columns_of(figures);
            // On 80 columns with 4 for the place and 40 for the figures, fixed is 46 and room 33,
            // so a longer name keeps 30 code points and gains "...". The comparison avoids an
            // unsigned wrap on narrow terminals.
            const std::size_t room = std::max(least, columns_ > fixed + 1 ? columns_ - fixed - 1 : 0);
            if (columns_of(name) > room)
                name = first_columns(name, room - 3) + "...";
        }
        line = place + name + ": " + figures;
    } else {
        line = figures;
    }
    if (mode_ == shown::plain) {
        put(line + "\n");
        return;
    }
    // Leaves the last column free, so that the cursor does not wrap to the next row.
    if (columns_of(line) >= columns_)
        line = first_columns(line, columns_ > 1 ? columns_ - 1 : 0);
    const std::size_t width = columns_of(line);
    // Spaces over what is left of a longer line drawn before.
    std::string text(1, '\r');
    // After a line of 50 columns, one of 42 gets 8 spaces.
    text.append(line).append(width_ > width ? width_ - width : 0, ' ');
    // Remembers the widest line since the last erase, which is how much erase must blank.
    width_ = std::max(width_, width);
    // Stored before the text goes out, so a signal that arrives during the write already knows how
    // much to erase.
    shown_width.store(width_);
    put(text);
}

void progress_line::erase()
{
    if (mode_ != shown::in_place || width_ == 0)
        return;
    // The two extra characters become the carriage returns: back to the start, width_ spaces, and
    // back again for whatever is printed next.
    std::string blank(width_ + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    put(blank);
    width_ = 0;
    // Cleared only after the blanks are out; a signal in between merely blanks the row once more.
    shown_width.store(0);
}

void progress_line::before_output()
{
    // Output sent to a file or pipe does not land on the line's row, so the line may stay. Once
    // erased, it comes back with a later update.
    if (stdout_terminal_)
        erase();
}

std::string read_health::text(const yarnel::input &in)
{
    const steady::time_point now = steady::now();
    // A changed count means a read succeeded since the last call, which restarts the clock of the
    // last good read. This runs even while nothing is unreadable, so the time is right when
    // trouble starts.
    if (in.good_reads() != good_reads_) {
        good_reads_ = in.good_reads();
        good_at_ = now;
    }
    std::uint64_t bad = 0;
    for (const yarnel::byte_range &r : in.unreadable())
        bad += r.to - r.from;
    if (bad == 0)
        return std::string();
    std::string text = ", " + bytes_text(static_cast<double>(bad)) + " unreadable";
    const double quiet = std::chrono::duration<double>(now - good_at_).count();
    // Shorter gaps are left out; after 75 seconds the text ends ", last good read 1:15 ago".
    if (quiet >= 2)
        text += ", last good read " + duration_text(quiet) + " ago";
    return text;
}

void erase_progress()
{
    if (alive != nullptr)
        alive->erase();
}

// Uses just the atomic width and write(), because a signal may interrupt stdio halfway and a
// handler must not call it. It leaves alive and the width as they are.
void erase_progress_from_signal()
{
#ifndef _WIN32
    const std::size_t width = shown_width.load();
    if (width == 0)
        return;
    static const char blanks[] = "                                                                ";
    ssize_t ignored = write(2, "\r", 1);
    for (std::size_t left = width + 1; left != 0;) {
        // sizeof counts the string's terminator, which must not be written. Wider lines take
        // several rounds.
        const std::size_t n = std::min(left, sizeof blanks - 1);
        ignored = write(2, blanks, n);
        if (ignored <= 0)
            break;
        // write may take fewer bytes than asked, so only what it reports is counted off; an error
        // ends the loop instead of repeating forever.
        left -= static_cast<std::size_t>(ignored);
    }
    ignored = write(2, "\r", 1);
    (void)ignored;
#endif
}

void progress_before_output()
{
    if (alive != nullptr)
        alive->before_output();
}

} // namespace cli

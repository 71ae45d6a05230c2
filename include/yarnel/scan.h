// The scan for containers inside larger files: every byte position, at any
// alignment, whose 40 bytes pass the header checks is a candidate, walked
// exactly as Yarnel would walk it from there.
//
// After a complete container the search goes on at its end (a complete one
// that starts before it and ends past it is given too, as overlapping it),
// after a broken candidate at the next byte; with nested set, every candidate is given, and
// one inside a complete container names it. Walks remember what they met,
// so that candidates that share one chain of frames are not each walked to
// its end; the memory is the scanner's, kept from one input to the next.
//
//     yarnel::scanner scanner;
//     scanner.start(in, {});
//     while (const std::optional<yarnel::candidate> c = scanner.next())
//         ... c->offset, c->complete, c->end ...
//     if (scanner.failure()) ... scanner.failure().message() ...
//
// Nothing here ends the process.
#pragma once

#include <yarnel/error.h>
#include <yarnel/format.h>
#include <yarnel/input.h>
#include <yarnel/reader.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace yarnel {

// How far a scan has come, for a progress line.
struct scan_progress {
    std::uint64_t position = 0;    // bytes of the input searched or walked
    std::uint64_t size = 0;        // the input's size
    std::uint64_t candidates = 0;  // given so far
    std::uint64_t complete = 0;
    std::uint64_t unreadable = 0;  // unreadable ranges met so far
};

struct scan_options {
    // List every candidate, also those inside a complete container.
    bool nested = false;
    // The search reads this much at a time, 1 byte to the default.
    std::size_t block_size = 256 << 10;
    // Called after each block searched, before the next is read.
    std::function<void()> between_blocks;
    // Asked after each block searched, after between_blocks, and during a
    // candidate's walk every 256 KiB it reads and every 4096 frames: once it
    // returns true the scan ends there, next() gives none and failure() is
    // of step stopped, at the position the search had reached (the
    // candidate's offset during a walk).
    std::function<bool()> stop;
    // Called each time the search or a walk has come a MiB further, and
    // after every 4096 frames a walk reads: never per byte or per frame, so
    // that a clock read in it costs nothing measurable.
    std::function<void(const scan_progress &)> progress;
};

struct candidate {
    std::uint64_t offset = 0;
    bool complete = false;
    unsigned streams = 0;      // 0: not deduced
    std::uint64_t frames = 0;  // whole frames before the end or the fault
    std::uint64_t end = 0;     // the byte after the last frame, when complete
    // Where it broke, when not complete: the splitter's message, the frame
    // (-1 for the header) and its position.
    fault failure;
    // With nested: of the complete containers whose span holds it, the
    // start of the one that reaches furthest (the first of them when
    // several end at the same byte).
    std::optional<std::uint64_t> inside;
    // When complete, starting in the span of a complete container and ending
    // past it (the two share bytes): of those that reach furthest before it,
    // the start of the first. It is not inside that one.
    std::optional<std::uint64_t> overlaps;
};

// Why a scan ended before the end of its input: a yarnel::error with the
// step. Its position is where the search stood: the bytes before it are
// searched and every candidate before it given; the candidate's offset for
// a walk. For a search, the input's failure ("fread NAME", kind read); for a
// walk, "the candidate at 0xOFFSET cannot be read" (kind read); for a stop,
// "interrupted" (kind stopped). code is the errno of the read.
struct scan_failure : error {
    enum class step {
        none,
        search,     // a block could not be read
        candidate,  // a candidate's walk could not read the input
        stopped,    // scan_options::stop said so
    };
    step where = step::none;
};

class scanner {
public:
    scanner();
    ~scanner();
    scanner(const scanner &) = delete;
    scanner &operator=(const scanner &) = delete;
    scanner(scanner &&) noexcept;
    scanner &operator=(scanner &&) noexcept;

    // Starts on in, which must be sized, stay open and unchanged, and stays
    // the caller's; what the walks remember of earlier inputs is kept, but
    // counts for them only.
    void start(input &in, const scan_options &options);

    // The next candidate, in order of offset; none at the end of the input
    // or after a failure().
    [[nodiscard]] std::optional<candidate> next();

    // Why next() gave none before the end, or a failure of step none.
    [[nodiscard]] const scan_failure &failure() const;

    // Without nested: the complete containers so far that lay inside a
    // complete one, and were not given.
    [[nodiscard]] std::uint64_t hidden() const;

    // The length bytes of the input from position when the search's block
    // that the last candidate came from holds them all, as they were read
    // (for a carve, which then need not read them again); else null. Valid
    // until next() or start() is called again.
    [[nodiscard]] const std::uint8_t *held(std::uint64_t position, std::size_t length) const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace yarnel

// The salvage of a damaged container: Yarnel's walk, which on a fault steps
// to the next sound frame instead of stopping, with the stream count tried
// when the first frame does not give it.
//
// The salvage reads; what becomes of the frames is the caller's. It hands
// each frame to a salvage_sink, which reads the frame's chunks and keeps
// them (Yarnel-salvage writes the stream files, a test keeps bytes in
// memory), and each gap, the bytes stepped over. It returns the summary,
// with the step that failed, if one did. Nothing here ends the process.
//
//     struct my_sink : yarnel::salvage_sink { ... };
//     yarnel::input in;
//     if (!in.open(path)) ... in.failure().message() ...
//     my_sink sink;
//     const yarnel::salvage_summary s = yarnel::salvage(in, {}, sink);
//     if (s.failure) ... s.failure.step, s.failure.message() ...
#pragma once

#include <yarnel/format.h>
#include <yarnel/input.h>
#include <yarnel/reader.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace yarnel {

// Where the stream count came from.
enum class count_source {
    first_next_size,  // as Yarnel deduces it
    option,           // the caller's (salvage_options::streams)
    trial,            // the one count with which the frames fit
};

// How Yarnel-salvage names a count_source in its JSON: "first next_size",
// "--streams" or "trial".
[[nodiscard]] const char *count_source_name(count_source source);

// How far a salvage has come, for a progress line.
struct salvage_progress {
    std::uint64_t position = 0;       // where the walk or a search is
    std::uint64_t size = 0;           // the input's size
    std::uint64_t frames = 0;         // salvaged so far
    std::uint64_t gaps = 0;
    std::uint64_t bytes_skipped = 0;
};

struct salvage_options {
    // Where the container starts in the input.
    std::uint64_t start = 0;
    // The stream count to use, 1 to 509; 0 to deduce it.
    unsigned streams = 0;
    // The walk reads the input through a buffer this large.
    std::size_t buffer_size = 1 << 20;
    // Asked between frames and between the blocks of a search: once it
    // returns true the salvage ends (salvage_step::stop or ::search).
    std::function<bool()> stop;
    // Called each time the walk has come a MiB further or taken 4096 frames
    // or gaps, and between the 64 MiB slices of a search: never per byte or
    // per frame.
    std::function<void(const salvage_progress &)> progress;
    // Where the container ends at the latest: nothing from here on is read
    // as its own. UINT64_MAX: the input's end. Last, so that initializers
    // without it still fit.
    std::uint64_t end = UINT64_MAX;
};

// What the salvage knows before the first frame.
struct salvage_start {
    // The header's fault in the splitter's words, or "unreadable bytes A to
    // B"; "" when the header is sound.
    std::string header_fault;
    unsigned stream_count = 0;
    count_source source = count_source::first_next_size;
    // What the first next_size gives; 0 for none.
    unsigned deduced = 0;
    // How the count was found, when not as Yarnel finds it; else "".
    std::string count_note;
    // Another count that the frames fit, when the deduced one's do not; 0
    // for none.
    unsigned hint = 0;
};

// Bytes stepped over between two places where the walk could go on.
struct salvage_gap {
    std::optional<std::uint64_t> after_frame;  // the last frame kept before it
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    // What opened it, in the splitter's words where it has them.
    std::string fault;
    // An estimate of the frames it held.
    std::uint64_t lost = 0;
    // Its unreadable bytes; of them, those never tried (inside a dead zone).
    std::vector<byte_range> unreadable;
    std::vector<byte_range> untried;
    // Of them, those a mapfile said were not rescued.
    std::vector<byte_range> mapfile;
};

// The chunks of the frame handed to the sink, to be read in stream order.
class salvage_chunks {
public:
    explicit salvage_chunks(frame_reader &reader) : reader_(reader) {}
    // Reads the next length bytes of the frame's chunks. False on a fault
    // (failure()): of kind unreadable where sectors cannot be read.
    [[nodiscard]] bool read(std::uint8_t *buffer, std::size_t length) { return reader_.read(buffer, length); }
    [[nodiscard]] const fault &failure() const { return reader_.failure(); }
    // Where the next byte is read, from the start of the input.
    [[nodiscard]] std::uint64_t position() const { return reader_.position(); }

private:
    frame_reader &reader_;
};

// What the sink made of a frame.
enum class frame_kept {
    kept,        // its chunks are kept
    unreadable,  // a chunk could not be read (chunks.failure()); the sink
                 // dropped what it had of the frame, and the walk goes on
    failed,      // the sink gives up: the salvage ends (salvage_step::sink)
};

// What the caller implements. Calls come in the order of the input.
class salvage_sink {
public:
    virtual ~salvage_sink() = default;
    // Once, before any frame or gap, when the stream count is known.
    virtual void start(const salvage_start &found) = 0;
    // A frame: its first `whole` chunks (all of them, except in a last
    // frame that the end of the input cuts short) are to be read from
    // chunks, stream 0 first.
    virtual frame_kept take_frame(const frame &f, unsigned whole, salvage_chunks &chunks) = 0;
    // Bytes stepped over.
    virtual void take_gap(const salvage_gap &g) = 0;
};

// The step at which a salvage ended early.
enum class salvage_step {
    none,   // it did not
    open,   // the input could not be read where the container starts
    count,  // no stream count
    walk,   // the walk could not read or position the input
    probe,  // a probe or a search could not read the input
    stop,   // stop() said so, between frames
    search, // stop() said so, during a search
    sink,   // the sink gave up
};

// Why a salvage ended early: a fault (a yarnel::error) with the step.
// open, walk, probe: the reader's fault, as the reader gives it. count: kind
// broken, what why no count fits ("none of 1 to 509 fits at byte N or in
// the MiB after it", "3 fit at byte N: 1 2 5"), position the first frame's
// place. stop, search: kind stopped, what "interrupted", position where it
// stopped. sink: kind write, what "the sink gave up"; the sink knows why.
struct salvage_failure : fault {
    salvage_step step = salvage_step::none;
};

// What ended the container before the input's end, when something did.
enum class salvage_bound {
    none,            // its own last frame, or the input's end
    next_container,  // a header that passes the checks, followed by a sound first frame
    end,             // salvage_options::end
};

// "the next container's header", "the given end"; "" for none.
[[nodiscard]] const char *salvage_bound_text(salvage_bound bound);

struct salvage_summary {
    salvage_start found;
    std::uint64_t frames_kept = 0;
    std::uint64_t frames_lost = 0;
    std::uint64_t gaps = 0;
    std::uint64_t bytes_skipped = 0;
    std::uint64_t bytes_after_last_frame = 0;
    // Where and why the walk and its searches had to stop short of the
    // input's end: a frame or gap ran up to bounded_at.
    salvage_bound bound = salvage_bound::none;
    std::uint64_t bounded_at = 0;

    // Of step none when the salvage did not end early.
    salvage_failure failure;

    // True when nothing was wrong: a sound header, the deduced count, no
    // gap; the stream files are then the splitter's.
    [[nodiscard]] bool clean() const
    {
        return failure.step == salvage_step::none && found.header_fault.empty() &&
               found.deduced == found.stream_count && gaps == 0 && bound == salvage_bound::none;
    }
};

// Salvages the container at options.start in `in`, which must be sized
// (a regular file or a block device) and stays the caller's.
[[nodiscard]] salvage_summary salvage(input &in, const salvage_options &options, salvage_sink &sink);

// "bytes A to B, C to D": ranges as the salvage words them.
[[nodiscard]] std::string byte_ranges_text(const std::vector<byte_range> &ranges);

} // namespace yarnel

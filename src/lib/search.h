// Probes and searches for sound frames over an input: how the salvage finds
// where a container goes on after damage. The library's own, not installed.
//
// A sound frame of N streams is one of type 3 that ends where a frame of
// type 3 begins whose size is its next_size, or whose next_size is 0 and
// that ends within the input. The probes read at any position; the end of
// the input is no fault for them, and a read error is kept in failure(),
// which each probe clears as it starts.
//
//     yarnel::frame_search search(in);
//     const yarnel::sound_frames found = search.find_sound(from, stream_count);
//     if (search.failure()) ... search.failure().error ...
//     if (found.chained) ... the walk can go on at *found.chained ...
#pragma once

#include <yarnel/format.h>
#include <yarnel/input.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace yarnel {

// What find_sound() found. Neither means there is no sound frame in the
// positions searched, unless failure() tells of a read error.
struct sound_frames {
    // The first sound frame whose next_size is not 0.
    std::optional<std::uint64_t> chained;
    // The first sound frame whose next_size is 0, a last frame, before it.
    std::optional<std::uint64_t> last;
    // Positions passed that hold the type: no more frames than these can
    // begin in the bytes searched.
    std::uint64_t typed = 0;
    // The first of them.
    std::optional<std::uint64_t> first_typed;
    // With containers_end_searches(): where another container begins, when
    // the search ended there having found no chained frame before it.
    std::optional<std::uint64_t> container;
};

// Where fitting_stream_counts() is not empty.
struct fitting {
    std::uint64_t position = 0;
    std::vector<unsigned> counts;
};

class frame_search {
public:
    frame_search();
    // Probes in, which stays the caller's and must outlive the search.
    explicit frame_search(input &in);
    ~frame_search();
    frame_search(const frame_search &) = delete;
    frame_search &operator=(const frame_search &) = delete;
    frame_search(frame_search &&) noexcept;
    frame_search &operator=(frame_search &&) noexcept;

    // A test the searches make between blocks: once it returns true they end
    // early, finding nothing, and interrupted() is true.
    void stop_when(std::function<bool()> stop);
    [[nodiscard]] bool interrupted() const;

    // The read error of the last probe, or a fault of kind none.
    [[nodiscard]] const fault &failure() const;

    // Treats the input as ending at end when that comes before its size.
    void end_at(std::uint64_t end);

    // When on, find_sound() ends at the first container it passes (see
    // container_at()), as a salvage must not take another's frames.
    void containers_end_searches(bool on);

    // Whether a container begins at position: a header that passes the
    // checks, followed by a first frame that is sound with the stream count
    // its next_size gives.
    [[nodiscard]] bool container_at(std::uint64_t position);

    // The first position from `from` up to, not including, `to` where a
    // container begins, searched in large blocks. None when there is none,
    // or on a read error (failure()) or a stop (interrupted()).
    [[nodiscard]] std::optional<std::uint64_t> find_container(std::uint64_t from, std::uint64_t to);

    // Reads the length bytes at position into buffer. False when the stream
    // ends first or on a read error.
    [[nodiscard]] bool read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length);

    // Reads the type, next_size and stream_count chunk sizes of the frame at
    // position into f (stream_count 0: the first two only). f.index is set to
    // 0: a probe does not know where in the chain the frame lies. False when
    // the stream ends first or on a read error.
    [[nodiscard]] bool frame_at(std::uint64_t position, unsigned stream_count, frame &f);

    // The next_size of the frame at position when it is a sound frame of
    // stream_count streams: type 3, and it ends where a frame of type 3
    // begins whose size is its next_size, or its next_size is 0 and it ends
    // within the stream. None when it is not sound. Needs sized().
    [[nodiscard]] std::optional<std::uint32_t> sound_at(std::uint64_t position, unsigned stream_count);

    // Searches the positions from `from` up to, not including, `to` for
    // sound frames of stream_count streams, reading in large blocks: it stops
    // at the first whose next_size is not 0, and keeps the first last frame
    // it passes on the way. Needs sized().
    [[nodiscard]] sound_frames find_sound(std::uint64_t from, unsigned stream_count,
                                          std::uint64_t to = UINT64_MAX);

    // The counts from 1 to 509 for which the frame at position ends where a
    // sound frame begins: candidates when the first next_size gives none.
    // Empty on a read error too (failure()).
    [[nodiscard]] std::vector<unsigned> fitting_stream_counts(std::uint64_t position);

    // The first position from `from` up to, not including, `to` that holds
    // the type 3 and at which some count fits, searched in large blocks.
    // None when there is none, or on a read error (failure()). Needs
    // sized().
    [[nodiscard]] std::optional<fitting> find_fitting(std::uint64_t from, std::uint64_t to);

private:
    friend class frame_reader;
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace yarnel

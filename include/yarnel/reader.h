// A frame reader for programs that must keep running when a container is
// broken.
//
// The reader checks a container in the splitter's order and stops at the
// first fault, which it returns as a value in the splitter's own words. For
// programs that step over damage it can also go on at any position
// (resume()). Nothing here ends the process.
//
// The reader takes a C stream, as the splitter reads, or an input
// (<yarnel/input.h>), which reads at any position and reads around sectors
// that cannot be read: those are faults of their own (unreadable), never
// the container's end.
#pragma once

#include <yarnel/format.h>
#include <yarnel/input.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

namespace yarnel {

// Positions stream at position, also where long has 32 bits; false with
// errno, also for a position past INT64_MAX.
[[nodiscard]] bool seek_64(std::FILE *stream, std::uint64_t position);

// Reads a container from a binary stream frame by frame:
//
//     yarnel::frame_reader reader;
//     yarnel::frame f;
//     if (reader.open(stream, offset))
//         while (reader.next(f))
//             ... f.chunk_sizes, reader.read(...) ...
//     if (reader.failure()) ... reader.failure().message ...
//
// The stream stays the caller's. Positions are 64-bit on every platform.
// Its state is its own (a pointer to it); a reader moves, but is not copied,
// and one moved from may only be assigned to or destroyed.
class frame_reader {
public:
    enum class start { seek, here };

    frame_reader();
    ~frame_reader();
    // A copy would share the stream and the position with the original.
    frame_reader(const frame_reader &) = delete;
    frame_reader &operator=(const frame_reader &) = delete;
    frame_reader(frame_reader &&) noexcept;
    frame_reader &operator=(frame_reader &&) noexcept;

    // Positions the stream at offset (with start::here the caller says it is
    // there already), reads and checks the header, reads the first frame's
    // type and next_size, deduces the stream count, and positions the stream
    // back at the first frame, as the splitter does. False on a fault.
    [[nodiscard]] bool open(std::FILE *stream, std::uint64_t offset, start how = start::seek);

    // The same on an input, which stays the caller's and must outlive the
    // reader, read through a buffer of buffer_size bytes. Skips read through
    // the chunks rather than seek, so that no unreadable byte is passed over.
    [[nodiscard]] bool open(input &in, std::uint64_t offset, std::size_t buffer_size = 256 << 10);

    // The same, where the caller holds the held_length bytes of in from
    // held_from at held, as in.read_at gave them: the walk's reads take
    // those from there instead of reading them again. They must stay as
    // they are until the reader is opened again.
    [[nodiscard]] bool open(input &in, std::uint64_t offset, const std::uint8_t *held, std::uint64_t held_from,
                            std::size_t held_length, std::size_t buffer_size = 256 << 10);

    // Called with the bytes of each read the walk makes of an input, as
    // in.read_at gave them (unreadable sectors as zeros), for a caller that
    // looks at the same bytes: they need not be read twice. Not for the held
    // bytes of open(), nor on a C stream. Kept across open().
    using read_watch = std::function<void(std::uint64_t position, const std::uint8_t *data, std::size_t length)>;
    void watch_reads(read_watch watch);

    // Skips what is left of the current frame's chunks, then reads the next
    // frame's type, next_size and size table and checks them. False after
    // the last frame (finished()) or on a fault (failure()).
    [[nodiscard]] bool next(frame &f);

    // Reads the next length bytes of the current frame's chunks, which come
    // in stream order. False on a fault; false without one, reading nothing,
    // when length exceeds remaining().
    [[nodiscard]] bool read(std::uint8_t *buffer, std::size_t length);

    // Passes over the next length bytes of the current frame's chunks. In a
    // regular file or a block device it seeks, once it knows the chunks end
    // within the file; elsewhere it reads through them. False on a fault; false
    // without one when length exceeds remaining().
    [[nodiscard]] bool skip(std::uint64_t length);

    // Chunk bytes of the current frame not yet read or skipped.
    [[nodiscard]] std::uint64_t remaining() const;

    // The stream whose chunk the next byte of the current frame belongs to.
    [[nodiscard]] unsigned current_stream() const;

    // The first fault met, or a fault of kind none.
    [[nodiscard]] const fault &failure() const;

    // True once next() has gone past the frame whose next_size is 0.
    [[nodiscard]] bool finished() const;

    // The byte after the last frame; meaningful once finished().
    [[nodiscard]] std::uint64_t end() const;

    // Where the next read starts, from the start of the stream.
    [[nodiscard]] std::uint64_t position() const;

    // The container start given to open().
    [[nodiscard]] std::uint64_t container_start() const;

    // The 40 header bytes, or null when they could not be read.
    [[nodiscard]] const std::uint8_t *header() const;

    // The first frame's next_size, once read (has_first_next_size()).
    [[nodiscard]] bool has_first_next_size() const;
    [[nodiscard]] std::uint32_t first_next_size() const;

    // The deduced stream count, or 0 before it is known.
    [[nodiscard]] unsigned stream_count() const;

    // The stream's size when it is a regular file or a block device
    // (sized()); a chunk is present when it ends within it.
    [[nodiscard]] bool sized() const;
    [[nodiscard]] std::uint64_t stream_size() const;

    // Goes on at position after a fault or a search, with stream_count
    // streams (1 to 509): the frame there is read next, as frame next_index,
    // and its size is checked against announced when given, else not at all,
    // as for a first frame. Clears the fault; needs the stream of an earlier
    // open(), whatever that returned. False on a fault.
    [[nodiscard]] bool resume(std::uint64_t position, unsigned stream_count, std::uint64_t next_index,
                              std::optional<std::uint32_t> announced = std::nullopt);

    // Treats the stream as ending at end when that comes before its size:
    // a salvage that stays inside its container. Only for an input.
    void end_at(std::uint64_t end);

    // The length bytes at position when the reader's buffer holds them
    // already, else null: a look ahead that costs no read.
    [[nodiscard]] const std::uint8_t *peek(std::uint64_t position, std::size_t length) const;

    // How many of the current frame's chunks, from the first, end within the
    // stream: all of them when the frame is complete. 0 when the stream's
    // size is not known (not sized()) or before a frame is read.
    [[nodiscard]] unsigned whole_chunks() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace yarnel

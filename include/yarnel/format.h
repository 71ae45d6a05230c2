// The container format, described once for every program.
//
// A container is a 40-byte header followed by a chain of frames; all integers
// are unsigned 32-bit big-endian. Every frame holds its type (always 3), the
// size of the frame after it (next_size, 0 in the last frame), one chunk size
// per stream, and then the chunks of streams 0 to N-1 back to back. N is not
// stored: the low 11 bits of the first frame's next_size give it. Every frame
// after the first must be exactly the size that the frame before announced.
#pragma once

#include <yarnel/error.h>
#include <yarnel/input.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace yarnel {

inline constexpr std::size_t header_size = 40;
inline constexpr std::uint32_t frame_type = 3;
inline constexpr unsigned max_streams = 509;
// The bits of the first frame's next_size that give the stream count.
inline constexpr std::uint32_t stream_count_bits = 0x7FF;

// One of the six header fields that must hold a fixed value.
struct header_check {
    unsigned offset;       // of the 32-bit field, from the container start
    const char *name;      // "intro", "header size", or "" for the fixed words
    std::uint32_t required;
    const char *message;   // the splitter's report when the field differs
};

// In the order the splitter checks them; the 16 bytes at 0x08 are free.
inline constexpr header_check header_checks[] = {
    {0x00, "intro", 0x02230008, "bad intro"},
    {0x04, "header size", 40, "bad header size"},
    {0x18, "", 0, "expected 0 at 0x18"},
    {0x1C, "", 0, "expected 0 at 0x1C"},
    {0x20, "", 0x50000000, "expected 50 00 00 00 at 0x20"},
    {0x24, "", 2, "expected 2 at 0x24"},
};

// The splitter's messages for faults in the frames. The count message ends
// with a blank, as the splitter has always written it.
inline constexpr char bad_frame_type_message[] = "bad frame type";
inline constexpr char frame_type_message[] = "expected 0x03 chunk";
inline constexpr char stream_count_message[] = "can't deduce stream count from first next size ";
inline constexpr char frame_size_message[] = "size doesn't match calculated";

// The first check that the 40 bytes at header fail, in the splitter's order,
// or null when the header is sound.
[[nodiscard]] const header_check *header_fault(const std::uint8_t *header);

// The stream count that the first frame's next_size gives, or 0 when it gives
// none: with r its low 11 bits, (r - 8) / 4 when r > 8 and r - 8 is a
// multiple of 4, so 1 to 509.
[[nodiscard]] constexpr unsigned stream_count_from(std::uint32_t first_next_size)
{
    const std::uint32_t r = first_next_size & stream_count_bits;
    return r > 8 && (r - 8) % 4 == 0 ? (r - 8) / 4 : 0;
}

// The bytes before a frame's chunks: type, next_size and the size table.
[[nodiscard]] constexpr std::uint32_t frame_header_bytes(unsigned stream_count)
{
    return 8 + 4 * stream_count;
}

// The size of a frame of stream_count chunks, chunk_size(i) the size of
// chunk i, as the frame before it announces it: the 8 + 4N bytes before the
// chunks and the chunks. The sum wraps at 32 bits by design; announcements
// wrap the same way.
template <typename ChunkSize>
[[nodiscard]] constexpr std::uint32_t wrapped_frame_size(unsigned stream_count, ChunkSize chunk_size)
{
    std::uint32_t size = frame_header_bytes(stream_count);
    for (unsigned i = 0; i < stream_count; ++i)
        size += chunk_size(i);
    return size;
}

struct frame {
    std::uint64_t index = 0;     // 0 for the first frame
    std::uint64_t position = 0;  // byte position of its type field
    std::uint32_t type = 0;
    std::uint32_t next_size = 0;
    std::vector<std::uint32_t> chunk_sizes;

    // The chunk bytes in all; 64-bit, so the sum does not wrap.
    [[nodiscard]] std::uint64_t payload() const;
    // The frame's true size, 8 + 4N plus its payload, without wrapping.
    [[nodiscard]] std::uint64_t size() const;
};

// What kind of fault stopped the reader: a broken container, or a stream
// that cannot be read or positioned.
enum class fault_kind {
    none,
    seek,          // positioning failed
    read_error,    // the stream reported an error
    truncated,     // the stream ended inside the container
    header,        // a header field differs
    bad_type,      // a frame's type is not 3
    stream_count,  // the first next_size gives no stream count
    bad_size,      // a frame is not the size announced for it
    unreadable,    // bytes of the container lie in sectors that cannot be read
};

// The part of the container being read when a fault was met.
enum class fault_part {
    none,          // positioning, before anything was read
    header,        // the 40 header bytes
    frame_header,  // a frame's type and next_size
    size_table,    // a frame's chunk sizes
    chunk,         // a chunk, of the fault's stream
};

// A fault of the reader: a yarnel::error (kind, code = the errno, position
// = the byte of the frame being read, or of the container start; what and
// message() in the splitter's words without its location: "bad intro",
// "fread: unexpected EOF", "fseek: Illegal seek") with the reader's details.
struct fault : error {
    // What kind of fault, in the reader's terms (kind holds the error's).
    fault_kind cause = fault_kind::none;
    // A failed read or positioning, not a broken container.
    [[nodiscard]] bool read_failed() const { return kind == error_kind::read || kind == error_kind::unreadable; }
    // The frame being read, 0 for the first; -1 before the frames.
    std::int64_t frame = -1;
    // What was being read, in words: "header", "frame header", "size
    // table" or "chunk of stream I"; empty for a failed positioning. The
    // same as where, below, which programs compare.
    std::string part;
    // For header, type and size faults: the value required and the one found.
    std::uint32_t expected = 0;
    std::uint32_t found = 0;
    // The stream whose chunk was being read, or -1 outside the chunks.
    int stream = -1;
    // For unreadable faults: the first unreadable range met.
    byte_range unreadable;
    // What was being read.
    fault_part where = fault_part::none;
    // For header faults: the check that failed.
    const header_check *check = nullptr;
};

// The error kind of a fault's cause: read for seek and read_error,
// unreadable, broken for the rest.
[[nodiscard]] error_kind error_kind_of(fault_kind cause);

// Sets f's kind and what from its cause, part, frame, check and code, so
// that f.message() is the splitter's report without its location.
void describe(fault &f);

// The splitter's report for f without its location, built from its cause,
// part, frame, check and code: what message() gives of the reader's faults.
[[nodiscard]] std::string splitter_message(const fault &f);

} // namespace yarnel

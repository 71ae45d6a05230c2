// The container format, described once for every program, and a frame reader
// for programs that must keep running when a container is broken.
//
// A container is a 40-byte header followed by a chain of frames; all integers
// are unsigned 32-bit big-endian. Every frame holds its type (always 3), the
// size of the frame after it (next_size, 0 in the last frame), one chunk size
// per stream, and then the chunks of streams 0 to N-1 back to back. N is not
// stored: the low 11 bits of the first frame's next_size give it. Every frame
// after the first must be exactly the size that the frame before announced.
//
// The reader checks a container in the splitter's order and stops at the
// first fault, which it returns as a value in the splitter's own words. For
// programs that step over damage it can also go on at any position, test
// positions for a sound frame and search for one. Nothing here ends the
// process.
//
// The reader takes a C stream, as the splitter reads, or an input
// (<yarnel/input.h>), which reads at any position and reads around sectors
// that cannot be read: those are faults of their own, never the end of a
// search.
#pragma once

#include <yarnel/input.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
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

// Positions stream at position, also where long has 32 bits; false with
// errno, also for a position past INT64_MAX.
[[nodiscard]] bool seek_64(std::FILE *stream, std::uint64_t position);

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

struct fault {
    fault_kind kind = fault_kind::none;
    // The splitter's report without its location: "bad intro",
    // "fread: unexpected EOF", "fseek: Illegal seek".
    std::string message;
    // The frame being read, 0 for the first; -1 before the frames.
    std::int64_t frame = -1;
    // Byte position in the stream of that frame, or of the container start.
    std::uint64_t position = 0;
    // What was being read: "header", "frame header", "size table" or
    // "chunk of stream I"; empty for a failed positioning.
    std::string part;
    // For header, type and size faults: the value required and the one found.
    std::uint32_t expected = 0;
    std::uint32_t found = 0;
    // The stream whose chunk was being read, or -1 outside the chunks.
    int stream = -1;
    // For seek, read_error and unreadable faults: the errno the call left.
    int error = 0;
    // For unreadable faults: the first unreadable range met.
    byte_range unreadable;

    explicit operator bool() const { return kind != fault_kind::none; }
};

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
class frame_reader {
public:
    enum class start { seek, here };

    frame_reader() = default;
    // A copy would share the stream and the position with the original.
    frame_reader(const frame_reader &) = delete;
    frame_reader &operator=(const frame_reader &) = delete;
    frame_reader(frame_reader &&) = default;
    frame_reader &operator=(frame_reader &&) = default;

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

    // A test the searches make between blocks: once it returns true they end
    // early, finding nothing, and interrupted() is true.
    void stop_when(std::function<bool()> stop) { stop_ = std::move(stop); }
    [[nodiscard]] bool interrupted() const { return interrupted_; }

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
    [[nodiscard]] std::uint64_t remaining() const { return remaining_; }

    // The stream whose chunk the next byte of the current frame belongs to.
    [[nodiscard]] unsigned current_stream() const { return chunk_; }

    // The first fault met, or a fault of kind none.
    [[nodiscard]] const fault &failure() const { return fault_; }

    // True once next() has gone past the frame whose next_size is 0.
    [[nodiscard]] bool finished() const { return finished_; }

    // The byte after the last frame; meaningful once finished().
    [[nodiscard]] std::uint64_t end() const { return position_; }

    // Where the next read starts, from the start of the stream.
    [[nodiscard]] std::uint64_t position() const { return position_; }

    // The container start given to open().
    [[nodiscard]] std::uint64_t container_start() const { return start_; }

    // The 40 header bytes, or null when they could not be read.
    [[nodiscard]] const std::uint8_t *header() const { return has_header_ ? header_ : nullptr; }

    // The first frame's next_size, once read (has_first_next_size()).
    [[nodiscard]] bool has_first_next_size() const { return has_first_next_size_; }
    [[nodiscard]] std::uint32_t first_next_size() const { return first_next_size_; }

    // The deduced stream count, or 0 before it is known.
    [[nodiscard]] unsigned stream_count() const { return stream_count_; }

    // The stream's size when it is a regular file or a block device
    // (sized()); a chunk is present when it ends within it.
    [[nodiscard]] bool sized() const { return sized_; }
    [[nodiscard]] std::uint64_t stream_size() const { return stream_size_; }

    // Goes on at position after a fault or a search, with stream_count
    // streams (1 to 509): the frame there is read next, as frame next_index,
    // and its size is checked against announced when given, else not at all,
    // as for a first frame. Clears the fault; needs the stream of an earlier
    // open(), whatever that returned. False on a fault.
    [[nodiscard]] bool resume(std::uint64_t position, unsigned stream_count, std::uint64_t next_index,
                              std::optional<std::uint32_t> announced = std::nullopt);

    // How many of the current frame's chunks, from the first, end within the
    // stream: all of them when the frame is complete. 0 when the stream's
    // size is not known (not sized()) or before a frame is read.
    [[nodiscard]] unsigned whole_chunks() const;

    // The probes below read at any position and leave the walk where it was:
    // they neither move the stream nor change failure(). The end of the
    // stream is no fault for them; a read error is kept in probe_failure(),
    // which each probe clears as it starts.

    // The read error of the last probe, or a fault of kind none.
    [[nodiscard]] const fault &probe_failure() const { return probe_fault_; }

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

    // What find_sound() found. Neither means there is no sound frame in the
    // positions searched, unless probe_failure() tells of a read error.
    struct sound_frames {
        // The first sound frame whose next_size is not 0.
        std::optional<std::uint64_t> chained;
        // The first sound frame whose next_size is 0, a last frame, before it.
        std::optional<std::uint64_t> last;
        // Positions passed that hold the type: no more frames than these
        // can begin in the bytes searched.
        std::uint64_t typed = 0;
    };

    // Searches the positions from `from` up to, not including, `to` for
    // sound frames of stream_count streams, reading in large blocks: it stops
    // at the first whose next_size is not 0, and keeps the first last frame
    // it passes on the way. Needs sized().
    [[nodiscard]] sound_frames find_sound(std::uint64_t from, unsigned stream_count,
                                          std::uint64_t to = UINT64_MAX);

    // The counts from 1 to 509 for which the frame at position ends where a
    // sound frame begins: candidates when the first next_size gives none.
    // Empty on a read error too (probe_failure()).
    [[nodiscard]] std::vector<unsigned> fitting_stream_counts(std::uint64_t position);

    // Where fitting_stream_counts() is not empty.
    struct fitting {
        std::uint64_t position = 0;
        std::vector<unsigned> counts;
    };

    // The first position from `from` up to, not including, `to` that holds
    // the type 3 and at which some count fits, searched in large blocks.
    // None when there is none, or on a read error (probe_failure()). Needs
    // sized().
    [[nodiscard]] std::optional<fitting> find_fitting(std::uint64_t from, std::uint64_t to);

private:
    enum class took { all, end, unreadable, error };
    took take(std::uint8_t *out, std::size_t length, std::size_t &got, byte_range &bad);
    void fail_take(took t, const byte_range &bad, const char *what, std::string part);
    [[nodiscard]] bool attached() const { return stream_ != nullptr || input_ != nullptr; }
    // Whether no byte of the range is unreadable. Inline, as bytes_at: every
    // probe asks.
    [[nodiscard]] bool readable(std::uint64_t position, std::size_t length) const
    {
        return input_ == nullptr || input_->unreadable().empty() || !input_->unreadable_in(position, position + length);
    }
    bool should_stop();
    bool read_exact(std::uint8_t *buffer, std::size_t length, const char *what, const char *part);
    bool open_here(std::uint64_t offset);
    bool take_chunks(std::uint8_t *buffer, std::uint64_t length);
    bool seek(std::uint64_t position);
    void fail(fault_kind kind, std::string message, std::string part, std::uint32_t expected = 0,
              std::uint32_t found = 0, int error = 0);
    void fail_transfer(const char *what, std::string part);
    void advance(std::uint64_t length);
    [[nodiscard]] std::string chunk_part() const;
    // Bytes seen by a search: the probes take what they can from here.
    struct block_view {
        const std::uint8_t *data = nullptr;
        std::uint64_t start = 0;
        std::size_t length = 0;
    };
    // The bytes at position, where they can be read (bytes_from in
    // container.cpp).
    const std::uint8_t *bytes_at(std::uint64_t position, std::size_t length, const block_view &block)
    {
        const std::uint8_t *p = bytes_from(position, length, block);
        return p != nullptr && readable(position, length) ? p : nullptr;
    }
    const std::uint8_t *bytes_from(std::uint64_t position, std::size_t length, const block_view &block);
    std::optional<std::uint32_t> sound(std::uint64_t position, unsigned stream_count, const block_view &block);
    struct fit {
        std::uint64_t position;
        unsigned count;
    };
    void count_trial(const std::vector<std::uint64_t> &candidates, const block_view &data, std::vector<fit> &fits);
    struct probe {
        std::uint64_t at;
        std::uint32_t candidate;
        std::uint32_t next_size;
    };
    template <typename Test>
    void probe_all(std::vector<probe> &probes, std::uint32_t table_end, const block_view &data, Test test);
    void fail_probe(std::uint64_t position, int error);
    bool pread_some(std::uint8_t *buffer, std::size_t length, std::uint64_t position, std::size_t &got);
    template <typename Visit, typename Done>
    void scan(std::uint64_t from, std::uint64_t to, std::uint32_t table_end, Visit visit, Done finish);
    std::optional<std::uint64_t> decide_far(unsigned stream_count);

    std::FILE *stream_ = nullptr;
    input *input_ = nullptr;
    // Input mode: what was read last, from buffer_start_.
    std::vector<std::uint8_t> buffer_;
    std::uint8_t *buffer_data_ = nullptr;
    std::size_t buffer_size_ = 0;
    std::uint64_t buffer_start_ = 0;
    std::size_t buffer_length_ = 0;
    // Input mode: the caller's bytes, from held_from_.
    const std::uint8_t *held_ = nullptr;
    std::uint64_t held_from_ = 0;
    std::size_t held_length_ = 0;
    std::function<bool()> stop_;
    bool interrupted_ = false;
    std::uint64_t start_ = 0;
    std::uint64_t position_ = 0;
    bool sized_ = false;
    std::uint64_t stream_size_ = 0;
    std::uint8_t header_[header_size] = {};
    bool has_header_ = false;
    bool has_first_next_size_ = false;
    std::uint32_t first_next_size_ = 0;
    unsigned stream_count_ = 0;
    fault fault_;
    // The frame being read.
    std::int64_t frame_index_ = -1;
    std::uint64_t frame_position_ = 0;
    std::uint32_t announced_ = 0;
    bool check_size_ = false;
    bool resumed_ = false;
    bool last_ = false;
    bool finished_ = false;
    bool has_frame_ = false;  // next() has read the current frame
    std::vector<std::uint32_t> sizes_;
    // The current frame's type and next_size, and its size table, as read
    // from table_at_; next() takes them again after resume() there.
    std::uint8_t fields_[8] = {};
    std::vector<std::uint8_t> table_;
    std::uint64_t table_at_ = UINT64_MAX;
    bool reread_ = false;
    std::uint64_t remaining_ = 0;
    unsigned chunk_ = 0;
    std::uint64_t chunk_left_ = 0;
    std::vector<std::uint8_t> scratch_;
    // The bytes the last probe outside a search block read, from probe_start_.
    std::vector<std::uint8_t> probe_;
    std::uint64_t probe_start_ = 0;
    std::size_t probe_length_ = 0;
    fault probe_fault_;
    std::vector<std::uint8_t> search_;
    // Frames met in a search block whose next frame lies outside it.
    struct far_frame {
        std::uint64_t position;
        std::uint64_t next;
        std::uint32_t next_size;
    };
    std::vector<far_frame> far_;
    std::vector<std::uint8_t> span_;
    // The count trial's running sums, candidates still in play, and probes.
    std::vector<std::uint64_t> sums_;
    std::vector<std::uint32_t> live_;
    std::vector<probe> first_;
    std::vector<probe> second_;
    std::vector<probe> strays_;
};

} // namespace yarnel

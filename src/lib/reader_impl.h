// The frame reader's state and its private steps, shared by its sources.
#pragma once

#include <yarnel/reader.h>

#include "search.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yarnel {

// The largest frame header and size table: 509 streams.
inline constexpr std::size_t largest_table_end = 8 + 4 * max_streams;

// The reader's buffers start at a page: the kernel copies into an aligned
// buffer much faster.
inline constexpr std::size_t search_page = 4096;

struct frame_reader::impl {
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

    enum class took { all, end, unreadable, error };
    took take(std::uint8_t *out, std::size_t length, std::size_t &got, byte_range &bad);
    void fail_take(took t, const byte_range &bad, fault_part part);
    [[nodiscard]] bool attached() const { return stream_ != nullptr || input_ != nullptr; }
    bool read_exact(std::uint8_t *buffer, std::size_t length, fault_part part);
    bool open_here(std::uint64_t offset);
    bool take_chunks(std::uint8_t *buffer, std::uint64_t length);
    bool seek(std::uint64_t position);
    void fail(fault_kind kind, fault_part part, std::uint32_t expected = 0, std::uint32_t found = 0, int error = 0,
              const header_check *check = nullptr);
    void fail_transfer(fault_part part);
    void advance(std::uint64_t length);
    [[nodiscard]] std::string part_text(fault_part part) const;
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
    frame_reader::read_watch watch_;
    std::uint64_t start_ = 0;
    std::uint64_t position_ = 0;
    bool sized_ = false;
    std::uint64_t stream_size_ = 0;
    // Reads of an input end here (end_at()).
    std::uint64_t limit_ = UINT64_MAX;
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
};

struct frame_search::impl {
    // Where the probes read.
    void attach(input *in, bool sized, std::uint64_t size)
    {
        input_ = in;
        sized_ = sized;
        stream_size_ = size;
    }

    void stop_when(std::function<bool()> stop) { stop_ = std::move(stop); }
    [[nodiscard]] bool interrupted() const { return interrupted_; }
    [[nodiscard]] bool attached() const { return input_ != nullptr; }

    // The probes below read at any position of the input. Its end is no
    // fault for them; a read error is kept in failure(), which each probe
    // clears as it starts.

    // The read error of the last probe, or a fault of kind none.
    [[nodiscard]] const fault &failure() const { return probe_fault_; }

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


    // Whether no byte of the range is unreadable. Inline, as bytes_at: every
    // probe asks.
    [[nodiscard]] bool readable(std::uint64_t position, std::size_t length) const
    {
        return input_ == nullptr || input_->unreadable().empty() || !input_->unreadable_in(position, position + length);
    }
    bool should_stop();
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
    bool container(std::uint64_t position, const block_view &block);
    // The first container in the block's positions from `from` up to `to`.
    std::optional<std::uint64_t> container_in(const block_view &block, std::uint64_t from, std::uint64_t to);
    std::optional<std::uint64_t> find_container(std::uint64_t from, std::uint64_t to);
    bool containers_end_searches_ = false;
    // Where the last find_sound() met another container.
    std::optional<std::uint64_t> container_;
    std::vector<std::uint8_t> container_block_;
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

    input *input_ = nullptr;
    bool sized_ = false;
    std::uint64_t stream_size_ = 0;
    std::function<bool()> stop_;
    bool interrupted_ = false;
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

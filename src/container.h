// The container format as Yarnel's companion tools read it: the header
// checks and a frame walk in Yarnel's own order that records the first fault
// instead of ending the process.
#pragma once

#include "util.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace container {

// The last checked field starts at 0x24 and takes four bytes, so 0x24 + 4 = 40.
constexpr std::size_t header_size = 40;
constexpr std::uint32_t frame_type = 3;

struct header_field {
    unsigned offset;
    const char *name;
    std::uint32_t required;
    const char *message;
};

// In the order Yarnel checks them.
constexpr header_field header_fields[] = {
    {0x00, "intro", 0x02230008, "bad intro"},
    {0x04, "header size", 40, "bad header size"},
    {0x18, "", 0, "expected 0 at 0x18"},
    {0x1C, "", 0, "expected 0 at 0x1C"},
    {0x20, "", 0x50000000, "expected 50 00 00 00 at 0x20"},
    {0x24, "", 2, "expected 2 at 0x24"},
};

// The first header field that is wrong, in Yarnel's order, or null.
inline const header_field *header_fault(const std::uint8_t *header)
{
    // Stops at the first mismatch, so the table's order decides which message is given. Bytes 0x08
    // to 0x17 are compared with nothing.
    for (const header_field &field : header_fields)
        if (peek_32_be(header + field.offset) != field.required)
            return &field;
    return nullptr;
}

// Empty expected and found mean that the fault was not a comparison of two values, such as a
// failed read.
struct fault {
    bool present = false;
    std::string message;            // in the splitter's words
    std::string where;              // what was being read, when it matters
    long long frame = -1;           // frame index, -1 outside the frames
    std::uint64_t position = 0;     // byte position of that frame
    std::string expected, found;
};

// Filled step by step and kept after a fault: the have_ flags tell which raw values were read in
// full, while frames and stream_bytes count whole frames only.
struct facts {
    const char *path = nullptr;
    long start = 0;
    bool have_header = false;
    std::uint8_t header[header_size] = {};
    bool have_first_next_size = false;
    std::uint32_t first_next_size = 0;
    unsigned stream_count = 0;
    std::uint64_t frames = 0;
    std::vector<std::uint64_t> stream_bytes;
    fault first;
};

inline std::string hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
    return text;
}

// The text a report would end with for a failed transfer.
inline std::string transfer_failure(const char *what, std::FILE *stream)
{
    // Asked before errno, which a plain end of file does not set.
    if (std::feof(stream))
        return std::string(what) + ": unexpected EOF";
    return std::string(what) + ": " + std::strerror(errno);
}

// Counts the position itself instead of asking the stream, so whoever reads or seeks past it must
// correct the count with at().
class walker {
public:
    walker(std::FILE *input, facts &f) : input_(input), facts_(f) {}

    // Reads exactly length bytes, or records the fault and returns false.
    bool read(std::uint8_t *buffer, std::size_t length, const char *what, const std::string &where)
    {
        if (std::fread(buffer, 1, length, input_) != length) {
            fail(transfer_failure(what, input_), where);
            return false;
        }
        position_ += length;
        return true;
    }

    bool read_32(std::uint32_t &value, const std::string &where)
    {
        std::uint8_t buffer[4];
        if (!read(buffer, sizeof buffer, "fread", where))
            return false;
        value = peek_32_be(buffer);
        return true;
    }

    // Reads through size bytes of chunk data without keeping them.
    bool skip(std::uint32_t size, const std::string &where)
    {
        std::uint8_t buffer[1 << 16];
        // Read, not sought over: a seek beyond the end of a file can succeed, and a cut-off chunk
        // would go unnoticed. A size of 150000 takes reads of 65536, 65536 and 18928 bytes; a size
        // of 0 takes none.
        while (size != 0) {
            const std::size_t n = size < sizeof buffer ? size : sizeof buffer;
            if (!read(buffer, n, "fread", where))
                return false;
            size -= static_cast<std::uint32_t>(n);
        }
        return true;
    }

    // Overwrites what was recorded before, so a caller must stop after it for the first fault to
    // stand. The position given is the start of the current frame, not the byte that failed.
    void fail(std::string message, std::string where = "", std::string expected = "", std::string found = "")
    {
        fault &f = facts_.first;
        f.present = true;
        f.message = std::move(message);
        f.where = std::move(where);
        f.frame = frame_;
        f.position = frame_start_;
        f.expected = std::move(expected);
        f.found = std::move(found);
    }

    void at(std::uint64_t position) { position_ = position; }
    // To be called before the frame's first read, while the count still stands at its start.
    void begin_frame(long long index)
    {
        frame_ = index;
        frame_start_ = position_;
    }

private:
    std::FILE *input_;
    facts &facts_;
    std::uint64_t position_ = 0;
    std::uint64_t frame_start_ = 0;
    long long frame_ = -1;
};

template <typename frame_visitor>
void walk(facts &f, std::FILE *input, const char *offset_text, frame_visitor &on_frame)
{
    walker w(input, f);
    if (offset_text != nullptr) {
        // As read_long does, without ending the process.
        char *end = nullptr;
        // strtol leaves errno alone on success, so an old value would pass for a failure. Base 0
        // takes "0x800" as 2048 and "010" as 8.
        errno = 0;
        f.start = std::strtol(offset_text, &end, 0);
        if (errno != 0) {
            w.fail(std::string("strtol: ") + std::strerror(errno));
            return;
        }
        if (*end != '\0') {
            w.fail("bad number format");
            return;
        }
        if (std::fseek(input, f.start, SEEK_SET) != 0) {
            w.fail(std::string("fseek: ") + std::strerror(errno));
            return;
        }
    }
    w.at(static_cast<std::uint64_t>(f.start));
    if (std::fread(f.header, 1, header_size, input) != header_size) {
        w.fail(transfer_failure("fread header", input));
        return;
    }
    f.have_header = true;
    // The header was read around the walker, so the count is set by hand: with start 0, frame 0 is
    // at 40.
    w.at(static_cast<std::uint64_t>(f.start) + header_size);
    if (const header_field *field = header_fault(f.header)) {
        w.fail(field->message, "header", hex32(field->required), hex32(peek_32_be(f.header + field->offset)));
        return;
    }

    if (f.start > LONG_MAX - static_cast<long>(header_size)) {
        w.fail("offset too large");
        return;
    }

    // Frame 0 begins outside the loop because the length of its size table is unknown until its
    // next size has given the stream count.
    w.begin_frame(0);
    std::uint32_t type = 0;
    if (!w.read_32(type, "frame header"))
        return;
    if (type != frame_type) {
        w.fail("bad frame type", "frame header", hex32(frame_type), hex32(type));
        return;
    }
    if (!w.read_32(f.first_next_size, "frame header"))
        return;
    f.have_first_next_size = true;
    // The low 11 bits are taken as the length of a frame header, 8 + 4 per stream. 0x814 leaves
    // 20, so (20 - 8) / 4 = 3 streams; the largest accepted, 2044, gives 509. A first next size of
    // 0 is refused here too.
    const std::uint32_t low_bits = f.first_next_size & 0x7FF;
    if (low_bits <= 8 || (low_bits - 8) % 4 != 0) {
        w.fail("can't deduce stream count from first next size", "frame header");
        return;
    }
    f.stream_count = (low_bits - 8) / 4;
    f.stream_bytes.assign(f.stream_count, 0);

    const std::uint32_t frame_header_bytes = 8 + 4 * f.stream_count;
    std::vector<std::uint32_t> sizes(f.stream_count);
    std::uint32_t announced = 0;
    std::uint32_t next_size = f.first_next_size;
    for (long long index = 0;; ++index) {
        if (index > 0) {
            w.begin_frame(index);
            if (!w.read_32(type, "frame header") || !w.read_32(next_size, "frame header"))
                return;
            if (type != frame_type) {
                w.fail("expected 0x03 chunk", "frame header", hex32(frame_type), hex32(type));
                return;
            }
        }
        std::uint32_t sum = 0;
        for (std::uint32_t &size : sizes) {
            if (!w.read_32(size, "size table"))
                return;
            sum += size;
        }
        // Each frame is held against the size its predecessor announced; frame 0 has none. With 3
        // streams and chunks of 1000, 1000 and 48, 20 + 2048 = 2068 must have been announced.
        if (index > 0 && frame_header_bytes + sum != announced) {
            w.fail("size doesn't match calculated", "size table", hex32(announced), hex32(frame_header_bytes + sum));
            return;
        }
        for (unsigned i = 0; i < f.stream_count; ++i)
            if (!w.skip(sizes[i], "chunk of stream " + std::to_string(i)))
                return;
        // Added only after every chunk was read, so a frame cut short counts for nothing.
        for (unsigned i = 0; i < f.stream_count; ++i)
            f.stream_bytes[i] += sizes[i];
        ++f.frames;
        on_frame(sizes);
        // A next size of 0 marks the last frame; whatever follows it is not read.
        if (next_size == 0)
            return;
        announced = next_size;
    }
}

// Checks the container at f.path in the splitter's order, stopping at the
// first fault. on_frame(sizes) sees each frame's chunk sizes once the frame
// has passed its checks and its chunks are all there.
template <typename frame_visitor>
void examine(facts &f, const char *offset_text, frame_visitor on_frame)
{
    std::FILE *input = std::fopen(f.path, "rb");
    if (input == nullptr) {
        // The null stream is harmless here, as fail() touches only the facts.
        walker(input, f).fail(std::string("fopen input: ") + std::strerror(errno));
        return;
    }
    // walk returns from many places, so the file is closed here, once for them all.
    walk(f, input, offset_text, on_frame);
    (void)std::fclose(input);
}

} // namespace container

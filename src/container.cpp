// The container format and the frame reader: faults are values, never exits.
#include <yarnel/container.h>
#include <yarnel/util.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#endif

namespace yarnel {

namespace {

// 64-bit positioning where long has 32 bits too.
bool seek_64(std::FILE *stream, std::uint64_t position)
{
    // The position is converted to a signed type below, where a larger value would turn negative.
    // EINVAL is set by hand because no library call has failed yet to set errno.
    if (position > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return false;
    }
#ifdef _WIN32
    return _fseeki64(stream, static_cast<__int64>(position), SEEK_SET) == 0;
#else
    return fseeko(stream, static_cast<off_t>(position), SEEK_SET) == 0;
#endif
}

// The size of the stream's file when it is a regular one.
bool regular_size(std::FILE *stream, std::uint64_t &size)
{
#ifdef _WIN32
    struct _stati64 status;
    if (_fstati64(_fileno(stream), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG)
        return false;
#else
    struct stat status;
    if (fstat(fileno(stream), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
#endif
    size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

// A skip this small reads through the stream's buffer rather than seek.
constexpr std::uint64_t read_through_limit = 4096;

} // namespace

// Returns the first check that fails, in table order, as a pointer into header_checks, or null
// when the header passes. The caller must supply enough bytes for every check's offset plus four.
const header_check *header_fault(const std::uint8_t *header)
{
    for (const header_check &check : header_checks)
        if (peek_32_be(header + check.offset) != check.required)
            return &check;
    return nullptr;
}

std::uint64_t frame::payload() const
{
    // A 64-bit sum, so it does not wrap as the 32-bit size check in next() does.
    std::uint64_t sum = 0;
    for (const std::uint32_t size : chunk_sizes)
        sum += size;
    return sum;
}

std::uint64_t frame::size() const
{
    // Type and next_size take 8 bytes and each size table entry takes 4. Two chunks of 100 and 50
    // bytes give 8 + 8 + 150 = 166.
    return 8 + 4 * static_cast<std::uint64_t>(chunk_sizes.size()) + payload();
}

// Records the fault at the reader's current place, so frame_index_, frame_position_ and chunk_
// must already describe what is being read. A negative frame_index_ means the container header,
// whose position is start_.
void frame_reader::fail(fault_kind kind, std::string message, std::string part, std::uint32_t expected,
                        std::uint32_t found, int error)
{
    fault_.kind = kind;
    fault_.message = std::move(message);
    fault_.frame = frame_index_;
    fault_.position = frame_index_ < 0 ? start_ : frame_position_;
    fault_.part = std::move(part);
    fault_.expected = expected;
    fault_.found = found;
    // This tests for a prefix: only parts built by chunk_part() name a stream.
    fault_.stream = fault_.part.rfind("chunk", 0) == 0 ? static_cast<int>(chunk_) : -1;
    fault_.error = error;
}

// As the splitter's stream report ends: "unexpected EOF" at the end of the
// stream, else the labelled description of errno.
void frame_reader::fail_transfer(const char *what, std::string part)
{
    // Saved first, since later library calls may change errno.
    const int error = errno;
    if (std::feof(stream_))
        fail(fault_kind::truncated, std::string(what) + ": unexpected EOF", std::move(part));
    else
        fail(fault_kind::read_error, std::string(what) + ": " + what + ": " + std::strerror(error), std::move(part), 0,
             0, error);
}

std::string frame_reader::chunk_part() const
{
    return "chunk of stream " + std::to_string(chunk_);
}

bool frame_reader::read_exact(std::uint8_t *buffer, std::size_t length, const char *what, const char *part)
{
    const std::size_t got = std::fread(buffer, 1, length, stream_);
    // A short read counts too, so position_ keeps matching the stream.
    position_ += got;
    if (got == length)
        return true;
    fail_transfer(what, part);
    return false;
}

bool frame_reader::seek(std::uint64_t position)
{
    if (!seek_64(stream_, position)) {
        const int error = errno;
        fail(fault_kind::seek, std::string("fseek: ") + std::strerror(error), "", 0, 0, error);
        return false;
    }
    position_ = position;
    return true;
}

// Checks the header, learns the stream count and leaves the reader before frame 0, ready for
// next(). Unless told to seek, it takes the stream to stand at offset already. The stream must be
// seekable either way, because the peek at the first frame is undone by an absolute seek.
bool frame_reader::open(std::FILE *stream, std::uint64_t offset, start how)
{
    *this = frame_reader();
    stream_ = stream;
    start_ = offset;
    sized_ = regular_size(stream, stream_size_);
    if (how == start::seek && !seek(offset))
        return false;
    position_ = offset;

    if (!read_exact(header_, header_size, "fread header", "header"))
        return false;
    has_header_ = true;
    if (const header_check *check = header_fault(header_)) {
        fail(fault_kind::header, check->message, "header", check->required, peek_32_be(header_ + check->offset));
        return false;
    }

    // Set for the peek, so that a fault in these 8 bytes is reported against frame 0 and its
    // position.
    frame_index_ = 0;
    frame_position_ = offset + header_size;
    std::uint8_t field[4];
    if (!read_exact(field, sizeof field, "fread", "frame header"))
        return false;
    if (peek_32_be(field) != frame_type) {
        fail(fault_kind::bad_type, bad_frame_type_message, "frame header", frame_type, peek_32_be(field));
        return false;
    }
    if (!read_exact(field, sizeof field, "fread", "frame header"))
        return false;
    first_next_size_ = peek_32_be(field);
    has_first_next_size_ = true;
    stream_count_ = stream_count_from(first_next_size_);
    if (stream_count_ == 0) {
        fail(fault_kind::stream_count, stream_count_message, "frame header");
        return false;
    }
    sizes_.assign(stream_count_, 0);
    table_.assign(4 * std::size_t{stream_count_}, 0);

    // Back to the first frame: its type and next_size were read to learn the
    // count, and the walk reads every frame whole.
    if (!seek(frame_position_))
        return false;
    // next() increments this before it reads, so the walk starts at 0.
    frame_index_ = -1;
    return true;
}

void frame_reader::advance(std::uint64_t length)
{
    // Moves over length bytes, then past empty chunks to the stream whose
    // chunk holds the next byte.
    remaining_ -= length;
    // With sizes 3, 0 and 5, advance(3) from the start uses up chunk 0, passes the empty chunk 1
    // and stops at chunk 2 with 5 bytes left. Callers keep length within remaining_, which stops
    // chunk_ from running past the table.
    while (length != 0 || (chunk_left_ == 0 && remaining_ != 0)) {
        if (chunk_left_ == 0) {
            ++chunk_;
            chunk_left_ = sizes_[chunk_];
            continue;
        }
        const std::uint64_t n = std::min(length, chunk_left_);
        chunk_left_ -= n;
        length -= n;
    }
}

bool frame_reader::next(frame &f)
{
    if (fault_ || finished_ || stream_ == nullptr)
        return false;
    if (frame_index_ >= 0) {
        // Payload the caller left unread is passed over first, even in the last frame, so a
        // truncated ending is still found.
        if (remaining_ != 0 && !skip(remaining_))
            return false;
        if (last_) {
            finished_ = true;
            return false;
        }
    }

    ++frame_index_;
    frame_position_ = position_;
    chunk_ = 0;
    chunk_left_ = 0;
    remaining_ = 0;
    // Both fields are read before the type is looked at, as the splitter does.
    std::uint8_t fields[8];
    if (!read_exact(fields, sizeof fields, "fread", "frame header"))
        return false;
    const std::uint32_t type = peek_32_be(fields);
    const std::uint32_t next_size = peek_32_be(fields + 4);
    if (type != frame_type) {
        fail(fault_kind::bad_type, frame_type_message, "frame header", frame_type, type);
        return false;
    }
    if (!read_exact(table_.data(), table_.size(), "fread", "size table"))
        return false;
    // Sums wrap at 32 bits by design; the announced size wraps the same way.
    std::uint32_t sum = frame_header_bytes(stream_count_);
    // Kept apart from sum because it must not wrap: two chunks of 2^31 bytes add 0 to sum but 2^32
    // here.
    std::uint64_t payload = 0;
    for (unsigned i = 0; i < stream_count_; ++i) {
        sizes_[i] = peek_32_be(table_.data() + 4 * i);
        sum += sizes_[i];
        payload += sizes_[i];
    }
    // Nothing announces the first frame's size.
    if (frame_index_ > 0 && sum != announced_) {
        fail(fault_kind::bad_size, frame_size_message, "size table", announced_, sum);
        return false;
    }

    f.index = static_cast<std::uint64_t>(frame_index_);
    f.position = frame_position_;
    f.type = type;
    f.next_size = next_size;
    f.chunk_sizes = sizes_;
    // Checked against the next frame's sum on the following call.
    announced_ = next_size;
    last_ = next_size == 0;
    remaining_ = payload;
    chunk_left_ = sizes_[0];
    // Consumes nothing, but moves chunk_ past empty leading chunks to the first one with data.
    advance(0);
    return true;
}

// Reads across chunk boundaries within the current frame. Asking for more than remaining_ returns
// false without setting a fault.
bool frame_reader::read(std::uint8_t *buffer, std::size_t length)
{
    if (fault_ || length > remaining_)
        return false;
    const std::size_t got = std::fread(buffer, 1, length, stream_);
    position_ += got;
    // Done before the failure is reported, so that chunk_part() names the stream whose data broke
    // off.
    advance(got);
    if (got == length)
        return true;
    fail_transfer("fread", chunk_part());
    return false;
}

bool frame_reader::skip(std::uint64_t length)
{
    if (fault_ || length > remaining_)
        return false;
    if (sized_ && length > read_through_limit) {
        // The end is checked here because seeking beyond it can succeed, which would hide a
        // truncated file.
        if (position_ + length <= stream_size_) {
            if (!seek(position_ + length))
                return false;
            advance(length);
            return true;
        }
        // The chunks run past the end: name the stream whose chunk does.
        if (position_ <= stream_size_) {
            // At position 900 of a 1000-byte file, a skip of 5000 advances 100 bytes, and the
            // fault names the chunk holding the next, absent byte.
            advance(stream_size_ - position_);
            position_ = stream_size_;
        }
        fail(fault_kind::truncated, "fread: unexpected EOF", chunk_part());
        return false;
    }
    // Allocated on the first skip that needs it, then reused until open() resets the reader.
    if (scratch_.empty())
        scratch_.resize(1 << 16);
    while (length != 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, scratch_.size()));
        // read() updates position_ and the chunk state and sets any fault, so nothing more is
        // needed here.
        if (!read(scratch_.data(), n))
            return false;
        length -= n;
    }
    return true;
}

} // namespace yarnel

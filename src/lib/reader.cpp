// The frame walk: open, next, read, skip, resume.
#include <yarnel/reader.h>

#include "reader_impl.h"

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
// Else windows.h defines min and max as macros.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace yarnel {

bool seek_64(std::FILE *stream, std::uint64_t position)
{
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

namespace {

// The size of the stream's file when it is a regular one or, on POSIX, a
// block device, whose end the descriptor finds; the descriptor's position is
// put back, so the stream's buffer stays true.
bool size_of(std::FILE *stream, std::uint64_t &size)
{
#ifdef _WIN32
    struct _stati64 status;
    if (_fstati64(_fileno(stream), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG)
        return false;
#else
    struct stat status;
    if (fstat(fileno(stream), &status) != 0)
        return false;
    if (S_ISBLK(status.st_mode)) {
        const int fd = fileno(stream);
        const off_t here = lseek(fd, 0, SEEK_CUR);
        const off_t end = here < 0 ? -1 : lseek(fd, 0, SEEK_END);
        if (end < 0 || lseek(fd, here, SEEK_SET) != here)
            return false;
        size = static_cast<std::uint64_t>(end);
        return true;
    }
    if (!S_ISREG(status.st_mode))
        return false;
#endif
    size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

// A skip this small reads through the stream's buffer rather than seek.
constexpr std::uint64_t read_through_limit = 4096;

} // namespace

frame_reader::frame_reader() : impl_(std::make_unique<impl>()) {}
frame_reader::~frame_reader() = default;
frame_reader::frame_reader(frame_reader &&) noexcept = default;
frame_reader &frame_reader::operator=(frame_reader &&) noexcept = default;

bool frame_reader::open(std::FILE *stream, std::uint64_t offset, frame_reader::start how)
{
    return impl_->open(stream, offset, how);
}

bool frame_reader::open(input &in, std::uint64_t offset, std::size_t buffer_size)
{
    return impl_->open(in, offset, buffer_size);
}

bool frame_reader::open(input &in, std::uint64_t offset, const std::uint8_t *held, std::uint64_t held_from,
                        std::size_t held_length, std::size_t buffer_size)
{
    return impl_->open(in, offset, held, held_from, held_length, buffer_size);
}

void frame_reader::watch_reads(read_watch watch)
{
    impl_->watch_ = std::move(watch);
}

bool frame_reader::next(frame &f)
{
    return impl_->next(f);
}

bool frame_reader::read(std::uint8_t *buffer, std::size_t length)
{
    return impl_->read(buffer, length);
}

bool frame_reader::skip(std::uint64_t length)
{
    return impl_->skip(length);
}

std::uint64_t frame_reader::remaining() const
{
    return impl_->remaining();
}

unsigned frame_reader::current_stream() const
{
    return impl_->current_stream();
}

const fault & frame_reader::failure() const
{
    return impl_->failure();
}

bool frame_reader::finished() const
{
    return impl_->finished();
}

std::uint64_t frame_reader::end() const
{
    return impl_->end();
}

std::uint64_t frame_reader::position() const
{
    return impl_->position();
}

std::uint64_t frame_reader::container_start() const
{
    return impl_->container_start();
}

const std::uint8_t * frame_reader::header() const
{
    return impl_->header();
}

bool frame_reader::has_first_next_size() const
{
    return impl_->has_first_next_size();
}

std::uint32_t frame_reader::first_next_size() const
{
    return impl_->first_next_size();
}

unsigned frame_reader::stream_count() const
{
    return impl_->stream_count();
}

bool frame_reader::sized() const
{
    return impl_->sized();
}

std::uint64_t frame_reader::stream_size() const
{
    return impl_->stream_size();
}

bool frame_reader::resume(std::uint64_t position, unsigned stream_count, std::uint64_t next_index,
                          std::optional<std::uint32_t> announced)
{
    return impl_->resume(position, stream_count, next_index, announced);
}

unsigned frame_reader::whole_chunks() const
{
    return impl_->whole_chunks();
}

void frame_reader::end_at(std::uint64_t end)
{
    if (impl_->input_ == nullptr || end >= impl_->limit_)
        return;
    impl_->limit_ = end;
    if (impl_->sized_ && end < impl_->stream_size_)
        impl_->stream_size_ = end;
}

const std::uint8_t *frame_reader::peek(std::uint64_t position, std::size_t length) const
{
    const impl &i = *impl_;
    if (i.input_ == nullptr || position > i.limit_ || i.limit_ - position < length)
        return nullptr;
    if (i.held_ != nullptr && position >= i.held_from_ && position - i.held_from_ <= i.held_length_ &&
        i.held_length_ - (position - i.held_from_) >= length)
        return i.held_ + (position - i.held_from_);
    if (position >= i.buffer_start_ && position - i.buffer_start_ <= i.buffer_length_ &&
        i.buffer_length_ - (position - i.buffer_start_) >= length)
        return i.buffer_data_ + (position - i.buffer_start_);
    return nullptr;
}

void frame_reader::impl::fail(fault_kind kind, fault_part part, std::uint32_t expected, std::uint32_t found,
                              int error, const header_check *check)
{
    fault_.cause = kind;
    fault_.frame = frame_index_;
    fault_.position = frame_index_ < 0 ? start_ : frame_position_;
    fault_.where = part;
    fault_.part = part_text(part);
    fault_.expected = expected;
    fault_.found = found;
    fault_.stream = part == fault_part::chunk ? static_cast<int>(chunk_) : -1;
    fault_.code = error;
    fault_.check = check;
    describe(fault_);
}

// As the splitter's stream report ends: "unexpected EOF" at the end of the
// stream, else the labelled description of errno.
void frame_reader::impl::fail_transfer(fault_part part)
{
    const int error = errno;
    if (std::feof(stream_))
        fail(fault_kind::truncated, part);
    else
        fail(fault_kind::read_error, part, 0, 0, error);
}

std::string frame_reader::impl::part_text(fault_part part) const
{
    switch (part) {
    case fault_part::header:
        return "header";
    case fault_part::frame_header:
        return "frame header";
    case fault_part::size_table:
        return "size table";
    case fault_part::chunk:
        return "chunk of stream " + std::to_string(chunk_);
    case fault_part::none:
        break;
    }
    return "";
}


// Input mode: the length bytes at position_ into out (null: passed over),
// through the buffer; reads as large as the buffer go straight to out.
// position_ moves over the got bytes there were. An unreadable byte among
// them comes first, as the splitter would meet it before the end.
frame_reader::impl::took frame_reader::impl::take(std::uint8_t *out, std::size_t length, std::size_t &got, byte_range &bad)
{
    const std::uint64_t from = position_;
    got = 0;
    took result = took::all;
    // Past the limit the stream is at its end.
    const std::size_t asked = length;
    if (position_ >= limit_)
        length = 0;
    else if (limit_ - position_ < length)
        length = static_cast<std::size_t>(limit_ - position_);
    while (got < length) {
        if (held_ != nullptr && position_ >= held_from_ && position_ - held_from_ < held_length_) {
            const std::size_t at = static_cast<std::size_t>(position_ - held_from_);
            const std::size_t n = std::min(length - got, held_length_ - at);
            if (out != nullptr)
                std::memcpy(out + got, held_ + at, n);
            got += n;
            position_ += n;
            continue;
        }
        if (position_ >= buffer_start_ && position_ - buffer_start_ < buffer_length_) {
            const std::size_t at = static_cast<std::size_t>(position_ - buffer_start_);
            const std::size_t n = std::min(length - got, buffer_length_ - at);
            if (out != nullptr)
                std::memcpy(out + got, buffer_data_ + at, n);
            got += n;
            position_ += n;
            continue;
        }
        std::size_t n = 0;
        if (out != nullptr && length - got >= buffer_size_) {
            if (!input_->read_at(position_, out + got, length - got, n))
                result = took::error;
            if (watch_ && n != 0)
                watch_(position_, out + got, n);
            got += n;
            position_ += n;
            if (result == took::error || n == 0)
                break;
            continue;
        }
        buffer_length_ = 0;
        const bool read = input_->read_at(position_, buffer_data_, buffer_size_, n);
        buffer_start_ = position_;
        buffer_length_ = n;
        if (watch_ && n != 0)
            watch_(position_, buffer_data_, n);
        if (n == 0) {
            if (!read)
                result = took::error;
            break;
        }
        // A read ahead that failed after n bytes holds them: the failure is
        // met again, and told, where the walk gets to it.
    }
    if (const std::optional<byte_range> unread = got == 0 ? std::nullopt : input_->unreadable_in(from, from + got)) {
        bad = *unread;
        return took::unreadable;
    }
    if (result == took::error)
        return result;
    return got == asked ? took::all : took::end;
}

void frame_reader::impl::fail_take(took t, const byte_range &bad, fault_part part)
{
    if (t == took::end) {
        fail(fault_kind::truncated, part);
        return;
    }
    const int error = t == took::unreadable ? EIO : input_->failure().code;
    fail(t == took::unreadable ? fault_kind::unreadable : fault_kind::read_error, part, 0, 0, error);
    if (t == took::unreadable)
        fault_.unreadable = bad;
}

bool frame_reader::impl::read_exact(std::uint8_t *buffer, std::size_t length, fault_part part)
{
    if (input_ != nullptr) {
        std::size_t got = 0;
        byte_range bad;
        const took t = take(buffer, length, got, bad);
        if (t == took::all)
            return true;
        fail_take(t, bad, part);
        return false;
    }
    const std::size_t got = std::fread(buffer, 1, length, stream_);
    position_ += got;
    if (got == length)
        return true;
    fail_transfer(part);
    return false;
}

bool frame_reader::impl::seek(std::uint64_t position)
{
    if (input_ != nullptr) {
        if (position <= static_cast<std::uint64_t>(INT64_MAX)) {
            position_ = position;
            return true;
        }
        errno = EINVAL;
    }
    if (input_ != nullptr || !seek_64(stream_, position)) {
        const int error = errno;
        fail(fault_kind::seek, fault_part::none, 0, 0, error);
        return false;
    }
    position_ = position;
    return true;
}

bool frame_reader::impl::open(std::FILE *stream, std::uint64_t offset, start how)
{
    read_watch watch = std::move(watch_);
    *this = impl();
    watch_ = std::move(watch);
    stream_ = stream;
    start_ = offset;
    sized_ = size_of(stream, stream_size_);
    if (how == start::seek && !seek(offset))
        return false;
    return open_here(offset);
}

bool frame_reader::impl::open(input &in, std::uint64_t offset, std::size_t buffer_size)
{
    return open(in, offset, nullptr, 0, 0, buffer_size);
}

bool frame_reader::impl::open(input &in, std::uint64_t offset, const std::uint8_t *held, std::uint64_t held_from,
                        std::size_t held_length, std::size_t buffer_size)
{
    read_watch watch = std::move(watch_);
    std::vector<std::uint8_t> buffer = std::move(buffer_);
    *this = impl();
    watch_ = std::move(watch);
    input_ = &in;
    held_ = held;
    held_from_ = held_from;
    held_length_ = held != nullptr ? held_length : 0;
    start_ = offset;
    sized_ = in.sized();
    stream_size_ = in.size();
    // Page-aligned: the kernel copies into an aligned buffer much faster.
    buffer_size_ = std::max<std::size_t>(buffer_size, largest_table_end);
    buffer.resize(buffer_size_ + search_page);
    buffer_ = std::move(buffer);
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(buffer_.data());
    buffer_data_ = buffer_.data() + (search_page - base % search_page) % search_page;
    if (!seek(offset))
        return false;
    return open_here(offset);
}

bool frame_reader::impl::open_here(std::uint64_t offset)
{
    position_ = offset;

    if (!read_exact(header_, header_size, fault_part::header))
        return false;
    has_header_ = true;
    if (const header_check *check = header_fault(header_)) {
        fail(fault_kind::header, fault_part::header, check->required, peek_32_be(header_ + check->offset), 0, check);
        return false;
    }

    frame_index_ = 0;
    frame_position_ = offset + header_size;
    std::uint8_t field[4];
    if (!read_exact(field, sizeof field, fault_part::frame_header))
        return false;
    if (peek_32_be(field) != frame_type) {
        fail(fault_kind::bad_type, fault_part::frame_header, frame_type, peek_32_be(field));
        return false;
    }
    if (!read_exact(field, sizeof field, fault_part::frame_header))
        return false;
    first_next_size_ = peek_32_be(field);
    has_first_next_size_ = true;
    stream_count_ = stream_count_from(first_next_size_);
    if (stream_count_ == 0) {
        fail(fault_kind::stream_count, fault_part::frame_header);
        return false;
    }
    sizes_.assign(stream_count_, 0);
    table_.assign(4 * std::size_t{stream_count_}, 0);

    // Back to the first frame: its type and next_size were read to learn the
    // count, and the walk reads every frame whole.
    if (!seek(frame_position_))
        return false;
    frame_index_ = -1;
    return true;
}

void frame_reader::impl::advance(std::uint64_t length)
{
    // Moves over length bytes, then past empty chunks to the stream whose
    // chunk holds the next byte.
    remaining_ -= length;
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

bool frame_reader::impl::next(frame &f)
{
    if (fault_ || finished_ || !attached())
        return false;
    if (frame_index_ >= 0) {
        if (remaining_ != 0 && !skip(remaining_))
            return false;
        if (last_) {
            finished_ = true;
            return false;
        }
    }

    ++frame_index_;
    has_frame_ = false;
    // A frame resumed where it was just read is taken as it was read.
    const bool reread = reread_;
    reread_ = false;
    if (!reread)
        frame_position_ = position_;
    chunk_ = 0;
    chunk_left_ = 0;
    remaining_ = 0;
    // Both fields are read before the type is looked at, as the splitter does.
    if (!reread && !read_exact(fields_, sizeof fields_, fault_part::frame_header))
        return false;
    const std::uint32_t type = peek_32_be(fields_);
    const std::uint32_t next_size = peek_32_be(fields_ + 4);
    // open() checks frame 0's type itself; when resume() makes a frame
    // frame 0, a wrong type there is told as the splitter tells it.
    if (type != frame_type) {
        fail(fault_kind::bad_type, fault_part::frame_header, frame_type, type);
        return false;
    }
    if (!reread && !read_exact(table_.data(), table_.size(), fault_part::size_table))
        return false;
    table_at_ = frame_position_;
    std::uint64_t payload = 0;
    for (unsigned i = 0; i < stream_count_; ++i) {
        sizes_[i] = peek_32_be(table_.data() + 4 * i);
        payload += sizes_[i];
    }
    const std::uint32_t sum = wrapped_frame_size(stream_count_, [this](unsigned i) { return sizes_[i]; });
    // Nothing announces the first frame's size, nor one resumed without it.
    if (check_size_ && sum != announced_) {
        fail(fault_kind::bad_size, fault_part::size_table, announced_, sum);
        return false;
    }

    f.index = static_cast<std::uint64_t>(frame_index_);
    f.position = frame_position_;
    f.type = type;
    f.next_size = next_size;
    f.chunk_sizes = sizes_;
    announced_ = next_size;
    check_size_ = true;
    last_ = next_size == 0;
    has_frame_ = true;
    remaining_ = payload;
    chunk_left_ = sizes_[0];
    advance(0);
    return true;
}

bool frame_reader::impl::read(std::uint8_t *buffer, std::size_t length)
{
    if (fault_ || length > remaining_)
        return false;
    if (input_ != nullptr)
        return take_chunks(buffer, length);
    const std::size_t got = std::fread(buffer, 1, length, stream_);
    position_ += got;
    advance(got);
    if (got == length)
        return true;
    fail_transfer(fault_part::chunk);
    return false;
}

// Input mode: reads length bytes of the chunks into buffer, or passes over
// them (buffer null), naming the stream whose chunk failed.
bool frame_reader::impl::take_chunks(std::uint8_t *buffer, std::uint64_t length)
{
    while (length != 0) {
        const std::size_t n = buffer != nullptr ? static_cast<std::size_t>(length)
                                                : static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer_size_));
        const std::uint64_t from = position_;
        std::size_t got = 0;
        byte_range bad;
        const took t = take(buffer, n, got, bad);
        if (t != took::all) {
            // Up to the first byte that failed, so that its stream is named.
            advance(t == took::unreadable ? std::max(bad.from, from) - from : got);
            fail_take(t, bad, fault_part::chunk);
            return false;
        }
        advance(got);
        length -= got;
    }
    return true;
}

bool frame_reader::impl::skip(std::uint64_t length)
{
    if (fault_ || length > remaining_)
        return false;
    if (input_ != nullptr) {
        // Bytes that earlier reads got whole are passed without reading them
        // again: walks of many candidates over the same chunks would
        // otherwise read them once each. The rest is read, so that an
        // unreadable byte among them is met.
        while (length != 0) {
            const std::uint64_t known = input_->read_through(position_);
            const std::uint64_t n = std::min(length, known - position_);
            if (n != 0) {
                position_ += n;
                advance(n);
                length -= n;
                continue;
            }
            const std::uint64_t piece = std::min<std::uint64_t>(length, buffer_size_);
            if (!take_chunks(nullptr, piece))
                return false;
            length -= piece;
        }
        return true;
    }
    if (sized_ && length > read_through_limit) {
        if (position_ + length <= stream_size_) {
            if (!seek(position_ + length))
                return false;
            advance(length);
            return true;
        }
        // The chunks run past the end: name the stream whose chunk does.
        if (position_ <= stream_size_) {
            advance(stream_size_ - position_);
            position_ = stream_size_;
        }
        fail(fault_kind::truncated, fault_part::chunk);
        return false;
    }
    if (scratch_.empty())
        scratch_.resize(1 << 16);
    while (length != 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, scratch_.size()));
        if (!read(scratch_.data(), n))
            return false;
        length -= n;
    }
    return true;
}

bool frame_reader::impl::resume(std::uint64_t position, unsigned stream_count, std::uint64_t next_index,
                          std::optional<std::uint32_t> announced)
{
    if (!attached() || stream_count == 0 || stream_count > max_streams)
        return false;
    // Positioning empties the stream's buffer, which may be large: at many
    // small gaps that would cost a buffer's worth each. Back at the frame
    // just read, its fields are still here; a little way on, reading
    // through is cheaper.
    const bool reread = table_at_ == position && stream_count == stream_count_ &&
                        position_ == position + frame_header_bytes(stream_count);
    fault_ = fault();
    finished_ = false;
    last_ = false;
    has_frame_ = false;
    if (!reread) {
        stream_count_ = stream_count;
        sizes_.assign(stream_count, 0);
        table_.assign(4 * std::size_t{stream_count}, 0);
        table_at_ = UINT64_MAX;
    }
    remaining_ = 0;
    chunk_ = 0;
    chunk_left_ = 0;
    // next() counts up before it reads.
    frame_index_ = static_cast<std::int64_t>(next_index) - 1;
    frame_position_ = position;
    check_size_ = announced.has_value();
    announced_ = announced.value_or(0);
    resumed_ = true;
    reread_ = reread;
    if (reread || position == position_)
        return true;
    if (input_ != nullptr)
        return seek(position);
    if (position > position_ && position - position_ <= read_through_limit && !std::feof(stream_) &&
        !std::ferror(stream_)) {
        std::uint8_t through[read_through_limit];
        const std::size_t length = static_cast<std::size_t>(position - position_);
        if (std::fread(through, 1, length, stream_) == length) {
            position_ = position;
            return true;
        }
    }
    return seek(position);
}

unsigned frame_reader::impl::whole_chunks() const
{
    if (!sized_ || !has_frame_)
        return 0;
    std::uint64_t end = frame_position_ + frame_header_bytes(stream_count_);
    unsigned whole = 0;
    for (; whole < stream_count_; ++whole) {
        end += sizes_[whole];
        if (end > stream_size_)
            break;
    }
    return whole;
}

} // namespace yarnel

// Yarnel's library: reports, number parsing and checked stream I/O.
#include <yarnel/util.h>

#include "stream_calls.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace yarnel {

namespace {

// Size of the piece dump_here moves at a time.
constexpr std::size_t copy_piece = 2048;

// The prefix shared by fatal_call and fatal_stream, after what stdout holds;
// flushed so that perror's text, which may take another path to the console,
// comes after it.
void write_prefix(location where, const char *what)
{
    // Standard output is buffered apart from stderr, so it is emptied first; otherwise a report
    // could appear ahead of results printed earlier.
    stream_calls::flush_stdout();
    std::fprintf(stderr, "%s:%d:%s:%s: ", where.file, where.line, where.function, what);
    (void)std::fflush(stderr);
}

// The reads and writes below take the caller's site, so that a report names
// the public function and the line that called for the transfer.
void read_exact(std::FILE *stream, std::uint8_t *buffer, std::size_t length, location where)
{
    // A short count is never handed back: the process ends in fatal_stream, so callers may use the
    // whole buffer without checking anything.
    if (stream_calls::read(buffer, length, stream) != length)
        fatal_stream(where, "fread", stream);
}

void write_exact(std::FILE *stream, const std::uint8_t *data, std::size_t length, location where)
{
    if (stream_calls::write(data, length, stream) != length)
        fatal_stream(where, "fwrite", stream);
}

// Offsets count from the start of the stream. A successful fseek also clears the end-of-file flag,
// so an "unexpected EOF" reported after it comes from the transfer that followed, not from an
// earlier one.
void seek_to(long offset, std::FILE *stream, location where)
{
    if (std::fseek(stream, offset, SEEK_SET) != 0)
        fatal_call(where, "fseek");
}

} // namespace

// Does not return. std::exit runs atexit handlers and flushes open stdio streams, but destroys no
// local objects of the functions that led here. errno plays no part in this report, unlike in the
// two functions below.
void fatal_check(location where, const char *message)
{
    stream_calls::flush_stdout();
    std::fprintf(stderr, "%s:%d:%s: %s\n", where.file, where.line, where.function, message);
    std::exit(1);
}

void fatal_call(location where, const char *what)
{
    // Save errno first: writing the prefix may change it.
    const int error = errno;
    write_prefix(where, what);
    errno = error;
    // With a null argument perror prints just the error text, since write_prefix has already named
    // the call.
    std::perror(nullptr);
    std::exit(1);
}

void fatal_stream(location where, const char *what, std::FILE *stream)
{
    // Saved before write_prefix, whose flushes and printing can overwrite errno.
    const int error = errno;
    write_prefix(where, what);
    // Reaching the end of a file is not an error to stdio and need not set errno, so the stream's
    // flag decides, and errno is consulted only when the flag is clear.
    if (std::feof(stream)) {
        std::fputs("unexpected EOF\n", stderr);
    } else {
        errno = error;
        // Here the call's name shows twice, once from the prefix and once from perror, as in
        // "...:fread: fread: " and the error text.
        std::perror(what);
    }
    std::exit(1);
}

// Base 0 lets the text choose its own base: "16", "0x10" and "020" all give 16. Leading white
// space and a sign are accepted, trailing characters are not.
long read_long(const char *text)
{
    char *end = nullptr;
    // strtol leaves errno alone on success, so a value left by an earlier call would otherwise
    // look like a range error.
    errno = 0;
    const long value = std::strtol(text, &end, 0);
    // Range first: an out-of-range number followed by junk is a range error.
    if (errno != 0)
        fatal_call(YARNEL_HERE, "strtol");
    // For "12k" end stops at the 'k'; for "abc" nothing is converted and end stays at the 'a'.
    // Both are refused here.
    if (*end != '\0')
        fatal_check(YARNEL_HERE, "bad number format");
    return value;
}

// Pads an empty string to count columns, so 0 prints nothing. printf takes a negative width as
// left alignment, so -3 still prints three spaces. A failed write is returned as a negative
// number, not reported.
int put_spaces(std::FILE *stream, int count)
{
    return std::fprintf(stream, "%*s", count, "");
}

std::uint8_t get_byte(std::FILE *stream)
{
    std::uint8_t buffer[1];
    read_exact(stream, buffer, sizeof buffer, YARNEL_HERE);
    return buffer[0];
}

std::uint16_t get_16_be(std::FILE *stream)
{
    std::uint8_t buffer[2];
    read_exact(stream, buffer, sizeof buffer, YARNEL_HERE);
    return peek_16_be(buffer);
}

std::uint16_t get_16_le(std::FILE *stream)
{
    std::uint8_t buffer[2];
    read_exact(stream, buffer, sizeof buffer, YARNEL_HERE);
    return peek_16_le(buffer);
}

std::uint32_t get_32_be(std::FILE *stream)
{
    std::uint8_t buffer[4];
    read_exact(stream, buffer, sizeof buffer, YARNEL_HERE);
    return peek_32_be(buffer);
}

std::uint32_t get_32_le(std::FILE *stream)
{
    std::uint8_t buffer[4];
    read_exact(stream, buffer, sizeof buffer, YARNEL_HERE);
    return peek_32_le(buffer);
}

std::uint64_t get_64_be(std::FILE *stream)
{
    std::uint8_t buffer[8];
    read_exact(stream, buffer, sizeof buffer, YARNEL_HERE);
    return peek_64_be(buffer);
}

// The result is always length, because a shorter read ends the process.
std::size_t get_bytes(std::FILE *stream, std::uint8_t *buffer, std::size_t length)
{
    read_exact(stream, buffer, length, YARNEL_HERE);
    return length;
}

// A failed seek is reported from this function, a failed read from get_byte, because each names
// its own YARNEL_HERE. The other _seek functions split their reports the same way.
std::uint8_t get_byte_seek(long offset, std::FILE *stream)
{
    seek_to(offset, stream, YARNEL_HERE);
    return get_byte(stream);
}

std::uint16_t get_16_be_seek(long offset, std::FILE *stream)
{
    seek_to(offset, stream, YARNEL_HERE);
    return get_16_be(stream);
}

std::uint16_t get_16_le_seek(long offset, std::FILE *stream)
{
    seek_to(offset, stream, YARNEL_HERE);
    return get_16_le(stream);
}

std::uint32_t get_32_be_seek(long offset, std::FILE *stream)
{
    seek_to(offset, stream, YARNEL_HERE);
    return get_32_be(stream);
}

std::uint32_t get_32_le_seek(long offset, std::FILE *stream)
{
    seek_to(offset, stream, YARNEL_HERE);
    return get_32_le(stream);
}

std::uint64_t get_64_be_seek(long offset, std::FILE *stream)
{
    seek_to(offset, stream, YARNEL_HERE);
    return get_64_be(stream);
}

std::size_t get_bytes_seek(long offset, std::FILE *stream, std::uint8_t *buffer, std::size_t length)
{
    seek_to(offset, stream, YARNEL_HERE);
    return get_bytes(stream, buffer, length);
}

namespace {

// The copy of both dump_here overloads: the same pieces, calls and reports,
// whether take reads each piece from the stream or finds it read already
// (null when the read failed). Named so for its reports.
template <typename Take>
void dump_here(Take take, std::FILE *in, std::FILE *out, std::uint32_t size)
{
    std::uint8_t buffer[copy_piece];
    while (size != 0) {
        // A size of 5000 moves as 2048, 2048 and 904 bytes; a size of 0 touches neither stream.
        const std::size_t n = size < copy_piece ? size : copy_piece;
        const std::uint8_t *piece = take(buffer, n);
        // Pieces before the failing one have already been passed to out by now.
        if (piece == nullptr)
            fatal_stream(YARNEL_HERE, "fread", in);
        if (stream_calls::write(piece, n, out) != n)
            fatal_stream(YARNEL_HERE, "fwrite", out);
        size -= static_cast<std::uint32_t>(n);
    }
}

} // namespace

void dump_here(std::FILE *in, std::FILE *out, std::uint32_t size)
{
    dump_here(
        [in](std::uint8_t *buffer, std::size_t n) -> const std::uint8_t * {
            return stream_calls::read(buffer, n, in) == n ? buffer : nullptr;
        },
        in, out, size);
}

// Copies from bytes the caller already holds. data and held are references and advance with each
// piece, so afterwards they describe what is left. in is not read here; it only tells the report
// whether the input had ended, and error is the errno to show if it had not.
void dump_here(const std::uint8_t *&data, std::size_t &held, int error, std::FILE *in, std::FILE *out,
               std::uint32_t size)
{
    dump_here(
        [&](std::uint8_t *, std::size_t n) -> const std::uint8_t * {
            // A partly held piece is not written at all: with 3000 bytes held and a size of 5000,
            // the first 2048 go out, then 952 are too few for the next piece and the copy fails.
            if (n > held) {
                // fatal_stream takes its reason from errno, so the saved error of the earlier read
                // is put back just before it runs.
                errno = error;
                return nullptr;
            }
            const std::uint8_t *piece = data;
            data += n;
            held -= n;
            return piece;
        },
        in, out, size);
}

// Only in is positioned; out receives the bytes wherever it stands.
void dump(std::FILE *in, std::FILE *out, long offset, std::uint32_t size)
{
    seek_to(offset, in, YARNEL_HERE);
    dump_here(in, out, size);
}

int put_byte(std::uint32_t value, std::FILE *stream)
{
    // Keeps the low eight bits: 0x1234 is written as 0x34.
    const std::uint8_t buffer[1] = {static_cast<std::uint8_t>(value)};
    write_exact(stream, buffer, sizeof buffer, YARNEL_HERE);
    return 0;
}

int put_16_be(std::uint32_t value, std::FILE *stream)
{
    std::uint8_t buffer[2];
    poke_16_be(value, buffer);
    write_exact(stream, buffer, sizeof buffer, YARNEL_HERE);
    return 2;
}

int put_16_le(std::uint32_t value, std::FILE *stream)
{
    std::uint8_t buffer[2];
    poke_16_le(value, buffer);
    write_exact(stream, buffer, sizeof buffer, YARNEL_HERE);
    return 2;
}

int put_32_be(std::uint32_t value, std::FILE *stream)
{
    std::uint8_t buffer[4];
    poke_32_be(value, buffer);
    write_exact(stream, buffer, sizeof buffer, YARNEL_HERE);
    return 4;
}

int put_32_le(std::uint32_t value, std::FILE *stream)
{
    std::uint8_t buffer[4];
    poke_32_le(value, buffer);
    write_exact(stream, buffer, sizeof buffer, YARNEL_HERE);
    return 4;
}

std::size_t put_bytes(std::FILE *stream, const std::uint8_t *data, std::size_t length)
{
    write_exact(stream, data, length, YARNEL_HERE);
    return length;
}

int put_byte_seek(std::uint32_t value, long offset, std::FILE *stream)
{
    seek_to(offset, stream, YARNEL_HERE);
    return put_byte(value & 0xFFu, stream);
}

int put_16_be_seek(std::uint32_t value, long offset, std::FILE *stream)
{
    seek_to(offset, stream, YARNEL_HERE);
    return put_16_be(value, stream);
}

int put_16_le_seek(std::uint32_t value, long offset, std::FILE *stream)
{
    seek_to(offset, stream, YARNEL_HERE);
    return put_16_le(value, stream);
}

int put_32_be_seek(std::uint32_t value, long offset, std::FILE *stream)
{
    seek_to(offset, stream, YARNEL_HERE);
    return put_32_be(value, stream);
}

int put_32_le_seek(std::uint32_t value, long offset, std::FILE *stream)
{
    seek_to(offset, stream, YARNEL_HERE);
    return put_32_le(value, stream);
}

std::size_t put_bytes_seek(long offset, std::FILE *stream, const std::uint8_t *data, std::size_t length)
{
    seek_to(offset, stream, YARNEL_HERE);
    return put_bytes(stream, data, length);
}

long put_align(long offset, long align, std::FILE *stream)
{
    // A zero alignment would divide by zero, a negative one has no meaning.
    if (align <= 0)
        fatal_check(YARNEL_HERE, "alignment must be positive");
    // offset + align - 1 must not overflow.
    if (offset > LONG_MAX - (align - 1))
        fatal_check(YARNEL_HERE, "alignment past the largest offset");
    // Rounds up to a multiple of align, which need not be a power of two: offset 10 with align 8
    // gives 17 / 8 * 8 = 16, so zeros go to 10 through 15. An offset of 16 stays 16; the loop then
    // does not run and the stream is not even repositioned.
    const long end = (offset + align - 1) / align * align;
    for (long p = offset; p < end; ++p)
        put_byte_seek(0, p, stream);
    return end;
}

} // namespace yarnel

// Yarnel's checked I/O library: located fatal reports, byte-order codecs,
// number parsing, and stream reads, writes and copies that either succeed or
// end the process with a report on stderr and exit status 1.
//
// Made for command-line programs: a caller never tests a result for failure,
// because every call that returns has succeeded. Programs that must keep
// running after a fault read containers with <yarnel/container.h> instead.
//
// Streams are the C library's FILE streams, opened by the caller in binary
// mode; nothing here opens, closes or keeps a stream. Offsets are absolute
// positions from the start of a stream, as fseek takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace yarnel {

// Where a failure was detected: the source file's base name, the line and the
// bare function name.
struct location {
    const char *file;
    int line;
    const char *function;
};

} // namespace yarnel

// Must expand at the failing site, so it cannot be a function.
// __FILE_NAME__ is the base name whatever the build directory.
#ifdef __FILE_NAME__
#define YARNEL_HERE (::yarnel::location{__FILE_NAME__, __LINE__, __func__})
#else
#define YARNEL_HERE (::yarnel::location{__FILE__, __LINE__, __func__})
#endif

namespace yarnel {

// Reports. Each writes out what stdout holds, so that a log of both streams
// keeps their order, then one report to stderr, and ends the process with
// exit(1), so the runtime flushes and closes every open stream.

// Bad data or arguments: "file:line:function: message".
[[noreturn]] void fatal_check(location where, const char *message);
// A failed platform call: the prefix "file:line:function:what: ", then the
// system's description of errno.
[[noreturn]] void fatal_call(location where, const char *what);
// A short read or write on stream: the same prefix, then "unexpected EOF" if
// the stream is at end of file, else "what: " and the description of errno.
[[noreturn]] void fatal_stream(location where, const char *what, std::FILE *stream);

// Memory codecs. p must hold as many bytes as the width; no bounds check.
// Widen every byte before shifting: a byte promotes to int, and shifting into
// its sign bit or by 32 or more is undefined.

[[nodiscard]] constexpr std::uint16_t peek_16_be(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(static_cast<unsigned>(p[0]) << 8 | p[1]);
}

[[nodiscard]] constexpr std::uint16_t peek_16_le(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] | static_cast<unsigned>(p[1]) << 8);
}

[[nodiscard]] constexpr std::uint32_t peek_32_be(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

[[nodiscard]] constexpr std::uint32_t peek_32_le(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

[[nodiscard]] constexpr std::uint64_t peek_64_be(const std::uint8_t *p)
{
    return static_cast<std::uint64_t>(peek_32_be(p)) << 32 | peek_32_be(p + 4);
}

// The 16-bit encoders store two bytes, so bits above 15 are dropped.
constexpr void poke_16_be(std::uint32_t value, std::uint8_t *p)
{
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
}

constexpr void poke_16_le(std::uint32_t value, std::uint8_t *p)
{
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr void poke_32_be(std::uint32_t value, std::uint8_t *p)
{
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

constexpr void poke_32_le(std::uint32_t value, std::uint8_t *p)
{
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
    p[2] = static_cast<std::uint8_t>(value >> 16);
    p[3] = static_cast<std::uint8_t>(value >> 24);
}

// The whole text as a number in base 0 (decimal, 0x hex, 0 octal, optional
// sign and leading blanks), or a report: "strtol" when out of range, "bad
// number format" when anything follows the number. An empty text gives 0.
[[nodiscard]] long read_long(const char *text);

// Writes count blanks (|count| when negative); returns what fprintf returns.
int put_spaces(std::FILE *stream, int count);

// Checked reads at the stream's current position; the _seek twins first move
// to an absolute offset. A short read ends the process.
[[nodiscard]] std::uint8_t get_byte(std::FILE *stream);
[[nodiscard]] std::uint16_t get_16_be(std::FILE *stream);
[[nodiscard]] std::uint16_t get_16_le(std::FILE *stream);
[[nodiscard]] std::uint32_t get_32_be(std::FILE *stream);
[[nodiscard]] std::uint32_t get_32_le(std::FILE *stream);
[[nodiscard]] std::uint64_t get_64_be(std::FILE *stream);
std::size_t get_bytes(std::FILE *stream, std::uint8_t *buffer, std::size_t length);

[[nodiscard]] std::uint8_t get_byte_seek(long offset, std::FILE *stream);
[[nodiscard]] std::uint16_t get_16_be_seek(long offset, std::FILE *stream);
[[nodiscard]] std::uint16_t get_16_le_seek(long offset, std::FILE *stream);
[[nodiscard]] std::uint32_t get_32_be_seek(long offset, std::FILE *stream);
[[nodiscard]] std::uint32_t get_32_le_seek(long offset, std::FILE *stream);
[[nodiscard]] std::uint64_t get_64_be_seek(long offset, std::FILE *stream);
std::size_t get_bytes_seek(long offset, std::FILE *stream, std::uint8_t *buffer, std::size_t length);

// Copies size bytes from in to out in pieces of at most 2048 bytes through
// one local buffer; dump first moves in to an absolute offset.
void dump_here(std::FILE *in, std::FILE *out, std::uint32_t size);
void dump(std::FILE *in, std::FILE *out, long offset, std::uint32_t size);

// Checked writes: value first, stream last (put_bytes: stream, data, length).
// Each uses only the low bits of value that its width holds. put_byte
// returns 0, the others the number of bytes written.
int put_byte(std::uint32_t value, std::FILE *stream);
int put_16_be(std::uint32_t value, std::FILE *stream);
int put_16_le(std::uint32_t value, std::FILE *stream);
int put_32_be(std::uint32_t value, std::FILE *stream);
int put_32_le(std::uint32_t value, std::FILE *stream);
std::size_t put_bytes(std::FILE *stream, const std::uint8_t *data, std::size_t length);

int put_byte_seek(std::uint32_t value, long offset, std::FILE *stream);
int put_16_be_seek(std::uint32_t value, long offset, std::FILE *stream);
int put_16_le_seek(std::uint32_t value, long offset, std::FILE *stream);
int put_32_be_seek(std::uint32_t value, long offset, std::FILE *stream);
int put_32_le_seek(std::uint32_t value, long offset, std::FILE *stream);
std::size_t put_bytes_seek(long offset, std::FILE *stream, const std::uint8_t *data, std::size_t length);

// Writes zero bytes from offset up to the next multiple of align (align > 0,
// else a report) and returns that multiple.
long put_align(long offset, long align, std::FILE *stream);

} // namespace yarnel

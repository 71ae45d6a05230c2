// The C library's stream calls as the library and Yarnel make them: reads and
// writes that skip the stream's lock where that changes nothing, and the
// flush of standard output before a report. Internal to the build; configure
// checks find the unlocked calls (CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#ifndef _WIN32
#include <signal.h>
#endif

namespace yarnel::stream_calls {

// glibc's own fread and fwrite skip the lock of a stream whose caller has
// taken its locking over (__fsetlocking with FSETLOCKING_BYCALLER sets this
// flag); its unlocked calls do the same with less work around them. Any
// other stream keeps the standard, locking calls.
inline bool locked_by_caller(std::FILE *stream)
{
#ifdef YARNEL_HAVE_UNLOCKED_STDIO
    return (stream->_flags & _IO_USER_LOCK) != 0;
#else
    (void)stream;
    return false;
#endif
}

inline std::size_t read(void *buffer, std::size_t length, std::FILE *stream)
{
#ifdef YARNEL_HAVE_UNLOCKED_STDIO
    if (locked_by_caller(stream))
        return fread_unlocked(buffer, 1, length, stream);
#endif
    return std::fread(buffer, 1, length, stream);
}

inline std::size_t write(const void *data, std::size_t length, std::FILE *stream)
{
#ifdef YARNEL_HAVE_UNLOCKED_STDIO
    if (locked_by_caller(stream))
        return fwrite_unlocked(data, 1, length, stream);
#endif
    return std::fwrite(data, 1, length, stream);
}

// A read for a program that alone uses the stream on one thread: the unlocked
// call wherever the C library has one, also the Windows runtime's lock-free
// twin.
inline std::size_t read_own(void *buffer, std::size_t length, std::FILE *stream)
{
#if defined(YARNEL_HAVE_UNLOCKED_STDIO)
    return fread_unlocked(buffer, 1, length, stream);
#elif defined(YARNEL_HAVE_NOLOCK_STDIO)
    return _fread_nolock(buffer, 1, length, stream);
#else
    return std::fread(buffer, 1, length, stream);
#endif
}

// A held chunk written into the room left in its stream's buffer, as glibc's
// putc_unlocked writes a byte: the copy and the moved pointer are all that
// fwrite does then, without the ~150 instructions of the call around them.
// Takes size bytes from data on, of the held bytes there, advancing both.
// A stream that is unbuffered, line-buffered or not yet written to has no
// such room. False, with nothing done, when the chunk is not all held or does
// not fit, or where the C library keeps its pointers to itself: the caller
// then writes it with fwrite, which reports any failure as before.
inline bool write_held(const std::uint8_t *&data, std::size_t &held, std::uint32_t size, std::FILE *stream)
{
#ifdef YARNEL_HAVE_STDIO_WRITE_POINTERS
    if (size <= held && locked_by_caller(stream) &&
        stream->_IO_write_end - stream->_IO_write_ptr >= static_cast<std::ptrdiff_t>(size)) {
        if (size != 0) {
            std::memcpy(stream->_IO_write_ptr, data, size);
            stream->_IO_write_ptr += size;
            data += size;
            held -= size;
        }
        return true;
    }
#else
    (void)data;
    (void)held;
    (void)size;
    (void)stream;
#endif
    return false;
}

// Writes out what standard output holds, so that a log of both streams shows
// it before what follows on stderr. SIGPIPE is ignored meanwhile: with the
// reader of stdout gone, the write fails instead of ending the process before
// its report, and before the exit path has flushed its other files.
inline void flush_stdout()
{
#ifndef _WIN32
    struct sigaction ignore = {};
    struct sigaction old = {};
    ignore.sa_handler = SIG_IGN;
    (void)sigemptyset(&ignore.sa_mask);
    const bool ignoring = sigaction(SIGPIPE, &ignore, &old) == 0;
    (void)std::fflush(stdout);
    if (ignoring)
        (void)sigaction(SIGPIPE, &old, nullptr);
#else
    (void)std::fflush(stdout);
#endif
}

} // namespace yarnel::stream_calls

namespace yarnel {

// dump_here for chunk bytes that the caller has read from in already, held
// of them from data on (a read that came up short with errno error): writes
// size of them, advancing data and held, in the same pieces and with the same
// reports as dump_here(in, out, size), whose reads would have got the same
// bytes and then failed where these run out.
void dump_here(const std::uint8_t *&data, std::size_t &held, int error, std::FILE *in, std::FILE *out,
               std::uint32_t size);

} // namespace yarnel

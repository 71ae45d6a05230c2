// Real temporary streams for the read and write tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>
#ifdef _WIN32
#include <process.h>
#endif

using bytes = std::vector<std::uint8_t>;

// A temporary binary stream, removed when closed.
inline std::FILE *temporary_stream()
{
#ifdef _WIN32
    // tmpfile there creates its file at the root of the drive; keep it here.
    static int serial = 0;
    char name[64];
    std::snprintf(name, sizeof name, "yarnel_test_%d_%d.tmp", static_cast<int>(_getpid()), ++serial);
    return std::fopen(name, "w+bD");
#else
    return std::tmpfile();
#endif
}

// A binary stream holding data, positioned at its start.
inline std::FILE *stream_with(const bytes &data)
{
    std::FILE *stream = temporary_stream();
    if (stream == nullptr)
        return nullptr;
    if (!data.empty())
        (void)std::fwrite(data.data(), 1, data.size(), stream);
    std::rewind(stream);
    return stream;
}

// Everything in the stream, from its start; the position is lost.
inline bytes contents(std::FILE *stream)
{
    (void)std::fflush(stream);
    std::rewind(stream);
    bytes data;
    std::uint8_t buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    return data;
}

// Counting bytes 0, 1, 2, ... wrapping at 256.
inline bytes counting(std::size_t length)
{
    bytes data(length);
    for (std::size_t i = 0; i < length; ++i)
        data[i] = static_cast<std::uint8_t>(i);
    return data;
}

// An unbuffered stream on a device that is always full, so a write fails at
// once; null where there is no such device.
inline std::FILE *full_device()
{
#ifdef __linux__
    std::FILE *stream = std::fopen("/dev/full", "wb");
    if (stream != nullptr)
        std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
#else
    return nullptr;
#endif
}

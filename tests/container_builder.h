// A tiny container builder for the unit tests, with shifts: a codec fault
// cannot hide on both sides.
#pragma once

#include "stream_helpers.h"

#include <cstdint>
#include <optional>
#include <vector>

// Assembles containers as byte vectors: a 40-byte header of ten big-endian words, then for each
// frame its type, next size, table of chunk sizes and the chunks. build() takes each next size
// from the following frame unless test_frame overrides it, which lets a test break the chain on
// purpose.
inline void append_32(bytes &out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline bytes good_header()
{
    bytes h;
    for (const std::uint32_t word : {0x02230008u, 40u, 0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u, 0u, 0u,
                                     0x50000000u, 2u})
        append_32(h, word);
    return h;
}

struct test_frame {
    std::vector<bytes> chunks;
    std::optional<std::uint32_t> next_size = std::nullopt;
    std::uint32_t type = 3;
};

// Two words, one table word per chunk, then the chunk bytes: chunks of 2000, 48 and 0 bytes give 8
// + 12 + 2048 = 2068.
inline std::uint32_t true_size(const test_frame &f)
{
    std::uint32_t size = 8 + 4 * static_cast<std::uint32_t>(f.chunks.size());
    for (const bytes &c : f.chunks)
        size += static_cast<std::uint32_t>(c.size());
    return size;
}

inline bytes build(const std::vector<test_frame> &frames, bytes out = good_header())
{
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const test_frame &f = frames[i];
        append_32(out, f.type);
        // An explicit next_size wins, even 0; otherwise the last frame gets 0.
        append_32(out, f.next_size ? *f.next_size : i + 1 < frames.size() ? true_size(frames[i + 1]) : 0);
        for (const bytes &c : f.chunks)
            append_32(out, static_cast<std::uint32_t>(c.size()));
        for (const bytes &c : f.chunks)
            out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

// Three streams; the second frame carries 2048 bytes, so the count holds.
inline std::vector<test_frame> three_streams()
{
    return {
        {{counting(5), bytes(3, 0xaa), bytes()}},
        {{bytes(2000, 1), bytes(48, 2), bytes()}},
        {{bytes(1, 7), bytes(), bytes(5000, 9)}},
    };
}


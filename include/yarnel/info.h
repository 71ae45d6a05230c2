// What a container holds, learnt by walking it as the splitter would, to its
// end or its first fault, writing nothing: its header, stream count, frames,
// the chunk bytes of each stream and, when asked, each stream's first bytes.
//
//     const yarnel::container_info i = yarnel::walk_container(in, offset);
//     if (i.read_failed()) ... i.first.code ...
//     else if (!i.sound()) ... i.first.message() ...
//
// Failures are values in the result; nothing here ends the process.
#pragma once

#include <yarnel/format.h>
#include <yarnel/input.h>
#include <yarnel/reader.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace yarnel {

// A checked header field: the value found, and "ok" or the splitter's
// report when it differs. Fields after the first wrong one were not needed,
// but each still says whether it holds what it must.
struct header_field {
    unsigned offset = 0;
    std::string name;
    std::uint32_t value = 0;
    std::string verdict;
};

struct info_options {
    // Each stream's first bytes, up to head_bytes, read from its chunks in
    // the walk; 0 reads none and passes over the chunks.
    std::size_t head_bytes = 0;
    // Asked once the stream count is known, before the frames are walked,
    // as the splitter creates its stream files there: a refusal in full
    // ("stream file c.bin_000 is the input") ends the walk, first then of
    // kind refused with those words; "" goes on.
    std::function<std::string(unsigned stream_count)> refuse;
    // Asked before each frame: once true the walk ends, first then of kind
    // stopped.
    std::function<bool()> stop;
};

struct container_info {
    // The offset given.
    std::uint64_t start = 0;
    // The 40 header bytes, when they could be read.
    bool have_header = false;
    std::array<std::uint8_t, header_size> header{};
    std::optional<std::uint32_t> first_next_size;
    // 0 while not known: also when the walk could not go back to the first
    // frame.
    unsigned stream_count = 0;
    // Frames read whole, and the chunk bytes of each stream in them.
    std::uint64_t frames = 0;
    std::vector<std::uint64_t> stream_bytes;
    // With info_options::head_bytes: each stream's first bytes.
    std::vector<std::vector<std::uint8_t>> heads;
    // What ended the walk short of the container's end, or kind none: the
    // reader's fault, a refusal or the stop (see info_options), or, of
    // kind refused, "offset too large" when the first frame lies past what
    // the splitter's offset, a long, can reach.
    fault first;

    // Yarnel would split it.
    [[nodiscard]] bool sound() const { return !first; }
    // first is a failed read or positioning, not a broken container.
    [[nodiscard]] bool read_failed() const;
    // The six checked fields, in the splitter's order; empty without a
    // header.
    [[nodiscard]] std::vector<header_field> fields() const;
    // The 16 free bytes at 0x08.
    [[nodiscard]] std::array<std::uint8_t, 16> free_bytes() const;
};

// Walks the container at offset of stream, which stays the caller's. With
// frame_reader::start::here the caller says the stream is there already, and
// it is read from there without positioning it, as the splitter does when
// given no offset.
[[nodiscard]] container_info walk_container(std::FILE *stream, std::uint64_t offset,
                                            frame_reader::start how = frame_reader::start::seek,
                                            const info_options &options = {});

// The same on an input, which stays the caller's.
[[nodiscard]] container_info walk_container(input &in, std::uint64_t offset, const info_options &options = {});

} // namespace yarnel

// Yarnel-join's frames: planned from the stream files' lengths or handed
// on from a layout container, and written with the stream files' bytes.
#pragma once

#include "cli/progress.h"

#include <yarnel/util.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// An input stream file: its name, its open stream and the length it had.
struct join_stream {
    const char *path;
    std::FILE *file;
    std::uint64_t length;
};

// End the run with status 1 and a report that names the file, saying the
// call once: "fread a.bin: why".
[[noreturn]] void end_on_failed_call(yarnel::location where, const std::string &what, int error);
// "what: unexpected EOF" at the end of stream, else as end_on_failed_call.
[[noreturn]] void end_on_failed_read(yarnel::location where, const std::string &what, std::FILE *stream, int error);

// Writes n bytes to the output, or ends the run with the report of fwrite.
void write_join_output(yarnel::location where, std::FILE *out, const char *path, const void *data, std::size_t n);

// Writes each frame once the next one's size is known: a frame announces it.
struct join_frame_writer {
    std::FILE *out;
    const char *out_path;
    const std::vector<join_stream> &streams;
    std::vector<std::uint32_t> pending;
    std::uint64_t frames = 0;
    std::vector<std::uint8_t> fields;
    // The progress line, told every MiB of stream bytes and every 4096 frames.
    progress_line *progress = nullptr;
    std::uint64_t copied = 0;
    std::uint64_t tell_at = 1 << 20;

    void tell();
    void add(const std::vector<std::uint32_t> &sizes);
    void finish() { write(0); }
    void write(std::uint32_t next_size);
    // As dump_here, but a report names the stream file.
    void copy(const join_stream &s, std::uint32_t size);
};

// Frames of up to chunk bytes of every stream. The second frame's chunks must
// add up to a multiple of 2048 for its size to give the count; the first
// frame, whose size nothing checks, takes what is left over.
void plan_join_frames(join_frame_writer &writer, const std::vector<join_stream> &streams, std::uint32_t chunk);

} // namespace cli

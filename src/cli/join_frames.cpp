// Yarnel-join's frames: planned from the stream files' lengths or handed
// on from a layout container, and written with the stream files' bytes.
#include "cli/join_frames.h"
#include "cli/reports.h"
#include "cli/words.h"

#include <yarnel/format.h>

#include <cerrno>
#include <cstdlib>

// These reports have named Yarnel-join.cpp, where the code was: scripts and
// the tests match them.
#define JOIN_HERE (::yarnel::location{"Yarnel-join.cpp", __LINE__, __func__})

namespace cli {

namespace {

// The stream count is the second frame's size modulo this, less 8, over 4.
constexpr std::uint32_t count_modulus = 2048;

} // namespace

using namespace yarnel;

// Reports that name the file, saying the call once: "fread a.bin: why".
[[noreturn]] void end_on_failed_call(location where, const std::string &what, int error)
{
    report_call(where, what, error);
    std::exit(1);
}

[[noreturn]] void end_on_failed_read(location where, const std::string &what, std::FILE *stream, int error)
{
    if (std::feof(stream)) {
        erase_progress();
        fatal_stream(where, what.c_str(), stream);
    }
    end_on_failed_call(where, what, error);
}

void write_join_output(location where, std::FILE *out, const char *path, const void *data, std::size_t n)
{
    if (std::fwrite(data, 1, n, out) != n)
        end_on_failed_call(where, std::string("fwrite ") + path, errno);
}

void join_frame_writer::tell()
{
    tell_at = copied + (1 << 20);
    progress->update(copied, plural_text(frames, "frame") + " written");
}

void join_frame_writer::add(const std::vector<std::uint32_t> &sizes)
{
    if (progress != nullptr && frames % 4096 == 0)
        tell();
    if (frames != 0) {
        write(wrapped_frame_size(static_cast<unsigned>(sizes.size()),
                                 [&sizes](unsigned i) { return sizes[i]; }));
    }
    pending = sizes;
    ++frames;
}

void join_frame_writer::write(std::uint32_t next_size)
{
    fields.resize(frame_header_bytes(static_cast<unsigned>(pending.size())));
    poke_32_be(frame_type, fields.data());
    poke_32_be(next_size, fields.data() + 4);
    for (std::size_t i = 0; i < pending.size(); ++i)
        poke_32_be(pending[i], fields.data() + 8 + 4 * i);
    write_join_output(JOIN_HERE, out, out_path, fields.data(), fields.size());
    for (std::size_t i = 0; i < streams.size(); ++i)
        copy(streams[i], pending[i]);
}

void join_frame_writer::copy(const join_stream &s, std::uint32_t size)
{
    static std::uint8_t buffer[1 << 16];
    while (size != 0) {
        const std::size_t n = size < sizeof buffer ? size : sizeof buffer;
        if (std::fread(buffer, 1, n, s.file) != n)
            end_on_failed_read(JOIN_HERE, std::string("fread ") + s.path, s.file, errno);
        write_join_output(JOIN_HERE, out, out_path, buffer, n);
        size -= static_cast<std::uint32_t>(n);
        copied += n;
        if (progress != nullptr && copied >= tell_at)
            tell();
    }
}

void plan_join_frames(join_frame_writer &writer, const std::vector<join_stream> &streams, std::uint32_t chunk)
{
    const std::size_t count = streams.size();
    std::vector<std::uint64_t> left(count);
    std::vector<std::uint32_t> first(count, 0), sizes(count);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        left[i] = streams[i].length;
        sizes[i] = static_cast<std::uint32_t>(left[i] < chunk ? left[i] : chunk);
        sum += sizes[i];
    }
    auto over = static_cast<std::uint32_t>(sum % count_modulus);
    for (std::size_t i = 0; i < count && over != 0; ++i) {
        const std::uint32_t take = sizes[i] < over ? sizes[i] : over;
        first[i] += take;
        sizes[i] -= take;
        over -= take;
    }
    for (std::size_t i = 0; i < count; ++i)
        left[i] -= first[i] + sizes[i];
    writer.add(first);
    // Always a second frame, even an empty one: the count needs it.
    for (bool more = true; more;) {
        writer.add(sizes);
        more = false;
        for (std::size_t i = 0; i < count; ++i) {
            sizes[i] = static_cast<std::uint32_t>(left[i] < chunk ? left[i] : chunk);
            left[i] -= sizes[i];
            more = more || sizes[i] != 0;
        }
    }
}

} // namespace cli

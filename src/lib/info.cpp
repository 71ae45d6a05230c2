// The walk of a container as the splitter makes it, for what it holds.
#include <yarnel/info.h>

#include <yarnel/util.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

namespace yarnel {

namespace {

// Each stream's first bytes from the current frame, as far as they are still
// wanted, passing over the rest of its chunk.
bool read_heads(frame_reader &reader, const frame &current, std::size_t head_bytes,
                std::vector<std::vector<std::uint8_t>> &heads)
{
    for (unsigned i = 0; i < heads.size(); ++i) {
        std::vector<std::uint8_t> &head = heads[i];
        const std::uint64_t want = std::min<std::uint64_t>(current.chunk_sizes[i], head_bytes - head.size());
        const std::size_t had = head.size();
        head.resize(had + static_cast<std::size_t>(want));
        if ((want != 0 && !reader.read(head.data() + had, static_cast<std::size_t>(want))) ||
            !reader.skip(current.chunk_sizes[i] - want)) {
            head.resize(had);
            return false;
        }
    }
    return true;
}

// After reader.open(), which returned opened: the rest of the walk.
void walk(frame_reader &reader, bool opened, const info_options &options, container_info &i)
{
    if (reader.header() != nullptr) {
        std::memcpy(i.header.data(), reader.header(), header_size);
        i.have_header = true;
    }
    if (reader.has_first_next_size())
        i.first_next_size = reader.first_next_size();
    // The splitter seeks with a long: past its range the first frame cannot
    // be reached, which it reports right after the header.
    const bool header_sound = i.have_header && reader.failure().cause != fault_kind::header;
    if (header_sound && i.start > static_cast<std::uint64_t>(LONG_MAX) - header_size) {
        i.first = fault();
        i.first.cause = fault_kind::seek;
        i.first.kind = error_kind::refused;
        i.first.what = "offset too large";
        i.first.position = i.start;
        return;
    }
    // The splitter creates its stream files between learning the count and
    // going back to the first frame.
    if (reader.stream_count() != 0 && (opened || reader.failure().cause == fault_kind::seek) && options.refuse) {
        std::string refusal = options.refuse(reader.stream_count());
        if (!refusal.empty()) {
            i.first = fault();
            i.first.kind = error_kind::refused;
            i.first.what = std::move(refusal);
            i.stream_count = reader.stream_count();
            return;
        }
    }
    if (!opened) {
        i.first = reader.failure();
        return;
    }
    i.stream_count = reader.stream_count();
    i.stream_bytes.assign(i.stream_count, 0);
    i.heads.assign(options.head_bytes != 0 ? i.stream_count : 0, {});
    frame f;
    while (true) {
        if (options.stop && options.stop()) {
            i.first = fault();
            i.first.kind = error_kind::stopped;
            i.first.what = "interrupted";
            return;
        }
        if (!reader.next(f))
            break;
        if (!i.heads.empty() && !read_heads(reader, f, options.head_bytes, i.heads))
            break;
        if (!reader.skip(reader.remaining()))
            break;
        ++i.frames;
        for (unsigned s = 0; s < i.stream_count; ++s)
            i.stream_bytes[s] += f.chunk_sizes[s];
    }
    i.first = reader.failure();
}

} // namespace

bool container_info::read_failed() const
{
    return first.read_failed();
}

std::vector<header_field> container_info::fields() const
{
    std::vector<header_field> out;
    if (!have_header)
        return out;
    for (const header_check &check : header_checks) {
        const std::uint32_t value = peek_32_be(header.data() + check.offset);
        out.push_back({check.offset, check.name, value, value == check.required ? "ok" : check.message});
    }
    return out;
}

std::array<std::uint8_t, 16> container_info::free_bytes() const
{
    std::array<std::uint8_t, 16> out{};
    std::memcpy(out.data(), header.data() + 0x08, out.size());
    return out;
}

container_info walk_container(std::FILE *stream, std::uint64_t offset, frame_reader::start how,
                              const info_options &options)
{
    container_info i;
    i.start = offset;
    frame_reader reader;
    const bool opened = reader.open(stream, offset, how);
    walk(reader, opened, options, i);
    return i;
}

container_info walk_container(input &in, std::uint64_t offset, const info_options &options)
{
    container_info i;
    i.start = offset;
    frame_reader reader;
    const bool opened = reader.open(in, offset);
    walk(reader, opened, options, i);
    return i;
}

} // namespace yarnel

// Stream files as Yarnel names and buffers them, and the names it refuses.
#pragma once

#include "cli/files.h"

#include <cstddef>
#include <string>

namespace cli {

// path_000 to path_508: underscore and three digits after the input's name.
[[nodiscard]] std::string stream_file_name(const char *path, unsigned index);

// Why Yarnel refuses stream file index: "stream file NAME is the input", or
// "stream file NAME is stream file EARLIER" for the same regular file as an
// earlier stream's; "" when it does not. name is what the name refers to,
// earlier[0] to earlier[index - 1] what the earlier streams' do. Devices
// such as /dev/null may take several streams.
[[nodiscard]] std::string stream_file_refusal(const char *path, unsigned index, const file_facts &name,
                                              const file_facts &input, const file_facts *earlier);

// The first refusal among the names of count streams as they are now, or
// "". Names that only become one file once the files are created are not
// foreseen.
[[nodiscard]] std::string stream_names_refusal(const char *path, unsigned count, const file_facts &input);

// Page-aligned room shared by the stream files' buffers, and the largest
// buffer one stream gets: up to 256 KiB each with few streams, 16 KiB each
// with 509. Every write call costs the file system an inode update, so
// bigger is faster, but 509 of them must stay within 12 MiB of memory.
inline constexpr std::size_t page_size = 4096;
inline constexpr std::size_t stream_buffers_size = 8 << 20;
inline constexpr std::size_t stream_buffer_max = 256 << 10;

// The buffer of each of count streams: a whole number of pages.
[[nodiscard]] constexpr std::size_t stream_buffer_size(unsigned count)
{
    const std::size_t share = stream_buffers_size / count / page_size * page_size;
    return share < stream_buffer_max ? share : stream_buffer_max;
}
static_assert(stream_buffer_size(1) == stream_buffer_max && stream_buffer_size(509) == 16 << 10);

} // namespace cli

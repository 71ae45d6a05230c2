// The container format's checks and sums.
#include <yarnel/format.h>
#include <yarnel/util.h>

#include <cstring>
#include <string>

namespace yarnel {

const header_check *header_fault(const std::uint8_t *header)
{
    for (const header_check &check : header_checks)
        if (peek_32_be(header + check.offset) != check.required)
            return &check;
    return nullptr;
}

std::uint64_t frame::payload() const
{
    std::uint64_t sum = 0;
    for (const std::uint32_t size : chunk_sizes)
        sum += size;
    return sum;
}

std::uint64_t frame::size() const
{
    return 8 + 4 * static_cast<std::uint64_t>(chunk_sizes.size()) + payload();
}

std::string splitter_message(const fault &f)
{
    // The splitter reads the header with a call of its own name.
    const char *read = f.where == fault_part::header ? "fread header" : "fread";
    switch (f.kind) {
    case fault_kind::none:
        break;
    case fault_kind::seek:
        return std::string("fseek: ") + std::strerror(f.error);
    case fault_kind::truncated:
        return std::string(read) + ": unexpected EOF";
    case fault_kind::read_error:
    case fault_kind::unreadable:
        return std::string(read) + ": " + read + ": " + std::strerror(f.error);
    case fault_kind::header:
        return f.check != nullptr ? f.check->message : "";
    case fault_kind::bad_type:
        // The first frame's type is checked on its own, as the splitter
        // checks it before it knows the stream count.
        return f.frame == 0 ? bad_frame_type_message : frame_type_message;
    case fault_kind::stream_count:
        return stream_count_message;
    case fault_kind::bad_size:
        return frame_size_message;
    }
    return "";
}

} // namespace yarnel

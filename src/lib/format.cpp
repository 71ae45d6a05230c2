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

error_kind error_kind_of(fault_kind cause)
{
    switch (cause) {
    case fault_kind::none:
        return error_kind::none;
    case fault_kind::seek:
    case fault_kind::read_error:
        return error_kind::read;
    case fault_kind::unreadable:
        return error_kind::unreadable;
    case fault_kind::truncated:
    case fault_kind::header:
    case fault_kind::bad_type:
    case fault_kind::stream_count:
    case fault_kind::bad_size:
        break;
    }
    return error_kind::broken;
}

void describe(fault &f)
{
    f.kind = error_kind_of(f.cause);
    // The splitter reads the header with a call of its own name.
    const char *read = f.where == fault_part::header ? "fread header" : "fread";
    std::string words;
    bool system = false;  // the system's words for code follow
    switch (f.cause) {
    case fault_kind::none:
        break;
    case fault_kind::seek:
        words = "fseek";
        system = true;
        break;
    case fault_kind::truncated:
        words = std::string(read) + ": unexpected EOF";
        break;
    case fault_kind::read_error:
    case fault_kind::unreadable:
        words = std::string(read) + ": " + read;
        system = true;
        break;
    case fault_kind::header:
        words = f.check != nullptr ? f.check->message : "";
        break;
    case fault_kind::bad_type:
        // The first frame's type is checked on its own, as the splitter
        // checks it before it knows the stream count.
        words = f.frame == 0 ? bad_frame_type_message : frame_type_message;
        break;
    case fault_kind::stream_count:
        words = stream_count_message;
        break;
    case fault_kind::bad_size:
        words = frame_size_message;
        break;
    }
    // message() leaves the system's words out for code 0; the splitter
    // printed them whatever errno held.
    if (system && f.code == 0)
        words += std::string(": ") + std::strerror(0);
    f.what = std::move(words);
}

std::string splitter_message(const fault &f)
{
    fault described = f;
    describe(described);
    return described.message();
}

} // namespace yarnel

// The container format's checks and sums.
#include <yarnel/format.h>
#include <yarnel/util.h>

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

} // namespace yarnel

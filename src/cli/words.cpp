// Numbers as the companions' lines print them.
#include "cli/words.h"

#include <cinttypes>
#include <cstdio>

namespace cli {

std::string hex_text(std::uint64_t value)
{
    char text[24];
    (void)std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

std::string plural_text(std::uint64_t n, const char *word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

} // namespace cli

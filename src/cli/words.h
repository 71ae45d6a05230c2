// Numbers as the companions' lines print them.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

// "0x1f": lower-case hex, no padding.
[[nodiscard]] std::string hex_text(std::uint64_t value);

// "1 frame", "2 frames": n and the word, with an s unless n is 1.
[[nodiscard]] std::string plural_text(std::uint64_t n, const char *word);

} // namespace cli

// JSON text for the companions' --json output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

// Appends "name":value to a JSON object being built in out, which ends in
// '{' or in a value; value is JSON already.
void json_member(std::string &out, const char *name, const std::string &value);

// text as a JSON string. Bytes that are not UTF-8 become U+FFFD, so the
// result is always valid JSON in UTF-8.
[[nodiscard]] std::string json_string(std::string_view text);

// text with every byte that is not part of well-formed UTF-8 made U+FFFD.
[[nodiscard]] std::string valid_utf8(std::string_view text);

// A JSON integer, or null.
[[nodiscard]] std::string number_or_null(bool present, std::uint64_t value);

} // namespace cli

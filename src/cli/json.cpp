// JSON text for the companions' --json output.
#include "cli/json.h"

#include <string>

namespace cli {

namespace {

// The length of the well-formed UTF-8 sequence at p (of left bytes, at least
// one), or 0: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t utf8_length(const unsigned char *p, std::size_t left)
{
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    std::size_t length = 0;
    // C0 and C1 are left out because they could only begin overlong two-byte forms. For them, for
    // a stray continuation byte and for F5 upwards, length stays 0.
    if (c >= 0xC2 && c <= 0xDF)
        length = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        length = 3;
    else if (c >= 0xF0 && c <= 0xF4)
        length = 4;
    // This must come before the loop, which reads p[k]. A sequence cut off by the end of the text
    // counts as malformed.
    if (length == 0 || length > left)
        return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((p[k] & 0xC0) != 0x80)
            return 0;
    // ASCII has returned already, so p[1] exists and is a continuation byte. Only its range is
    // left to narrow: ED A0 80 would encode the surrogate U+D800 and is refused because A0 is
    // above 9F.
    const unsigned second = p[1];
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

} // namespace

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x20) {
            char escape[8];
            (void)std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::size_t length = utf8_length(p + i, n - i);
        if (length != 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            // Only one byte is given up, then the scan resumes at the next, so a good character
            // after a bad byte survives. A cut-off E2 82 gives two U+FFFD.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out + "\"";
}

// The same walk as json_string without the escaping: quotes, backslashes and control characters
// pass through unchanged.
std::string valid_utf8(std::string_view text)
{
    std::string out;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_length(p + i, text.size() - i);
        if (length != 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// The last character of out decides the comma, so out must not be empty. The name is written as it
// stands, without escaping.
void json_member(std::string &out, const char *name, const std::string &value)
{
    if (out.back() != '{')
        out += ',';
    out += '"';
    out += name;
    out += "\":";
    out += value;
}

std::string number_or_null(bool present, std::uint64_t value)
{
    return present ? std::to_string(value) : std::string("null");
}

} // namespace cli

// Matches a whole report on stderr, ignoring only the line number.
#pragma once

#include <gmock/gmock.h>

#include <cctype>
#include <string>

// True when text is "file:LINE:function" followed by rest, LINE all digits.
// Plain string work instead of a regex: Windows builds of GoogleTest have a
// minimal regex engine.
// stderr is a text stream on Windows: its lines end in CR LF there.
inline std::string without_cr(std::string text)
{
#ifdef _WIN32
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.erase(at, 1);
#endif
    return text;
}

inline testing::Matcher<const std::string &> is_report(std::string file, std::string function, std::string rest)
{
    return testing::Truly([=](const std::string &raw) {
        const std::string text = without_cr(raw);
        const std::string head = file + ":";
        if (text.compare(0, head.size(), head) != 0)
            return false;
        std::size_t i = head.size();
        const std::size_t digits = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i;
        if (i == digits)
            return false;
        return text.substr(i) == ":" + function + rest;
    });
}

// A report that ends in the system's description of an error, which varies
// by platform: everything up to it must match, then some text and a newline.
inline testing::Matcher<const std::string &> is_report_with_error(std::string file, std::string function,
                                                                  std::string rest)
{
    return testing::Truly([=](const std::string &raw) {
        const std::string text = without_cr(raw);
        const std::size_t colon = text.find(':', file.size() + 1);
        if (colon == std::string::npos || text.size() < 2 || text.back() != '\n')
            return false;
        const std::string expected_start = ":" + function + rest;
        if (text.compare(colon, expected_start.size(), expected_start) != 0)
            return false;
        const std::string description = text.substr(colon + expected_start.size());
        if (description.size() < 2 || description.find('\n') != description.size() - 1)
            return false;
        return testing::Matches(is_report(file, function, rest + description))(text);
    });
}

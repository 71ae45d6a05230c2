// Yarnel-info: shows what a container holds and whether Yarnel would split it,
// checking it in Yarnel's order and writing no file.
#include "container.h"
#include "util.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace container;

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string free_bytes(const facts &f, const char *separator)
{
    std::string out;
    for (unsigned i = 0x08; i < 0x18; ++i) {
        char text[4];
        std::snprintf(text, sizeof text, "%02x", f.header[i]);
        if (i != 0x08)
            out += separator;
        out += text;
    }
    return out;
}

// A field's verdict: the fields after the first wrong one were not needed,
// but each still says whether it holds what it must.
std::string verdict(const facts &f, const header_field &field)
{
    return peek_32_be(f.header + field.offset) == field.required ? "ok" : field.message;
}

void print_text(const facts &f)
{
    std::printf("file: %s\n", f.path);
    std::printf("container start: %ld\n", f.start);
    if (f.have_header) {
        std::printf("header:\n");
        for (const header_field &field : header_fields) {
            std::printf("  0x%02X %-12s %s  %s\n", field.offset, field.name,
                        hex32(peek_32_be(f.header + field.offset)).c_str(), verdict(f, field).c_str());
            if (field.offset == 0x04)
                std::printf("  0x08 %-12s %s\n", "free", free_bytes(f, " ").c_str());
        }
    }
    if (f.stream_count != 0)
        std::printf("stream count: %u (first next_size %s)\n", f.stream_count, hex32(f.first_next_size).c_str());
    else if (f.have_first_next_size)
        std::printf("stream count: none (first next_size %s)\n", hex32(f.first_next_size).c_str());
    else
        std::printf("stream count: none\n");
    std::printf("frames: %" PRIu64 "\n", f.frames);
    for (unsigned i = 0; i < f.stream_bytes.size(); ++i)
        std::printf("stream %u: %" PRIu64 " bytes\n", i, f.stream_bytes[i]);
    if (!f.first.present) {
        std::printf("ok\n");
        return;
    }
    std::string line = "fault: ";
    if (f.first.frame >= 0)
        line += "frame " + std::to_string(f.first.frame) + " at byte " + std::to_string(f.first.position) + ": ";
    line += f.first.message;
    if (!f.first.where.empty() && f.first.where != "header")
        line += " (in the " + f.first.where + ")";
    if (!f.first.expected.empty())
        line += "; expected " + f.first.expected + ", found " + f.first.found;
    std::printf("%s\n", line.c_str());
}

// Appends "name":value, value already in JSON.
void member(std::string &out, const char *name, const std::string &value)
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

std::string string_or_null(const std::string &text)
{
    return text.empty() ? std::string("null") : json_string(text);
}

void print_json(const facts &f)
{
    std::string out = "{";
    member(out, "file", json_string(f.path));
    member(out, "container_start", std::to_string(f.start));
    std::string header = "null";
    if (f.have_header) {
        std::string fields = "[";
        for (const header_field &field : header_fields) {
            std::string one = "{";
            member(one, "offset", std::to_string(field.offset));
            member(one, "value", std::to_string(peek_32_be(f.header + field.offset)));
            member(one, "verdict", json_string(verdict(f, field)));
            if (fields.size() > 1)
                fields += ',';
            fields += one;
            fields += '}';
        }
        fields += ']';
        header = "{";
        member(header, "fields", fields);
        member(header, "free", json_string(free_bytes(f, "")));
        header += '}';
    }
    member(out, "header", header);
    member(out, "first_next_size", number_or_null(f.have_first_next_size, f.first_next_size));
    member(out, "stream_count", number_or_null(f.stream_count != 0, f.stream_count));
    member(out, "frames", std::to_string(f.frames));
    std::string bytes = "[";
    for (const std::uint64_t n : f.stream_bytes) {
        if (bytes.size() > 1)
            bytes += ',';
        bytes += std::to_string(n);
    }
    bytes += ']';
    member(out, "stream_bytes", bytes);
    member(out, "ok", f.first.present ? "false" : "true");
    std::string fault_text = "null";
    if (f.first.present) {
        const fault &x = f.first;
        fault_text = "{";
        member(fault_text, "message", json_string(x.message));
        member(fault_text, "where", string_or_null(x.where));
        member(fault_text, "frame", number_or_null(x.frame >= 0, static_cast<std::uint64_t>(x.frame)));
        member(fault_text, "position", number_or_null(x.frame >= 0, x.position));
        member(fault_text, "expected", string_or_null(x.expected));
        member(fault_text, "found", string_or_null(x.found));
        fault_text += '}';
    }
    member(out, "fault", fault_text);
    std::printf("%s}\n", out.c_str());
}

} // namespace

int main(int argc, char *argv[])
{
    bool json = false;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--json") == 0) {
        json = true;
        first = 2;
    }
    const int operands = argc - first;
    if (operands != 1 && operands != 2)
        fatal_check(HERE, "usage: Yarnel-info [--json] infile [offset]");

    facts f;
    f.path = argv[first];
    examine(f, operands == 2 ? argv[first + 1] : nullptr, [](const std::vector<std::uint32_t> &) {});
    if (json)
        print_json(f);
    else
        print_text(f);
    if (std::fflush(stdout) != 0)
        fatal_call(HERE, "stdout");
    return f.first.present ? 1 : 0;
}

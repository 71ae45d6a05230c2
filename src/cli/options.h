// The companions' command lines: help, version, usage errors, and the option
// conventions they share.
#pragma once

#include <cstdint>
#include <string>

#include <getopt.h>

namespace cli {

// A companion's fixed texts for --help, --version and usage errors.
struct program {
    const char *name;   // "Yarnel-info"
    const char *usage;  // "usage: Yarnel-info [--json] infile [offset]"
    const char *help;   // what follows the usage line in --help
};

// Usage and help on stdout, status 0.
[[noreturn]] void print_help(const program &p);
// "NAME 0.0" on stdout, status 0.
[[noreturn]] void print_version(const program &p);
// Flushes stdout: status when that worked, else 2 after "NAME: standard
// output: why" on stderr.
[[nodiscard]] int finish_output(const program &p, int status);
// "NAME: problem" and the usage line on stderr, status 2.
[[noreturn]] void usage_error(const program &p, const std::string &problem);
// Where 2 means something else (Yarnel-recover: damage found), the status
// of usage_error instead.
void set_usage_status(int status);
// The usage error for what getopt_long refused: c is what it returned (':'
// for a missing value, with ':' leading the option string), options its
// table.
[[noreturn]] void option_error(const program &p, int c, const ::option *options, char **argv);

// getopt_long for a program that takes "infile [offset]", except that an
// argument of '-' and a digit is an operand wherever it stands (a negative
// offset, as Yarnel takes it): it stays one when getopt moves the operands
// after the options, and is an option's value as it was given.
[[nodiscard]] int next_option(int argc, char **argv, const char *shortopts, const ::option *longopts);

// The operands after the options, "infile [offset]" as Yarnel takes them:
// offset_text is null when there is none. Any other count is a usage error.
void infile_operands(const program &p, int argc, char **argv, const char *&path, const char *&offset_text);

// The offset operand as Yarnel's read_long reads it (strtoll, any base),
// 64-bit on every platform; a bad one is a usage error.
[[nodiscard]] std::int64_t parse_offset(const program &p, const char *text);

// A count as the options take one: decimal digits only (no sign, blanks or
// other base), from 1 to max. False for anything else.
[[nodiscard]] bool parse_count(const char *text, std::uint64_t max, std::uint64_t &value);

// For a program's option table: how hard bad sectors are read, --retries N
// ('r') and --scrape ('S').
inline constexpr ::option reading_options[2] = {
    {"retries", required_argument, nullptr, 'r'},
    {"scrape", no_argument, nullptr, 'S'},
};
// The value of --retries, from 1 to 1000; anything else is a usage error.
[[nodiscard]] unsigned parse_retries(const program &p, const char *text);

} // namespace cli

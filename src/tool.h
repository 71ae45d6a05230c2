// What the programs share beyond the library: the command line and file names
// in UTF-8 on Windows, file identity, outputs written under a temporary name
// and renamed into place, JSON text, and the companions' option conventions.
#pragma once

#include <yarnel/util.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace tool {

// On Windows, replaces argv by the command line in UTF-8 and makes the
// console show UTF-8 until the program ends; elsewhere file names are bytes
// and nothing changes.
void utf8_command_line(int &argc, char **&argv);

// fopen for a UTF-8 name: the wide-path call on Windows.
[[nodiscard]] std::FILE *open_file(const char *path, const char *mode);

// What a name or an open stream refers to: device and inode, or volume serial
// and file index on Windows.
struct file_facts {
    bool exists = false;
    bool regular = false;
    bool directory = false;
    std::uint64_t size = 0;
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
};

// Follows symbolic links; exists is false when there is nothing there.
[[nodiscard]] file_facts facts_of(const char *path);
[[nodiscard]] file_facts facts_of(std::FILE *stream);

// True when both exist and are one file, whatever the names.
[[nodiscard]] bool same_file(const file_facts &a, const file_facts &b);

// A container or carve written under a temporary name beside target: created
// exclusively with a random part, given the old target's permission bits,
// flushed to the disk and renamed over target by commit_output(). Until then
// it is removed on any report and on SIGINT, SIGTERM or SIGHUP, so target is
// never half written. An existing target that is not a regular file is
// refused before anything is created. One at a time; failures are reports.
[[nodiscard]] std::FILE *stage_output(const char *target);
void commit_output();
// Closes and removes the staged file, if any.
void discard_output();
// The exit status of the reports that stage_output and commit_output make:
// 1 unless a program sets another (Yarnel-scan, whose reports end with 2).
void set_output_report_status(int status);

// text as a JSON string. Bytes that are not UTF-8 become U+FFFD, so the
// result is always valid JSON in UTF-8.
[[nodiscard]] std::string json_string(std::string_view text);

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
// "NAME: problem" and the usage line on stderr, status 2.
[[noreturn]] void usage_error(const program &p, const std::string &problem);

// fatal_check with a message built from pieces, at the caller's site.
[[noreturn]] void fatal_check(yarnel::location where, const std::string &message);

} // namespace tool

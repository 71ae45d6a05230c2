// What the programs share beyond the library: the command line and file names
// in UTF-8 on Windows, file identity, outputs written under a temporary name
// and renamed into place, JSON text, and the companions' option conventions.
#pragma once

#include <yarnel/input.h>
#include <yarnel/util.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <getopt.h>

namespace tool {

// What every program does first. On Windows: argv becomes the command line
// in UTF-8, and the console shows UTF-8 until the program ends (elsewhere
// names are bytes and stay so). On POSIX: a file-size limit makes writes fail,
// and be reported, rather than kill the process.
void start(int &argc, char **&argv);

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

// What an open input is.
[[nodiscard]] file_facts facts_of(const yarnel::input &in);

// True when both exist and are one file, whatever the names.
[[nodiscard]] bool same_file(const file_facts &a, const file_facts &b);

// A container or carve written under a temporary name beside target: created
// exclusively with a random part, given the old target's permission bits,
// flushed to the disk and renamed over target by commit_output(), which then
// flushes the directory (a failure there is reported with target in place).
// Until then it is removed on any report and on the signals that end a
// process and are not ignored (on Windows, on a console interrupt), so target
// is never half written. A target
// that is a symbolic link has the file it points at replaced. An existing
// target that is not a regular file is refused before anything is created.
// One at a time; failures are reports.
[[nodiscard]] std::FILE *stage_output(const char *target);
void commit_output();
// Closes and removes the staged file, if any.
void discard_output();
// Creates path for writing, only if nothing is there, not even a link; the
// descriptor, or -1 with errno. What stage_output builds on.
[[nodiscard]] int create_new(const char *path, unsigned mode);
// The exit status of the reports that stage_output and commit_output make:
// 1 unless a program sets another (Yarnel-scan, whose reports end with 2).
void set_output_report_status(int status);

// Appends "name":value to a JSON object being built in out, which ends in
// '{' or in a value; value is JSON already.
void json_member(std::string &out, const char *name, const std::string &value);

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
// Flushes stdout: status when that worked, else 2 after "NAME: standard
// output: why" on stderr.
[[nodiscard]] int finish_output(const program &p, int status);
// "NAME: problem" and the usage line on stderr, status 2.
[[noreturn]] void usage_error(const program &p, const std::string &problem);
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

// Stream files as Yarnel names and buffers them.

// path_000 to path_508: underscore and three digits after the input's name.
[[nodiscard]] std::string stream_file_name(const char *path, unsigned index);

// Why Yarnel refuses stream file index: "stream file NAME is the input", or
// "stream file NAME is stream file EARLIER" for the same regular file as an
// earlier stream's; "" when it does not. name is what the name refers to,
// earlier[0] to earlier[index - 1] what the earlier streams' do. Devices
// such as /dev/null may take several streams.
[[nodiscard]] std::string stream_file_refusal(const char *path, unsigned index, const file_facts &name,
                                              const file_facts &input, const file_facts *earlier);

// The first refusal among the names of count streams as they are now, or
// "". Names that only become one file once the files are created are not
// foreseen.
[[nodiscard]] std::string stream_names_refusal(const char *path, unsigned count, const file_facts &input);

// Page-aligned room shared by the stream files' buffers, and the largest
// buffer one stream gets: up to 256 KiB each with few streams, 16 KiB each
// with 509. Every write call costs the file system an inode update, so
// bigger is faster, but 509 of them must stay within 12 MiB of memory.
inline constexpr std::size_t page_size = 4096;
inline constexpr std::size_t stream_buffers_size = 8 << 20;
inline constexpr std::size_t stream_buffer_max = 256 << 10;

// The buffer of each of count streams: a whole number of pages.
[[nodiscard]] constexpr std::size_t stream_buffer_size(unsigned count)
{
    const std::size_t share = stream_buffers_size / count / page_size * page_size;
    return share < stream_buffer_max ? share : stream_buffer_max;
}
static_assert(stream_buffer_size(1) == stream_buffer_max && stream_buffer_size(509) == 16 << 10);

// fatal_check with a message built from pieces, at the caller's site.
[[noreturn]] void fatal_check(yarnel::location where, const std::string &message);

// Reports in the library's check, call and stream shapes after which the
// program goes on. Standard output is flushed first, so that a report comes
// after what was printed before it.
void report_check(yarnel::location where, const std::string &message);
void report_call(yarnel::location where, const std::string &what, int error);
// "what: unexpected EOF" at the end of stream, else as report_call.
void report_stream(yarnel::location where, const std::string &what, std::FILE *stream, int error);

// Positions stream at position, also where long has 32 bits; false with
// errno, also for a position past INT64_MAX.
[[nodiscard]] bool seek_64(std::FILE *stream, std::uint64_t position);

// A JSON integer, or null.
[[nodiscard]] std::string number_or_null(bool present, std::uint64_t value);

// True when path is a symbolic link (on Windows, any reparse point); the link
// itself, not where it leads.
[[nodiscard]] bool is_symbolic_link(const char *path);

// True when path, links followed, is a block device (never on Windows).
[[nodiscard]] bool is_block_device(const char *path);

// directory with a separator after it, ready for a name to be appended; a
// bare drive such as "Z:" stays as it is, its current folder on Windows.
[[nodiscard]] std::string directory_prefix(const char *directory);

// True when the program may create files in directory; else false with errno.
[[nodiscard]] bool can_create_in(const char *directory);

} // namespace tool

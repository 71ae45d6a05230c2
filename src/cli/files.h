// Files by UTF-8 name on every platform (the command line and the console in
// UTF-8 on Windows), and what a name or an open file is.
#pragma once

#include <yarnel/input.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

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

// What the open descriptor fd is.
[[nodiscard]] file_facts facts_of_descriptor(int fd);

// True when path is a symbolic link (on Windows, any reparse point); the link
// itself, not where it leads.
[[nodiscard]] bool is_symbolic_link(const char *path);

// What path names, with one look where the system allows: link is set when
// it is a symbolic link (on Windows, any reparse point), and the facts are
// then of the link itself on POSIX; else they are facts_of(path).
[[nodiscard]] file_facts facts_of_name(const char *path, bool &link);

// True when path, links followed, is a block device (never on Windows).
[[nodiscard]] bool is_block_device(const char *path);

// directory with a separator after it, ready for a name to be appended; a
// bare drive such as "Z:" stays as it is, its current folder on Windows.
[[nodiscard]] std::string directory_prefix(const char *directory);

#ifdef _WIN32
// A UTF-8 name as the wide-path calls take it.
[[nodiscard]] std::wstring widen(const char *text);
#endif

} // namespace cli

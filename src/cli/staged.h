// What the staged output and the carves' cleanup share: the table of staged files
// that the cleanup removes, and how a temporary file is named and made.
#pragma once

#include "cli/files.h"
#include "cli/staging.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace cli {

// Slot 0 is stage_output's; the others a batch of carves'.
inline constexpr std::size_t staged_slots = 1 + yarnel::max_batch_carves;

// stage_output's file while it is written.
extern std::FILE *staged;
// The names the cleanup removes, malloc'ed; null where nothing is staged.
extern std::atomic<char *> staged_paths[staged_slots];

// Holds the cleanup off while the table changes.
void hold_cleanup();
void release_cleanup();
// path (malloc'ed) is now the file staged in slot; false, with nothing
// registered, when it cannot be (on Windows, with the cleanup held).
bool register_staged(std::size_t slot, char *path);
// Nothing staged in slot any more; the names are freed.
void unregister_staged(std::size_t slot);
// Removes the file staged in slot, if any, and frees its names.
void remove_staged(std::size_t slot);
// The cleanup, installed at the first output.
void install_cleanup_once();

// The directory part of path, with its separator, or "" for the current one.
std::string directory_of(const std::string &path);
// A malloc'ed copy, which the signal handler can read without locks.
char *copy_text(const std::string &text);
// A short temporary name beside target, whatever the target's length.
std::string temporary_name(const std::string &target);
// Where a name finally leads through symbolic links.
std::string final_name(const std::string &path);
// The permission bits for a new file replacing old.
unsigned mode_replacing(const char *target, const file_facts &old);
#ifdef _WIN32
// errno for what a file call's GetLastError says.
int errno_of(DWORD error);
#endif

} // namespace cli

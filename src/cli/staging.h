// Outputs written under a temporary name and renamed into place: a joined
// container, and the cleanup that also takes the carves' temporaries.
#pragma once

#include "cli/files.h"

#include <yarnel/carves.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// A container written under a temporary name beside target: created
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
// Installs now the cleanup that stage_output and carve_cleanup install at
// their first output: on a signal that ends the process it removes what is
// staged and erases the progress line (cli/progress.h), then lets the signal
// end the process as it would have.
void catch_ending_signals();
// Creates path for writing, only if nothing is there, not even a link; the
// descriptor, or -1 with errno. What stage_output builds on.
[[nodiscard]] int create_new(const char *path, unsigned mode);
// Puts text in place of target whole, as stage_output and commit_output put
// an output, but with failures as values and without the cleanup: a file
// beside where target leads, flushed to the disk and renamed over it, so
// that a failure or a kill part-way leaves the old file as it was (at worst
// a temporary file beside it). An existing target that is not a regular
// file (a device, a FIFO) is written to in place. False with errno.
[[nodiscard]] bool replace_whole(const char *target, const std::string &text);
// The exit status of the reports that stage_output and commit_output make:
// 1 unless a program sets another (Yarnel-scan, whose reports end with 2).
void set_output_report_status(int status);

// Fed with the library's carves (yarnel::carves::watch): their temporaries
// removed by the cleanup that stage_output installs, from slot 1 on.
[[nodiscard]] yarnel::temporary_watch &carve_cleanup();

// The directory part of path, with its separator, or "" for the current one.
[[nodiscard]] std::string directory_of(const std::string &path);
// Where a name finally leads: the file a symbolic link points at, links
// followed (on Windows, the name itself). What an output replaces.
[[nodiscard]] std::string final_name(const std::string &path);

// True when the program may create files in directory; else false with errno.
[[nodiscard]] bool can_create_in(const char *directory);

} // namespace cli

// Outputs written under a temporary name and renamed into place: one at a
// time (a joined container) or in batches (the scan's carves).
#pragma once

#include "cli/files.h"

#include <yarnel/carves.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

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
// Installs now the cleanup that stage_output and batch_stage install at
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

// Outputs written as a batch (Yarnel-scan's carves): each under a temporary
// name beside its target, created as stage_output creates one. commit_batch
// then puts every output written whole on the disk at once (one syncfs on
// Linux, else a flush of each), renames each over its target, and flushes
// the directory once. Failures are values: an output that fails has its
// failure set ("write: No space left on device"), its temporary file
// removed, and the others go on. Until renamed, the temporaries are removed
// at exit, after a fatal report and on the signals that stage_output names.
// All targets of one batch lie in one directory and are not symbolic links;
// at most max_batch_outputs of them.
inline constexpr std::size_t max_batch_outputs = 1024;

struct batch_output {
    std::string target;
    std::string failure;  // "" while none
    bool renamed = false;
    // The file's identity once staged, as file_facts gives it.
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    // The batch's own: the temporary file, its descriptor while it is
    // written, and its entry in the cleanup's table.
    std::string temporary;
    int fd = -1;
    std::size_t slot = 0;
};

struct output_batch {
    std::vector<batch_output> outputs;
    std::uint64_t bytes = 0;  // written so far
    // Set by commit_batch when the directory could not be flushed after the
    // renames: the outputs are in place, but their names may not survive a
    // crash.
    std::string directory_failure;
    // The batch's own.
    std::string directory;
    int directory_fd = -1;
    long name_max = 0;
};

// Stages target, which existing tells what it is now (facts_of): the new
// output's index in batch.outputs. Its failure is set, and nothing is left
// behind, when it cannot be staged.
[[nodiscard]] std::size_t batch_stage(output_batch &batch, const char *target, const file_facts &existing);
// Appends size bytes to the output; false, and the output failed, when they
// cannot be written.
[[nodiscard]] bool batch_write(output_batch &batch, std::size_t output, const void *data, std::size_t size);
// The output is whole: its file is closed. False, and the output failed,
// when that fails.
[[nodiscard]] bool batch_close(output_batch &batch, std::size_t output);
// The output fails for a reason of the caller's.
void batch_fail(output_batch &batch, std::size_t output, const std::string &failure);
// Every closed output that has not failed: on the disk, then renamed over
// its target; then the directory flushed. Outputs still open fail.
void commit_batch(output_batch &batch);
// Empties a committed batch for the next one.
void clear_batch(output_batch &batch);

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

// A single output (Yarnel-join's container) written under a temporary name
// and renamed over its target, its failures reported as the programs do.
#include "cli/staging.h"
#include "cli/staged.h"

#include "cli/progress.h"
#include "cli/reports.h"
#include "cli/signals.h"

#include <yarnel/util.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/vfs.h>
#endif

// These reports have named tool.cpp, where the code was, since the first
// companion: scripts and the tests match them.
#define OUTPUT_HERE (::yarnel::location{"tool.cpp", __LINE__, __func__})

namespace cli {

namespace {

std::string staged_target;
int output_report_status = 1;


// The library's check and call report shapes, ending with the status set
// for outputs.
[[noreturn]] void output_check(yarnel::location where, const std::string &message)
{
    report_check(where, message);
    std::exit(output_report_status);
}

[[noreturn]] void output_call(yarnel::location where, const std::string &what)
{
    report_call(where, what, errno);
    std::exit(output_report_status);
}

} // namespace

std::FILE *stage_output(const char *given)
{
    if (staged_paths[0].load() != nullptr)
        output_check(OUTPUT_HERE, std::string("cannot stage ") + given + " while another output is staged");
    const file_facts old = facts_of(given);
    if (old.exists && !old.regular)
        output_check(OUTPUT_HERE, std::string("output ") + given + " exists and is not a regular file");
    staged_target = final_name(given);
    const char *target = staged_target.c_str();
#ifndef _WIN32
    // A name too long fails now rather than at the rename, after all the work.
    const std::string directory = directory_of(staged_target);
    const long name_max = pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
    if (staged_target.size() >= PATH_MAX ||
        (name_max > 0 && staged_target.size() - directory.size() > static_cast<std::size_t>(name_max))) {
        errno = ENAMETOOLONG;
        output_call(OUTPUT_HERE, std::string("output ") + given);
    }
#endif
    const unsigned mode = mode_replacing(target, old);
    install_cleanup_once();
    const std::string what = std::string("create temporary file for ") + given;
    // Held off while the file is made and registered, so that the cleanup
    // either comes before it exists or finds it registered.
    hold_cleanup();
    for (int attempt = 0;; ++attempt) {
        const std::string name = temporary_name(target);
        const int fd = create_new(name.c_str(), old.exists ? mode : 0666);
        if (fd < 0 && errno == EEXIST && attempt < 100)
            continue;
        const int error = errno;
        char *path = fd < 0 ? nullptr : copy_text(name);
        if (path != nullptr && !register_staged(0, path)) {
            std::free(path);
            path = nullptr;
        }
        release_cleanup();
        errno = error;
        if (fd < 0)
            output_call(OUTPUT_HERE, what);
        if (path == nullptr) {
#ifdef _WIN32
            (void)_close(fd);
            (void)DeleteFileW(widen(name.c_str()).c_str());
#else
            (void)close(fd);
            (void)unlink(name.c_str());
#endif
            output_call(OUTPUT_HERE, "malloc");
        }
#ifdef _WIN32
        staged = _fdopen(fd, "wb");
#else
        // Created with the mode and the umask; the old file's bits are kept
        // whole.
        if (old.exists)
            (void)fchmod(fd, static_cast<mode_t>(mode));
        staged = fdopen(fd, "wb");
#endif
        if (staged == nullptr)
            output_call(OUTPUT_HERE, "fdopen");
        return staged;
    }
}

namespace {

// Nothing staged any more: the file was renamed, or is no longer ours to
// remove.
void forget_staged()
{
    hold_cleanup();
    unregister_staged(0);
    release_cleanup();
}

} // namespace

void commit_output()
{
    std::FILE *file = staged;
    if (std::fflush(file) != 0)
        output_call(OUTPUT_HERE, "fflush " + staged_target);
    // On the disk before the rename, so a crash leaves the old file or the new.
#ifdef _WIN32
    if (_commit(_fileno(file)) != 0)
        output_call(OUTPUT_HERE, "fsync " + staged_target);
#else
    if (fsync(fileno(file)) != 0)
        output_call(OUTPUT_HERE, "fsync " + staged_target);
#endif
    char *path = staged_paths[0].load();
#ifndef _WIN32
    // Looked at just before the rename: a temporary file removed or replaced
    // meanwhile (by a cleaner of temporary files, say) is not renamed into
    // place, and what is there now is not ours to remove. A swap between
    // this look and the rename is not caught: rename takes a name, not a
    // file, and only someone who may change the directory can make one.
    struct stat written, named;
    if (fstat(fileno(file), &written) != 0)
        output_call(OUTPUT_HERE, "fstat " + std::string(path));
    const bool present = lstat(path, &named) == 0;
    if (!present || written.st_dev != named.st_dev || written.st_ino != named.st_ino) {
        const int error = present ? 0 : errno;
        staged = nullptr;
        (void)std::fclose(file);
        forget_staged();
        errno = error;
        if (error != 0)
            output_call(OUTPUT_HERE, "temporary file for " + staged_target + " before the rename");
        output_check(OUTPUT_HERE, "the temporary file for " + staged_target + " was replaced before the rename");
    }
    // Opened before the rename, so that a directory that cannot be flushed
    // leaves the old output in place: the rename reaches the disk only with
    // its directory.
    const std::string directory = directory_of(staged_target);
    const std::string directory_name = directory.empty() ? "." : directory;
    const int directory_fd = open(directory_name.c_str(), O_RDONLY | O_CLOEXEC);
    if (directory_fd < 0)
        output_call(OUTPUT_HERE, "open directory " + directory_name);
#endif
    staged = nullptr;
    if (std::fclose(file) != 0)
        output_call(OUTPUT_HERE, "fclose " + staged_target);
#ifdef _WIN32
    if (!MoveFileExW(widen(path).c_str(), widen(staged_target.c_str()).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        errno = errno_of(GetLastError());
        output_call(OUTPUT_HERE, "rename to " + staged_target);
    }
    forget_staged();
#else
    if (std::rename(path, staged_target.c_str()) != 0)
        output_call(OUTPUT_HERE, "rename to " + staged_target);
    forget_staged();
    // Where a file system cannot flush a directory (EINVAL, or ENOTSUP and
    // the like) there is nothing more to do: the data is on the disk, and a
    // crash leaves the old file or the new one whole either way. Any other
    // failure says the new name may not survive a crash; the output is in
    // place by then, so the report says so.
    if (fsync(directory_fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) {
        const int error = errno;
        (void)close(directory_fd);
        errno = error;
        output_call(OUTPUT_HERE, "fsync directory " + directory_name + " after the rename to " + staged_target);
    }
    (void)close(directory_fd);
#endif
}

void discard_output()
{
    remove_staged(0);
}
void set_output_report_status(int status)
{
    output_report_status = status;
}

namespace {

// Writes all of text to fd; false with errno.
bool write_all(int fd, const std::string &text)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t piece = std::min<std::size_t>(text.size() - at, 1 << 20);
#ifdef _WIN32
        const int n = _write(fd, text.data() + at, static_cast<unsigned>(piece));
#else
        const ssize_t n = write(fd, text.data() + at, piece);
        if (n < 0 && errno == EINTR)
            continue;
#endif
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool replace_whole(const char *given, const std::string &text)
{
    const file_facts old = facts_of(given);
    if (old.exists && !old.regular) {
#ifdef _WIN32
        std::FILE *f = open_file(given, "wb");
#else
        // Without blocking: a FIFO that nobody reads is an error (ENXIO), not
        // a wait in the open that no signal ends.
        const int fd = open(given, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        const int flags = fcntl(fd, F_GETFL);
        std::FILE *f = flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1 ? nullptr : fdopen(fd, "wb");
        if (f == nullptr) {
            const int error = errno;
            (void)close(fd);
            errno = error;
        }
#endif
        if (f == nullptr)
            return false;
        const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        const int error = errno;
        if (std::fclose(f) != 0 && written)
            return false;
        errno = error;
        return written;
    }
    const std::string target = final_name(given);
    const unsigned mode = mode_replacing(target.c_str(), old);
    std::string name;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        name = temporary_name(target);
        fd = create_new(name.c_str(), old.exists ? mode : 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
#ifdef _WIN32
    bool done = write_all(fd, text) && _commit(fd) == 0;
    int error = errno;
    if (_close(fd) != 0 && done) {
        error = errno;
        done = false;
    }
    if (done && !MoveFileExW(widen(name.c_str()).c_str(), widen(target.c_str()).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = errno_of(GetLastError());
        done = false;
    }
    if (!done) {
        (void)DeleteFileW(widen(name.c_str()).c_str());
        errno = error;
        return false;
    }
    return true;
#else
    // Created with the mode and the umask; the old file's bits are kept whole.
    if (old.exists)
        (void)fchmod(fd, static_cast<mode_t>(mode));
    // On the disk before the rename, so a crash leaves the old file or the new.
    bool done = write_all(fd, text) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && done) {
        error = errno;
        done = false;
    }
    if (done && std::rename(name.c_str(), target.c_str()) != 0) {
        error = errno;
        done = false;
    }
    if (!done) {
        (void)unlink(name.c_str());
        errno = error;
        return false;
    }
    const std::string directory = directory_of(target);
    const int directory_fd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_CLOEXEC);
    if (directory_fd < 0)
        return false;
    // As commit_output: a file system that cannot flush a directory has
    // nothing more to do.
    done = fsync(directory_fd) == 0 || errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP;
    error = errno;
    (void)close(directory_fd);
    errno = error;
    return done;
#endif
}

} // namespace cli

// Outputs written as a batch (Yarnel-scan's carves): staged, put on the disk
// together, renamed and the folder flushed, failures as values.
#include "cli/staging.h"
#include "cli/staged.h"

#include "cli/progress.h"
#include "cli/reports.h"
#include "cli/signals.h"

#include <yarnel/util.h>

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

namespace cli {

namespace {

std::string reason(const char *what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

// The output has failed: its file closed and removed, its slot free.
void fail_output(batch_output &o, const std::string &failure)
{
    if (o.fd >= 0) {
#ifdef _WIN32
        (void)_close(o.fd);
#else
        (void)close(o.fd);
#endif
        o.fd = -1;
    }
    // Not held here: remove_staged holds the cleanup off itself where it
    // must (on Windows, whose lock does not nest).
    if (o.slot != 0) {
        remove_staged(o.slot);
        o.slot = 0;
    }
    o.failure = failure;
}

// The output's temporary file is no longer ours: renamed, or replaced by
// someone else's.
void let_go(batch_output &o)
{
#ifdef _WIN32
    hold_cleanup();
    unregister_staged(o.slot);
    release_cleanup();
#else
    // The handler runs on this thread: it finds the name or none.
    unregister_staged(o.slot);
#endif
    o.slot = 0;
}

} // namespace

std::size_t batch_stage(output_batch &batch, const char *target, const file_facts &old)
{
    batch.outputs.push_back(batch_output());
    const std::size_t i = batch.outputs.size() - 1;
    batch_output &o = batch.outputs[i];
    o.target = target;
    if (old.exists && !old.regular) {
        o.failure = "exists and is not a regular file";
        return i;
    }
    if (batch.outputs.size() > max_batch_outputs) {
        o.failure = reason("stage", EMFILE);
        return i;
    }
#ifdef _WIN32
    batch.directory = directory_of(o.target);
#else
    if (batch.directory_fd < 0)
        batch.directory = directory_of(o.target);
    const std::string directory_name = batch.directory.empty() ? "." : batch.directory;
    if (batch.directory_fd < 0) {
        // Opened now, not at the commit: syncfs then reports the write-back
        // errors of every file written since.
        batch.directory_fd = open(directory_name.c_str(), O_RDONLY | O_CLOEXEC);
        if (batch.directory_fd < 0) {
            o.failure = reason(("open directory " + directory_name).c_str(), errno);
            return i;
        }
        batch.name_max = pathconf(directory_name.c_str(), _PC_NAME_MAX);
    }
    // A name too long fails now rather than at the rename.
    if (o.target.size() >= PATH_MAX ||
        (batch.name_max > 0 && o.target.size() - batch.directory.size() > static_cast<std::size_t>(batch.name_max))) {
        o.failure = reason("name", ENAMETOOLONG);
        return i;
    }
#endif
    const unsigned mode = mode_replacing(target, old);
    install_cleanup_once();
#ifdef _WIN32
    hold_cleanup();
    std::size_t slot = 1;
    while (slot < staged_slots && staged_paths[slot].load() != nullptr)
        ++slot;
    if (slot == staged_slots) {
        // Only when an earlier batch was never cleared.
        release_cleanup();
        o.failure = reason("stage", EMFILE);
        return i;
    }
    for (int attempt = 0;; ++attempt) {
        const std::string name = temporary_name(o.target);
        const int fd = create_new(name.c_str(), old.exists ? mode : 0666);
        if (fd < 0 && errno == EEXIST && attempt < 100)
            continue;
        const int error = errno;
        char *path = fd < 0 ? nullptr : copy_text(name);
        if (path != nullptr && !register_staged(slot, path)) {
            std::free(path);
            path = nullptr;
        }
        release_cleanup();
        if (fd < 0) {
            o.failure = reason("create temporary file", error);
            return i;
        }
        if (path == nullptr) {
#ifdef _WIN32
            (void)_close(fd);
            (void)DeleteFileW(widen(name.c_str()).c_str());
#else
            (void)close(fd);
            (void)unlink(name.c_str());
#endif
            o.failure = reason("malloc", ENOMEM);
            return i;
        }
        o.temporary = name;
        o.fd = fd;
        o.slot = slot;
        break;
    }
#else
    // The name is registered before the file is created, so that a signal
    // at any point finds it and removes what is there: no signals held per
    // output. (A random name of 96 bits that someone else has created, whose
    // file the cleanup would remove, is not to be expected.)
    std::size_t slot = 1;
    while (slot < staged_slots && staged_paths[slot].load() != nullptr)
        ++slot;
    if (slot == staged_slots) {
        // Only when an earlier batch was never cleared.
        o.failure = reason("stage", EMFILE);
        return i;
    }
    for (int attempt = 0;; ++attempt) {
        const std::string name = temporary_name(o.target);
        char *path = copy_text(name);
        if (path == nullptr) {
            o.failure = reason("malloc", ENOMEM);
            return i;
        }
        (void)register_staged(slot, path);
        const int fd = create_new(name.c_str(), old.exists ? mode : 0666);
        if (fd < 0) {
            const int error = errno;
            unregister_staged(slot);
            if (error == EEXIST && attempt < 100)
                continue;
            o.failure = reason("create temporary file", error);
            return i;
        }
        o.temporary = name;
        o.fd = fd;
        o.slot = slot;
        break;
    }
#endif
#ifdef _WIN32
    const file_facts written = facts_of_descriptor(o.fd);
    o.volume = written.volume;
    o.index = written.index;
#else
    if (old.exists)
        (void)fchmod(o.fd, static_cast<mode_t>(mode));
    struct stat written;
    if (fstat(o.fd, &written) != 0) {
        fail_output(o, reason("fstat", errno));
        return i;
    }
    o.volume = static_cast<std::uint64_t>(written.st_dev);
    o.index = static_cast<std::uint64_t>(written.st_ino);
#endif
    return i;
}

bool batch_write(output_batch &batch, std::size_t output, const void *data, std::size_t size)
{
    batch_output &o = batch.outputs[output];
    const auto *bytes = static_cast<const char *>(data);
    while (size != 0) {
#ifdef _WIN32
        const unsigned piece = size < (1u << 30) ? static_cast<unsigned>(size) : 1u << 30;
        const int n = _write(o.fd, bytes, piece);
#else
        const ssize_t n = write(o.fd, bytes, size);
#endif
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of nothing is a full disk that gave no reason.
            fail_output(o, reason("write", n < 0 ? errno : ENOSPC));
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        batch.bytes += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool batch_close(output_batch &batch, std::size_t output)
{
    batch_output &o = batch.outputs[output];
    const int fd = o.fd;
    o.fd = -1;
#ifdef _WIN32
    // No file system here flushes many files at once: each on its own.
    if (_commit(fd) != 0) {
        const int error = errno;
        (void)_close(fd);
        fail_output(o, reason("fsync", error));
        return false;
    }
    if (_close(fd) != 0) {
#else
    // On the disk at the commit, all together.
    if (close(fd) != 0) {
#endif
        fail_output(o, reason("close", errno));
        return false;
    }
    return true;
}

void batch_fail(output_batch &batch, std::size_t output, const std::string &failure)
{
    fail_output(batch.outputs[output], failure);
}

void commit_batch(output_batch &batch)
{
    for (batch_output &o : batch.outputs)
        if (o.failure.empty() && o.fd >= 0)
            fail_output(o, "not closed before the commit");
    bool any = false;
    for (const batch_output &o : batch.outputs)
        any = any || o.failure.empty();
#ifndef _WIN32
    const std::string directory_name = batch.directory.empty() ? "." : batch.directory;
    if (any) {
        // Every file of the batch on the disk before any name is: one
        // syncfs writes them all, where a flush of each would wait for the
        // disk once a file. A file system that fails it, or a kernel without
        // it, has each file flushed on its own, which also tells which of
        // them failed. (Before Linux 5.8 syncfs told no write-back errors.)
        bool synced = false;
#ifdef __linux__
        // FUSE answers syncfs without asking its server, which alone puts
        // the files on its disk: there each is flushed on its own.
        constexpr unsigned long fuse_magic = 0x65735546;
        struct statfs where;
        const bool fuse = fstatfs(batch.directory_fd, &where) == 0 &&
                          static_cast<unsigned long>(where.f_type) == fuse_magic;
        synced = !fuse && syncfs(batch.directory_fd) == 0;
#endif
        for (batch_output &o : batch.outputs) {
            if (synced || !o.failure.empty())
                continue;
            const int fd = open(o.temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            struct stat status;
            if (fd < 0 || fstat(fd, &status) != 0) {
                fail_output(o, reason("open temporary file to flush it", errno));
            } else if (static_cast<std::uint64_t>(status.st_dev) != o.volume ||
                       static_cast<std::uint64_t>(status.st_ino) != o.index) {
                let_go(o);
                o.failure = "the temporary file was replaced before the rename";
            } else if (fsync(fd) != 0) {
                fail_output(o, reason("fsync", errno));
            }
            if (fd >= 0)
                (void)close(fd);
        }
    }
#endif
    bool renamed = false;
#ifndef _WIN32
    // Held off once for the batch: each name is let go with its rename.
    hold_cleanup();
#endif
    for (batch_output &o : batch.outputs) {
        if (!o.failure.empty())
            continue;
#ifdef _WIN32
        if (!MoveFileExW(widen(o.temporary.c_str()).c_str(), widen(o.target.c_str()).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            fail_output(o, reason("rename", errno_of(GetLastError())));
            continue;
        }
#else
        // As commit_output: a temporary file removed or replaced meanwhile
        // is not renamed, and what is there now is not ours to remove.
        struct stat named;
        if (lstat(o.temporary.c_str(), &named) != 0) {
            const int error = errno;
            let_go(o);
            o.failure = reason("temporary file before the rename", error);
            continue;
        }
        if (static_cast<std::uint64_t>(named.st_dev) != o.volume || static_cast<std::uint64_t>(named.st_ino) != o.index) {
            let_go(o);
            o.failure = "the temporary file was replaced before the rename";
            continue;
        }
        if (std::rename(o.temporary.c_str(), o.target.c_str()) != 0) {
            fail_output(o, reason("rename", errno));
            continue;
        }
#endif
        let_go(o);
        o.renamed = true;
        renamed = true;
    }
#ifndef _WIN32
    release_cleanup();
#endif
#ifndef _WIN32
    // As commit_output: a file system that cannot flush a directory at all
    // is no failure.
    if (renamed && fsync(batch.directory_fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP)
        batch.directory_failure = reason(("fsync directory " + directory_name).c_str(), errno);
#else
    (void)renamed;
#endif
}

void clear_batch(output_batch &batch)
{
    for (batch_output &o : batch.outputs)
        if (o.slot != 0)
            fail_output(o, "cleared");
#ifndef _WIN32
    if (batch.directory_fd >= 0)
        (void)close(batch.directory_fd);
#endif
    batch = output_batch();
}

} // namespace cli

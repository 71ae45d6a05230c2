// Outputs written under a temporary name and renamed into place, one at a time
// or in batches, and removed on a report or a signal until then.
#include "cli/staging.h"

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

// The staged outputs: stage_output's one, and the temporaries of a batch. The
// cleanup (a signal handler on POSIX, a console handler on Windows) reads
// only staged_paths, and on Windows staged_wides, whose entries change only
// while it is held off (see hold_cleanup).
namespace {

// Slot 0 is stage_output's; the others a batch's.
constexpr std::size_t staged_slots = 1 + max_batch_outputs;

std::FILE *staged = nullptr;
std::string staged_target;
std::atomic<char *> staged_paths[staged_slots];
bool cleanup_installed = false;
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

#ifdef _WIN32
// The console handler runs on a thread of its own while the main thread goes
// on, so the lock, not an order of steps, keeps the names whole and alive
// while the handler deletes the files; the handler then ends the process
// without releasing it.
SRWLOCK staged_lock = SRWLOCK_INIT;
wchar_t *staged_wides[staged_slots];

void hold_cleanup()
{
    AcquireSRWLockExclusive(&staged_lock);
}

void release_cleanup()
{
    ReleaseSRWLockExclusive(&staged_lock);
}

// With the cleanup held: path (malloc'ed) is now the file staged in slot.
// False, with nothing registered, when its wide copy cannot be made.
bool register_staged(std::size_t slot, char *path)
{
    const std::wstring wide = widen(path);
    auto *copy = static_cast<wchar_t *>(std::malloc((wide.size() + 1) * sizeof(wchar_t)));
    if (copy == nullptr)
        return false;
    std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    staged_wides[slot] = copy;
    staged_paths[slot].store(path);
    return true;
}

// With the cleanup held: nothing is staged in slot any more; the names are
// freed.
void unregister_staged(std::size_t slot)
{
    std::free(staged_paths[slot].exchange(nullptr));
    std::free(staged_wides[slot]);
    staged_wides[slot] = nullptr;
}

void remove_staged(std::size_t slot)
{
    hold_cleanup();
    if (staged_paths[slot].load() != nullptr) {
        // Closed first: Windows deletes an open file only once it is closed.
        if (slot == 0 && staged != nullptr) {
            (void)std::fclose(staged);
            staged = nullptr;
        }
        (void)DeleteFileW(staged_wides[slot]);
        unregister_staged(slot);
    }
    release_cleanup();
}

BOOL WINAPI on_console_event(DWORD)
{
    hold_cleanup();
    bool any = false;
    for (std::size_t slot = 0; slot < staged_slots; ++slot)
        any = any || staged_wides[slot] != nullptr;
    if (!any) {
        // Nothing to remove: the default handling ends the process.
        release_cleanup();
        return FALSE;
    }
    // Shared for deletion, a file goes once its last handle closes, which
    // ending the process does. TerminateProcess, not ExitProcess: this
    // thread holds the lock, and the main thread may hold the runtime's, so
    // nothing may run after it.
    for (std::size_t slot = 0; slot < staged_slots; ++slot)
        if (staged_wides[slot] != nullptr)
            (void)DeleteFileW(staged_wides[slot]);
    (void)TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

void remove_staged_files()
{
    for (std::size_t slot = 0; slot < staged_slots; ++slot)
        remove_staged(slot);
}

void install_cleanup()
{
    std::atexit(remove_staged_files);
    // Ctrl-C that the caller disabled stays disabled: a process that ignores
    // it is not sent the event at all.
    (void)SetConsoleCtrlHandler(on_console_event, TRUE);
}

// errno for what MoveFileExW says, so that the report tells why.
int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DISK_FULL:
        return ENOSPC;
    default:
        return EIO;
    }
}
#else
// Every signal that ends a process by default and can be caught.
constexpr int cleanup_signals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGPIPE, SIGALRM,
                                   SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU};

sigset_t unblocked_signals;

// The handler runs on this thread, so blocking the signals holds it off.
void hold_cleanup()
{
    sigset_t set;
    (void)sigemptyset(&set);
    for (const int signal : cleanup_signals)
        (void)sigaddset(&set, signal);
    (void)sigprocmask(SIG_BLOCK, &set, &unblocked_signals);
}

void release_cleanup()
{
    (void)sigprocmask(SIG_SETMASK, &unblocked_signals, nullptr);
}

bool register_staged(std::size_t slot, char *path)
{
    staged_paths[slot].store(path);
    return true;
}

void unregister_staged(std::size_t slot)
{
    std::free(staged_paths[slot].exchange(nullptr));
}

void remove_staged(std::size_t slot)
{
    char *path = staged_paths[slot].load();
    if (path == nullptr)
        return;
    // Gone before the name is let go: a signal in between finds it still
    // registered and removes it again, which does no harm. Gone before it is
    // closed too: closing flushes the buffer, which is no use now.
    (void)unlink(path);
    staged_paths[slot].store(nullptr);
    if (slot == 0 && staged != nullptr) {
        (void)std::fclose(staged);
        staged = nullptr;
    }
    std::free(path);
}

void remove_staged_files()
{
    for (std::size_t slot = 0; slot < staged_slots; ++slot)
        remove_staged(slot);
}

extern "C" void on_signal(int signal)
{
    // Only async-signal-safe calls here.
    erase_progress_from_signal();
    for (std::size_t slot = 0; slot < staged_slots; ++slot) {
        char *path = staged_paths[slot].load();
        if (path != nullptr)
            (void)unlink(path);
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    (void)sigaction(signal, &action, nullptr);
    (void)raise(signal);
}

void install_cleanup()
{
    std::atexit(remove_staged_files);
    for (const int signal : cleanup_signals)
        catch_unless_ignored(signal, on_signal);
}
#endif

} // namespace

// The directory part of path, with its separator, or "" for the current one.
std::string directory_of(const std::string &path)
{
#ifdef _WIN32
    const std::size_t cut = path.find_last_of("/\\:");
#else
    const std::size_t cut = path.rfind('/');
#endif
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

namespace {

std::string random_part()
{
    // The system's randomness seeds a generator once: drawn for each name,
    // it took half the time of a batch of small carves (RDSEED in a virtual
    // machine). A name that is taken is drawn again, so it need only differ.
    // Seeded again in a process forked from this one, which would draw the
    // same names.
    static std::uint64_t state = 0;
    static bool seeded = false;
    if (!seeded) {
        std::random_device source;
        state = static_cast<std::uint64_t>(source()) << 32 ^ source();
        seeded = true;
#ifndef _WIN32
        static bool forks_watched = false;
        if (!forks_watched)
            (void)pthread_atfork(nullptr, nullptr, [] { seeded = false; });
        forks_watched = true;
#endif
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 3; ++i) {
        // splitmix64
        std::uint64_t x = state += 0x9E3779B97F4A7C15u;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
        const auto value = static_cast<std::uint32_t>(x ^ (x >> 31));
        for (int shift = 0; shift < 32; shift += 4)
            out += digits[(value >> shift) & 0xF];
    }
    return out;
}

// A malloc'ed copy, which the signal handler can read without locks.
char *copy_text(const std::string &text)
{
    auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The temporary file's name: short whatever the target's, so that it stays
// within the file system's limit for a name.
std::string temporary_name(const std::string &target)
{
    return directory_of(target) + ".yarnel-" + random_part() + ".tmp";
}

} // namespace

// Where a name finally leads: the file that a symbolic link points at, which
// is what gets replaced, not the link.
std::string final_name(const std::string &path)
{
#ifdef _WIN32
    return path;
#else
    std::string name = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status;
        if (lstat(name.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            break;
        std::vector<char> text(PATH_MAX);
        const ssize_t n = readlink(name.c_str(), text.data(), text.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= text.size())
            break;
        const std::string to(text.data(), static_cast<std::size_t>(n));
        name = to[0] == '/' ? to : directory_of(name) + to;
    }
    return name;
#endif
}

namespace {

// The permission bits of the file a new output replaces, but never
// set-user-ID, set-group-ID or sticky: the new file's owner may be another.
unsigned mode_replacing(const char *target, const file_facts &old)
{
    unsigned mode = 0666;
#ifndef _WIN32
    struct stat status;
    if (old.exists && stat(target, &status) == 0)
        mode = status.st_mode & 0777;
#else
    (void)target;
    (void)old;
#endif
    return mode;
}

void install_cleanup_once()
{
    if (!cleanup_installed) {
        install_cleanup();
        cleanup_installed = true;
    }
}

} // namespace

void catch_ending_signals()
{
    install_cleanup_once();
}

int create_new(const char *path, unsigned mode)
{
#ifdef _WIN32
    (void)mode;
    // Shared for deletion: the console handler removes it while it is open.
    const HANDLE handle = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        errno = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? EEXIST : errno_of(error);
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0)
        CloseHandle(handle);
    return fd;
#else
    // O_EXCL: never an existing file, nor a symbolic link placed there.
    return open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
#endif
}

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
        std::FILE *f = open_file(given, "wb");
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

void discard_output()
{
    remove_staged(0);
}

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

void set_output_report_status(int status)
{
    output_report_status = status;
}

bool can_create_in(const char *directory)
{
#ifdef _WIN32
    // The runtime's access() looks only at the read-only attribute, which
    // folders do not have: create a file and take it away again.
    const std::string probe = directory_prefix(directory) + ".yarnel-" + random_part() + ".tmp";
    const int fd = create_new(probe.c_str(), 0600);
    if (fd < 0)
        return false;
    (void)_close(fd);
    (void)DeleteFileW(widen(probe.c_str()).c_str());
    return true;
#else
    return access(directory, W_OK | X_OK) == 0;
#endif
}

} // namespace cli

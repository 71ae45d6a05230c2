// The table of staged outputs and the cleanup that removes them on the
// signals that end a process, and how temporary files are named and made.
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

// The staged outputs: stage_output's one, and the temporaries of a batch. The
// cleanup (a signal handler on POSIX, a console handler on Windows) reads
// only staged_paths, and on Windows staged_wides, whose entries change only
// while it is held off (see hold_cleanup).

std::FILE *staged = nullptr;
std::atomic<char *> staged_paths[staged_slots];

namespace {

bool cleanup_installed = false;

} // namespace

#ifdef _WIN32
// The console handler runs on a thread of its own while the main thread goes
// on, so the lock, not an order of steps, keeps the names whole and alive
// while the handler deletes the files; the handler then ends the process
// without releasing it.
static SRWLOCK staged_lock = SRWLOCK_INIT;
static wchar_t *staged_wides[staged_slots];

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

// On a console interrupt, on the handler's thread.
static bool remove_on_interrupt()
{
    hold_cleanup();
    bool any = false;
    for (std::size_t slot = 0; slot < staged_slots; ++slot)
        any = any || staged_wides[slot] != nullptr;
    if (!any) {
        // Nothing to remove: the default handling ends the process.
        release_cleanup();
        return false;
    }
    // Shared for deletion, a file goes once its last handle closes, which
    // ending the process does. TerminateProcess, not ExitProcess: this
    // thread holds the lock, and the main thread may hold the runtime's, so
    // nothing may run after it.
    for (std::size_t slot = 0; slot < staged_slots; ++slot)
        if (staged_wides[slot] != nullptr)
            (void)DeleteFileW(staged_wides[slot]);
    (void)TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return true;
}

static void remove_staged_files()
{
    for (std::size_t slot = 0; slot < staged_slots; ++slot)
        remove_staged(slot);
}

static void install_cleanup()
{
    std::atexit(remove_staged_files);
    on_ending_signals(remove_on_interrupt);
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
// The handler runs on this thread, so blocking the signals holds it off.
void hold_cleanup()
{
    hold_ending_signals();
}

void release_cleanup()
{
    release_ending_signals();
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

static void remove_staged_files()
{
    for (std::size_t slot = 0; slot < staged_slots; ++slot)
        remove_staged(slot);
}

// Inside the handler of an ending signal: only async-signal-safe calls.
static bool remove_from_signal()
{
    erase_progress_from_signal();
    for (std::size_t slot = 0; slot < staged_slots; ++slot) {
        char *path = staged_paths[slot].load();
        if (path != nullptr)
            (void)unlink(path);
    }
    return true;
}

static void install_cleanup()
{
    std::atexit(remove_staged_files);
    on_ending_signals(remove_from_signal);
}
#endif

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

static std::string random_part()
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

namespace {

// The carves' temporaries in slots 1 and on, as the library makes and lets
// go of them.
class staged_carves final : public yarnel::temporary_watch {
public:
    bool making(std::size_t slot, const std::string &path) override
    {
        install_cleanup_once();
        char *copy = copy_text(path);
        if (copy == nullptr)
            return false;
#ifdef _WIN32
        hold_cleanup();
        const bool registered = register_staged(1 + slot, copy);
        release_cleanup();
#else
        const bool registered = register_staged(1 + slot, copy);
#endif
        if (!registered)
            std::free(copy);
        return registered;
    }

    void settled(std::size_t slot) override
    {
#ifdef _WIN32
        // The console handler runs on a thread of its own: the lock keeps
        // the name alive while it deletes.
        hold_cleanup();
        unregister_staged(1 + slot);
        release_cleanup();
#else
        // The handler runs on this thread: it finds the name or none.
        unregister_staged(1 + slot);
#endif
    }

#ifndef _WIN32
    // Signals held off, once for a commit's renames. (On Windows each
    // settled() takes the lock, which does not nest.)
    void hold() override { hold_cleanup(); }
    void release() override { release_cleanup(); }
#endif
};

} // namespace

yarnel::temporary_watch &carve_cleanup()
{
    static staged_carves watch;
    return watch;
}

} // namespace cli

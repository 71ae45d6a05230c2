// What the programs share: UTF-8 names on Windows, file identity, staged
// outputs, JSON text and the companions' option conventions.
#include "tool.h"

#include <yarnel/util.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace tool {

#ifdef _WIN32

namespace {

std::wstring widen(const char *text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (length <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    (void)MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}

std::string narrow(const wchar_t *text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return std::string();
    std::string out(static_cast<std::size_t>(length), '\0');
    (void)WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(length - 1));
    return out;
}

UINT console_code_page = 0;

void restore_console()
{
    (void)SetConsoleOutputCP(console_code_page);
}

file_facts facts_of_handle(HANDLE handle)
{
    file_facts f;
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE)
        return f;
    f.exists = true;
    // Devices such as NUL or CON, and pipes, have no file information.
    if (!GetFileInformationByHandle(handle, &info))
        return f;
    f.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && GetFileType(handle) == FILE_TYPE_DISK;
    f.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    f.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    f.volume = info.dwVolumeSerialNumber;
    f.index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return f;
}

} // namespace

void start(int &argc, char **&argv)
{
    console_code_page = GetConsoleOutputCP();
    if (console_code_page != 0 && console_code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        std::atexit(restore_console);
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return;
    static std::vector<std::string> texts;
    static std::vector<char *> pointers;
    texts.clear();
    for (int i = 0; i < count; ++i)
        texts.push_back(narrow(wide[i]));
    LocalFree(wide);
    pointers.clear();
    for (std::string &text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    argc = count;
    argv = pointers.data();
}

std::FILE *open_file(const char *path, const char *mode)
{
    return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

file_facts facts_of(const char *path)
{
    const HANDLE handle = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return file_facts();
    const file_facts f = facts_of_handle(handle);
    CloseHandle(handle);
    return f;
}

file_facts facts_of(std::FILE *stream)
{
    return facts_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
}

#else

namespace {

file_facts facts_of_status(const struct stat &status)
{
    file_facts f;
    f.exists = true;
    f.regular = S_ISREG(status.st_mode);
    f.directory = S_ISDIR(status.st_mode);
    f.size = static_cast<std::uint64_t>(status.st_size);
    f.volume = static_cast<std::uint64_t>(status.st_dev);
    f.index = static_cast<std::uint64_t>(status.st_ino);
    return f;
}

} // namespace

void start(int &, char **&)
{
    // Past a file-size limit a write then fails, and is reported, instead of
    // the process dying without a word.
    (void)std::signal(SIGXFSZ, SIG_IGN);
}

std::FILE *open_file(const char *path, const char *mode)
{
    return std::fopen(path, mode);
}

file_facts facts_of(const char *path)
{
    struct stat status;
    if (stat(path, &status) != 0)
        return file_facts();
    return facts_of_status(status);
}

file_facts facts_of(std::FILE *stream)
{
    struct stat status;
    if (fstat(fileno(stream), &status) != 0)
        return file_facts();
    return facts_of_status(status);
}

#endif

file_facts facts_of(const yarnel::input &in)
{
    file_facts f;
    if (!in.is_open())
        return f;
    f.exists = true;
    f.regular = in.kind() == yarnel::input_kind::regular;
    f.directory = in.kind() == yarnel::input_kind::directory;
    f.size = in.size();
    f.volume = in.volume();
    f.index = in.index();
    return f;
}

bool same_file(const file_facts &a, const file_facts &b)
{
    return a.exists && b.exists && a.volume == b.volume && a.index == b.index;
}

// The staged output. The cleanup (a signal handler on POSIX, a console
// handler on Windows) reads only staged_path, and on Windows staged_wide,
// which change only while it is held off (see hold_cleanup).
namespace {

std::FILE *staged = nullptr;
std::string staged_target;
std::atomic<char *> staged_path{nullptr};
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
// on, so the lock, not an order of steps, keeps the name whole and alive
// while the handler deletes the file; the handler then ends the process
// without releasing it.
SRWLOCK staged_lock = SRWLOCK_INIT;
wchar_t *staged_wide = nullptr;

void hold_cleanup()
{
    AcquireSRWLockExclusive(&staged_lock);
}

void release_cleanup()
{
    ReleaseSRWLockExclusive(&staged_lock);
}

// With the cleanup held: path (malloc'ed) is now the staged file. False,
// with nothing registered, when its wide copy cannot be made.
bool register_staged(char *path)
{
    const std::wstring wide = widen(path);
    auto *copy = static_cast<wchar_t *>(std::malloc((wide.size() + 1) * sizeof(wchar_t)));
    if (copy == nullptr)
        return false;
    std::memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    staged_wide = copy;
    staged_path.store(path);
    return true;
}

// With the cleanup held: nothing is staged any more; the names are freed.
void unregister_staged()
{
    std::free(staged_path.exchange(nullptr));
    std::free(staged_wide);
    staged_wide = nullptr;
}

void remove_staged_file()
{
    hold_cleanup();
    if (staged_path.load() != nullptr) {
        // Closed first: Windows deletes an open file only once it is closed.
        if (staged != nullptr)
            (void)std::fclose(staged);
        staged = nullptr;
        (void)DeleteFileW(staged_wide);
        unregister_staged();
    }
    release_cleanup();
}

BOOL WINAPI on_console_event(DWORD)
{
    hold_cleanup();
    if (staged_wide == nullptr) {
        // Nothing to remove: the default handling ends the process.
        release_cleanup();
        return FALSE;
    }
    // Shared for deletion, the file goes once its last handle closes, which
    // ending the process does. TerminateProcess, not ExitProcess: this
    // thread holds the lock, and the main thread may hold the runtime's, so
    // nothing may run after it.
    (void)DeleteFileW(staged_wide);
    (void)TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

void install_cleanup()
{
    std::atexit(remove_staged_file);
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

bool register_staged(char *path)
{
    staged_path.store(path);
    return true;
}

void unregister_staged()
{
    std::free(staged_path.exchange(nullptr));
}

void remove_staged_file()
{
    char *path = staged_path.load();
    if (path == nullptr)
        return;
    // Gone before the name is let go: a signal in between finds it still
    // registered and removes it again, which does no harm. Gone before it is
    // closed too: closing flushes the buffer, which is no use now.
    (void)unlink(path);
    staged_path.store(nullptr);
    if (staged != nullptr)
        (void)std::fclose(staged);
    staged = nullptr;
    std::free(path);
}

extern "C" void on_signal(int signal)
{
    // Only async-signal-safe calls here.
    char *path = staged_path.load();
    if (path != nullptr)
        (void)unlink(path);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    (void)sigaction(signal, &action, nullptr);
    (void)raise(signal);
}

void install_cleanup()
{
    std::atexit(remove_staged_file);
    for (const int signal : cleanup_signals) {
        struct sigaction action {};
        action.sa_handler = on_signal;
        (void)sigemptyset(&action.sa_mask);
        struct sigaction old {};
        (void)sigaction(signal, nullptr, &old);
        // A signal the caller ignores, as nohup does SIGHUP, stays ignored.
        if (old.sa_handler != SIG_IGN)
            (void)sigaction(signal, &action, nullptr);
    }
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

std::string random_part()
{
    static std::random_device source;
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 3; ++i) {
        const unsigned value = source();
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

} // namespace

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
    if (staged_path.load() != nullptr)
        output_check(YARNEL_HERE, std::string("cannot stage ") + given + " while another output is staged");
    const file_facts old = facts_of(given);
    if (old.exists && !old.regular)
        output_check(YARNEL_HERE, std::string("output ") + given + " exists and is not a regular file");
    staged_target = final_name(given);
    const char *target = staged_target.c_str();
#ifndef _WIN32
    // A name too long fails now rather than at the rename, after all the work.
    const std::string directory = directory_of(staged_target);
    const long name_max = pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
    if (staged_target.size() >= PATH_MAX ||
        (name_max > 0 && staged_target.size() - directory.size() > static_cast<std::size_t>(name_max))) {
        errno = ENAMETOOLONG;
        output_call(YARNEL_HERE, std::string("output ") + given);
    }
#endif
    // The permission bits of the file it replaces, but never set-user-ID,
    // set-group-ID or sticky: the new file's owner may be another.
    unsigned mode = 0666;
#ifndef _WIN32
    struct stat status;
    if (old.exists && stat(target, &status) == 0)
        mode = status.st_mode & 0777;
#endif
    if (!cleanup_installed) {
        install_cleanup();
        cleanup_installed = true;
    }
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
        if (path != nullptr && !register_staged(path)) {
            std::free(path);
            path = nullptr;
        }
        release_cleanup();
        errno = error;
        if (fd < 0)
            output_call(YARNEL_HERE, what);
        if (path == nullptr) {
#ifdef _WIN32
            (void)_close(fd);
            (void)DeleteFileW(widen(name.c_str()).c_str());
#else
            (void)close(fd);
            (void)unlink(name.c_str());
#endif
            output_call(YARNEL_HERE, "malloc");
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
            output_call(YARNEL_HERE, "fdopen");
        return staged;
    }
}

namespace {

// Nothing staged any more: the file was renamed, or is no longer ours to
// remove.
void forget_staged()
{
    hold_cleanup();
    unregister_staged();
    release_cleanup();
}

} // namespace

void commit_output()
{
    std::FILE *file = staged;
    if (std::fflush(file) != 0)
        output_call(YARNEL_HERE, "fflush " + staged_target);
    // On the disk before the rename, so a crash leaves the old file or the new.
#ifdef _WIN32
    if (_commit(_fileno(file)) != 0)
        output_call(YARNEL_HERE, "fsync " + staged_target);
#else
    if (fsync(fileno(file)) != 0)
        output_call(YARNEL_HERE, "fsync " + staged_target);
#endif
    char *path = staged_path.load();
#ifndef _WIN32
    // Looked at just before the rename: a temporary file removed or replaced
    // meanwhile (by a cleaner of temporary files, say) is not renamed into
    // place, and what is there now is not ours to remove. A swap between
    // this look and the rename is not caught: rename takes a name, not a
    // file, and only someone who may change the directory can make one.
    struct stat written, named;
    if (fstat(fileno(file), &written) != 0)
        output_call(YARNEL_HERE, "fstat " + std::string(path));
    const bool present = lstat(path, &named) == 0;
    if (!present || written.st_dev != named.st_dev || written.st_ino != named.st_ino) {
        const int error = present ? 0 : errno;
        staged = nullptr;
        (void)std::fclose(file);
        forget_staged();
        errno = error;
        if (error != 0)
            output_call(YARNEL_HERE, "temporary file for " + staged_target + " before the rename");
        output_check(YARNEL_HERE, "the temporary file for " + staged_target + " was replaced before the rename");
    }
    // Opened before the rename, so that a directory that cannot be flushed
    // leaves the old output in place: the rename reaches the disk only with
    // its directory.
    const std::string directory = directory_of(staged_target);
    const std::string directory_name = directory.empty() ? "." : directory;
    const int directory_fd = open(directory_name.c_str(), O_RDONLY | O_CLOEXEC);
    if (directory_fd < 0)
        output_call(YARNEL_HERE, "open directory " + directory_name);
#endif
    staged = nullptr;
    if (std::fclose(file) != 0)
        output_call(YARNEL_HERE, "fclose " + staged_target);
#ifdef _WIN32
    if (!MoveFileExW(widen(path).c_str(), widen(staged_target.c_str()).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        errno = errno_of(GetLastError());
        output_call(YARNEL_HERE, "rename to " + staged_target);
    }
    forget_staged();
#else
    if (std::rename(path, staged_target.c_str()) != 0)
        output_call(YARNEL_HERE, "rename to " + staged_target);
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
        output_call(YARNEL_HERE, "fsync directory " + directory_name + " after the rename to " + staged_target);
    }
    (void)close(directory_fd);
#endif
}

void discard_output()
{
    remove_staged_file();
}

void set_output_report_status(int status)
{
    output_report_status = status;
}

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c < 0x20) {
            char escape[8];
            (void)std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The length of a well-formed UTF-8 sequence starting here, or 0:
        // no overlong forms, no surrogates, nothing past U+10FFFF.
        std::size_t length = 0;
        if (c >= 0xC2 && c <= 0xDF)
            length = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            length = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            length = 4;
        bool good = length != 0 && i + length <= n;
        for (std::size_t k = 1; good && k < length; ++k)
            good = (p[i + k] & 0xC0) == 0x80;
        if (good && length >= 3) {
            const unsigned second = p[i + 1];
            if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
                (c == 0xF4 && second > 0x8F))
                good = false;
        }
        if (good) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out + "\"";
}

void json_member(std::string &out, const char *name, const std::string &value)
{
    if (out.back() != '{')
        out += ',';
    out += '"';
    out += name;
    out += "\":";
    out += value;
}

void print_help(const program &p)
{
    std::printf("%s\n%s", p.usage, p.help);
    std::exit(finish_output(p, 0));
}

void print_version(const program &p)
{
    std::printf("%s %s\n", p.name, YARNEL_VERSION);
    std::exit(finish_output(p, 0));
}

int finish_output(const program &p, int status)
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return status;
    std::fprintf(stderr, "%s: standard output: %s\n", p.name, std::strerror(errno));
    return 2;
}

void usage_error(const program &p, const std::string &problem)
{
    std::fprintf(stderr, "%s: %s\n%s\n", p.name, problem.c_str(), p.usage);
    std::exit(2);
}

namespace {

// The arguments that next_option hides from getopt_long behind the text
// after their '-', which is no option; shown again once options end.
std::vector<char *> number_operands;
bool operands_hidden = false;

void show_number_operands(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        for (char *original : number_operands)
            if (argv[i] == original + 1)
                argv[i] = original;
    operands_hidden = false;
}

} // namespace

int next_option(int argc, char **argv, const char *shortopts, const ::option *longopts)
{
    if (!operands_hidden && optind <= 1) {
        number_operands.clear();
        for (int i = 1; i < argc; ++i)
            if (argv[i][0] == '-' && argv[i][1] >= '0' && argv[i][1] <= '9') {
                number_operands.push_back(argv[i]);
                ++argv[i];
            }
        operands_hidden = true;
    }
    const int c = getopt_long(argc, argv, shortopts, longopts, nullptr);
    for (char *original : number_operands)
        if (optarg == original + 1)
            optarg = original;
    // At the end, and before an option error is told from argv.
    if (c == -1 || c == '?' || c == ':')
        show_number_operands(argc, argv);
    return c;
}

void infile_operands(const program &p, int argc, char **argv, const char *&path, const char *&offset_text)
{
    const int operands = argc - optind;
    if (operands != 1 && operands != 2)
        usage_error(p, operands == 0 ? "no infile" : "too many arguments");
    path = argv[optind];
    offset_text = operands == 2 ? argv[optind + 1] : nullptr;
}

void option_error(const program &p, int c, const ::option *options, char **argv)
{
    // A long option is named whole in the argument; a short one, which may
    // sit in a group, only by optopt.
    const char *given = argv[optind - 1];
    if (std::strncmp(given, "--", 2) == 0) {
        const std::string name(given + 2, std::strcspn(given + 2, "="));
        for (const ::option *o = options; o->name != nullptr; ++o)
            if (name == o->name && (optopt == o->val || optopt == 0)) {
                if (o->has_arg == no_argument)
                    usage_error(p, "option --" + name + " takes no value");
                usage_error(p, "option --" + name + " needs a value");
            }
        if (optopt == 0)
            usage_error(p, "unknown option --" + name);
    }
    if (optopt != 0) {
        // In a group getopt has not moved past it yet, unless it was the
        // group's last letter.
        const char *group = argv[optind] != nullptr && argv[optind][0] == '-' &&
                                    std::strchr(argv[optind] + 1, optopt) != nullptr
                                ? argv[optind]
                                : given;
        std::string problem = std::string("unknown option -") + static_cast<char>(optopt);
        if (std::strlen(group) > 2)
            problem += std::string(" in ") + group;
        usage_error(p, problem);
    }
    usage_error(p, std::string("unknown option ") + given + (c == ':' ? " (needs a value)" : ""));
}

std::int64_t parse_offset(const program &p, const char *text)
{
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 0);
    if (errno != 0)
        usage_error(p, std::string("offset ") + text + ": strtoll: " + std::strerror(errno));
    if (*end != '\0')
        usage_error(p, std::string("offset ") + text + ": bad number format");
    return static_cast<std::int64_t>(value);
}

std::string stream_file_name(const char *path, unsigned index)
{
    char suffix[sizeof "_000"];
    (void)std::snprintf(suffix, sizeof suffix, "_%03u", index);
    return std::string(path) + suffix;
}

std::string stream_file_refusal(const char *path, unsigned index, const file_facts &name, const file_facts &input,
                                const file_facts *earlier)
{
    if (same_file(name, input))
        return "stream file " + stream_file_name(path, index) + " is the input";
    for (unsigned j = 0; name.regular && j < index; ++j)
        if (same_file(name, earlier[j]))
            return "stream file " + stream_file_name(path, index) + " is stream file " + stream_file_name(path, j);
    return "";
}

std::string stream_names_refusal(const char *path, unsigned count, const file_facts &input)
{
    std::vector<file_facts> names;
    for (unsigned i = 0; i < count; ++i) {
        names.push_back(facts_of(stream_file_name(path, i).c_str()));
        std::string refusal = stream_file_refusal(path, i, names[i], input, names.data());
        if (!refusal.empty())
            return refusal;
    }
    return "";
}

void fatal_check(yarnel::location where, const std::string &message)
{
    yarnel::fatal_check(where, message.c_str());
}

void report_check(yarnel::location where, const std::string &message)
{
    (void)std::fflush(stdout);
    std::fprintf(stderr, "%s:%d:%s: %s\n", where.file, where.line, where.function, message.c_str());
}

void report_call(yarnel::location where, const std::string &what, int error)
{
    (void)std::fflush(stdout);
    std::fprintf(stderr, "%s:%d:%s:%s: %s\n", where.file, where.line, where.function, what.c_str(),
                 std::strerror(error));
}

void report_stream(yarnel::location where, const std::string &what, std::FILE *stream, int error)
{
    if (std::feof(stream))
        report_check(where, what + ": unexpected EOF");
    else
        report_call(where, what, error);
}

bool seek_64(std::FILE *stream, std::uint64_t position)
{
    if (position > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return false;
    }
#ifdef _WIN32
    return _fseeki64(stream, static_cast<__int64>(position), SEEK_SET) == 0;
#else
    return fseeko(stream, static_cast<off_t>(position), SEEK_SET) == 0;
#endif
}

std::string number_or_null(bool present, std::uint64_t value)
{
    return present ? std::to_string(value) : std::string("null");
}

bool is_symbolic_link(const char *path)
{
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    struct stat status;
    return lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
#endif
}

bool is_block_device(const char *path)
{
#ifdef _WIN32
    (void)path;
    return false;
#else
    struct stat status;
    return stat(path, &status) == 0 && S_ISBLK(status.st_mode);
#endif
}

std::string directory_prefix(const char *directory)
{
    std::string prefix = directory;
    if (prefix.empty())
        return prefix;
    const char last = prefix.back();
#ifdef _WIN32
    // "Z:/" would be the drive's root.
    const bool drive = prefix.size() == 2 && last == ':';
    if (last != '/' && last != '\\' && !drive)
#else
    if (last != '/')
#endif
        prefix += '/';
    return prefix;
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

} // namespace tool

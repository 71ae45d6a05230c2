// What the programs share: UTF-8 names on Windows, file identity, staged
// outputs, JSON text and the companions' option conventions.
#include "tool.h"

#include <yarnel/util.h>

#include <cerrno>
#include <csignal>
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
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return f;
    f.exists = true;
    f.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && GetFileType(handle) == FILE_TYPE_DISK;
    f.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    f.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    f.volume = info.dwVolumeSerialNumber;
    f.index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return f;
}

} // namespace

void utf8_command_line(int &argc, char **&argv)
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

void utf8_command_line(int &, char **&) {}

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

bool same_file(const file_facts &a, const file_facts &b)
{
    return a.exists && b.exists && a.volume == b.volume && a.index == b.index;
}

// The staged output. The signal handler reads only staged_path, which is set
// while those signals are blocked, once the file exists.
namespace {

std::FILE *staged = nullptr;
std::string staged_target;
int output_report_status = 1;
char *volatile staged_path = nullptr;
bool cleanup_installed = false;

void remove_staged_file()
{
    char *path = staged_path;
    if (path == nullptr)
        return;
    staged_path = nullptr;
    // Windows cannot remove a file that is still open.
    if (staged != nullptr)
        (void)std::fclose(staged);
    staged = nullptr;
#ifdef _WIN32
    (void)DeleteFileW(widen(path).c_str());
#else
    (void)unlink(path);
#endif
    std::free(path);
}

#ifdef _WIN32
int staged_fd = -1;

BOOL WINAPI on_console_event(DWORD)
{
    // The process ends after this; a file still open cannot be removed.
    char *path = staged_path;
    if (path != nullptr) {
        if (staged_fd >= 0)
            (void)_close(staged_fd);
        (void)DeleteFileW(widen(path).c_str());
    }
    return FALSE;
}

void install_cleanup()
{
    std::atexit(remove_staged_file);
    (void)SetConsoleCtrlHandler(on_console_event, TRUE);
}
#else
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void on_signal(int signal)
{
    // Only async-signal-safe calls here.
    char *path = staged_path;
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
        // A signal the caller's shell ignores stays ignored.
        if (old.sa_handler != SIG_IGN)
            (void)sigaction(signal, &action, nullptr);
    }
}

sigset_t block_cleanup_signals()
{
    sigset_t set, old;
    (void)sigemptyset(&set);
    for (const int signal : cleanup_signals)
        (void)sigaddset(&set, signal);
    (void)sigprocmask(SIG_BLOCK, &set, &old);
    return old;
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
        for (int shift = 0; shift < 32; shift += 8)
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

// The library's check and call report shapes, ending with the status set
// for outputs.
[[noreturn]] void output_check(yarnel::location where, const std::string &message)
{
    std::fprintf(stderr, "%s:%d:%s: %s\n", where.file, where.line, where.function, message.c_str());
    std::exit(output_report_status);
}

[[noreturn]] void output_call(yarnel::location where, const std::string &what)
{
    const int error = errno;
    std::fprintf(stderr, "%s:%d:%s:%s: %s\n", where.file, where.line, where.function, what.c_str(),
                 std::strerror(error));
    std::exit(output_report_status);
}

} // namespace

void set_output_report_status(int status)
{
    output_report_status = status;
}

std::FILE *stage_output(const char *target)
{
    if (staged_path != nullptr)
        output_check(YARNEL_HERE, std::string("cannot stage ") + target + " while another output is staged");
    const file_facts old = facts_of(target);
    if (old.exists && !old.regular)
        output_check(YARNEL_HERE, std::string("output ") + target + " exists and is not a regular file");
    if (!cleanup_installed) {
        install_cleanup();
        cleanup_installed = true;
    }
    staged_target = target;
#ifdef _WIN32
    (void)old;
    for (int attempt = 0;; ++attempt) {
        const std::string name = temporary_name(target);
        const int fd = _wopen(widen(name.c_str()).c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                              _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 100)
                continue;
            output_call(YARNEL_HERE, "create temporary " + name);
        }
        staged_fd = fd;
        staged_path = copy_text(name);
        if (staged_path == nullptr) {
            (void)_close(fd);
            (void)DeleteFileW(widen(name.c_str()).c_str());
            output_call(YARNEL_HERE, "malloc");
        }
        staged = _fdopen(fd, "wb");
        if (staged == nullptr)
            output_call(YARNEL_HERE, "fdopen");
        return staged;
    }
#else
    // Blocked while the file is made and registered, so that a signal either
    // comes before it exists or finds it registered.
    const sigset_t unblocked = block_cleanup_signals();
    for (int attempt = 0;; ++attempt) {
        const std::string name = temporary_name(target);
        // O_EXCL: never an existing file, nor a symbolic link placed there.
        const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 100)
                continue;
            const int error = errno;
            (void)sigprocmask(SIG_SETMASK, &unblocked, nullptr);
            errno = error;
            output_call(YARNEL_HERE, "create temporary " + name);
        }
        staged_path = copy_text(name);
        (void)sigprocmask(SIG_SETMASK, &unblocked, nullptr);
        if (staged_path == nullptr) {
            (void)close(fd);
            (void)unlink(name.c_str());
            output_call(YARNEL_HERE, "malloc");
        }
        // Keep the permission bits of the file it replaces.
        if (old.exists) {
            struct stat status;
            if (stat(target, &status) == 0)
                (void)fchmod(fd, status.st_mode & 07777);
        }
        staged = fdopen(fd, "wb");
        if (staged == nullptr)
            output_call(YARNEL_HERE, "fdopen");
        return staged;
    }
#endif
}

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
    staged = nullptr;
    if (std::fclose(file) != 0)
        output_call(YARNEL_HERE, "fclose " + staged_target);
#ifdef _WIN32
    staged_fd = -1;
    if (!MoveFileExW(widen(staged_path).c_str(), widen(staged_target.c_str()).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        errno = EACCES;
        output_call(YARNEL_HERE, "rename to " + staged_target);
    }
#else
    if (std::rename(staged_path, staged_target.c_str()) != 0)
        output_call(YARNEL_HERE, "rename to " + staged_target);
    // The rename itself reaches the disk with its directory.
    const std::string directory = directory_of(staged_target);
    const int fd = open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);
        (void)close(fd);
    }
#endif
    char *path = staged_path;
    staged_path = nullptr;
    std::free(path);
}

void discard_output()
{
    remove_staged_file();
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

void print_help(const program &p)
{
    std::printf("%s\n%s", p.usage, p.help);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

void print_version(const program &p)
{
    std::printf("%s %s\n", p.name, YARNEL_VERSION);
    std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

void usage_error(const program &p, const std::string &problem)
{
    std::fprintf(stderr, "%s: %s\n%s\n", p.name, problem.c_str(), p.usage);
    std::exit(2);
}

void fatal_check(yarnel::location where, const std::string &message)
{
    yarnel::fatal_check(where, message.c_str());
}

} // namespace tool

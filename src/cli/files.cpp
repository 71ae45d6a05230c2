// Files by UTF-8 name on every platform, and what a name or an open file is.
#include "cli/files.h"
#include "cli/signals.h"

#include <cstdlib>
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

namespace cli {

#ifdef _WIN32

namespace {

// Passing -1 makes the call count the terminator, so a good length is at least 1 and zero means
// failure, returned as an empty string.
std::wstring widen_text(const char *text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (length <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    (void)MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
    // Drops the counted terminator: "abc" measures 4 and keeps 3, so size() is right for callers
    // that append.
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

// Held at file scope because an atexit handler takes no arguments.
UINT console_code_page = 0;

void restore_console()
{
    (void)SetConsoleOutputCP(console_code_page);
}

// Answers in two steps: an invalid handle leaves exists false, while a valid one without file
// information sets exists and nothing else. The handle stays open; closing it is up to the caller.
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
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. At 5 GiB the
    // high half is 1 and the low half 0x40000000, giving 0x140000000.
    f.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    f.volume = info.dwVolumeSerialNumber;
    f.index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return f;
}

} // namespace

std::wstring widen(const char *text)
{
    return widen_text(text);
}

file_facts facts_of_descriptor(int fd)
{
    return facts_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

void start(int &argc, char **&argv)
{
    console_code_page = GetConsoleOutputCP();
    // The restore is registered only after a real change; a code page of 0 means there is no
    // console to set.
    if (console_code_page != 0 && console_code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        std::atexit(restore_console);
    int count = 0;
    // main's own argv is in the ANSI code page and may have lost characters, so the UTF-16 command
    // line is split again. If that fails, argc and argv stay as they were.
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return;
    // Static because argv points into both vectors after this returns.
    static std::vector<std::string> texts;
    static std::vector<char *> pointers;
    texts.clear();
    for (int i = 0; i < count; ++i)
        texts.push_back(narrow(wide[i]));
    LocalFree(wide);
    pointers.clear();
    // Pointers are taken only once texts is complete: a push_back that reallocates moves the
    // strings, and short ones hold their characters inside themselves.
    for (std::string &text : texts)
        pointers.push_back(text.data());
    // Keeps argv[argc] null, as main's callers may expect.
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
    // Access 0 asks for attributes only, full sharing avoids clashing with other openers, and
    // without backup semantics a directory could not be opened.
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
    // The stream still owns this handle, so it is not closed here.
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

file_facts facts_of_descriptor(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return file_facts{};
    return facts_of_status(status);
}

void start(int &, char **&)
{
    ignore_file_size_signal();
}

std::FILE *open_file(const char *path, const char *mode)
{
    return std::fopen(path, mode);
}

// stat follows links, so a link to a file yields that file's volume and index, and a dangling link
// counts as not existing.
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

// Both must exist, as the identity fields of a missing file were never filled in.
bool same_file(const file_facts &a, const file_facts &b)
{
    return a.exists && b.exists && a.volume == b.volume && a.index == b.index;
}

bool is_symbolic_link(const char *path)
{
#ifdef _WIN32
    // Other reparse points, such as junctions, count as links here too.
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
    struct stat status;
    return lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
#endif
}

// For a link the facts differ by platform: Windows describes the target, elsewhere the link
// itself, which is neither regular nor a directory.
file_facts facts_of_name(const char *path, bool &link)
{
#ifdef _WIN32
    link = is_symbolic_link(path);
    return facts_of(path);
#else
    struct stat status;
    link = false;
    // One lstat answers both questions, so link and facts describe the same moment.
    if (lstat(path, &status) != 0)
        return file_facts();
    link = S_ISLNK(status.st_mode);
    return facts_of_status(status);
#endif
}

bool is_block_device(const char *path)
{
#ifdef _WIN32
    (void)path;
    return false;
#else
    struct stat status;
    // Follows links, so a link to a block device counts as one.
    return stat(path, &status) == 0 && S_ISBLK(status.st_mode);
#endif
}

// Gives a prefix a file name can be appended to: "out" becomes "out/", "out/" stays, and an empty
// one stays empty, meaning the current directory.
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

} // namespace cli

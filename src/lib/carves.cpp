// Carves written under a temporary name, flushed, renamed into place and the
// folder flushed, one by one or in batches.
#include <yarnel/carves.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/vfs.h>
#endif

namespace yarnel {

namespace {

#ifdef _WIN32
std::wstring widen(const std::string &text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (length <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    (void)MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}
#endif

error failed(error_kind kind, const std::string &what, int code = 0)
{
    error e;
    e.kind = kind;
    e.what = what;
    e.code = code;
    return e;
}

// What a name is, the name itself when it is a symbolic link (on Windows,
// any reparse point).
struct name_facts {
    bool exists = false;
    bool link = false;
    bool regular = false;
    bool directory = false;
    file_identity id;
};

#ifdef _WIN32
name_facts look(const std::string &path, bool follow = false)
{
    name_facts f;
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    f.link = !follow && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const HANDLE handle = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return f;
    f.exists = true;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info)) {
        f.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        f.regular = !f.directory && GetFileType(handle) == FILE_TYPE_DISK;
        f.id.volume = info.dwVolumeSerialNumber;
        f.id.index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    }
    CloseHandle(handle);
    return f;
}
#else
name_facts look(const std::string &path, bool follow = false)
{
    name_facts f;
    struct stat status;
    if ((follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) != 0)
        return f;
    f.exists = true;
    f.link = S_ISLNK(status.st_mode);
    f.regular = S_ISREG(status.st_mode);
    f.directory = S_ISDIR(status.st_mode);
    f.id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    return f;
}
#endif

// directory with a separator after it, ready for a name; a bare drive such
// as "Z:" stays as it is.
std::string directory_prefix(const std::string &directory)
{
    std::string prefix = directory;
    if (prefix.empty())
        return prefix;
    const char last = prefix.back();
#ifdef _WIN32
    const bool drive = prefix.size() == 2 && last == ':';
    if (last != '/' && last != '\\' && !drive)
#else
    if (last != '/')
#endif
        prefix += '/';
    return prefix;
}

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

std::string base_name(const std::string &path)
{
#ifdef _WIN32
    const std::size_t cut = path.find_last_of("/\\:");
#else
    const std::size_t cut = path.rfind('/');
#endif
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The base name as the file system tells names apart: on Windows letters
// A to Z are one with a to z.
std::string name_key(std::string name)
{
#ifdef _WIN32
    for (char &c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
#endif
    return name;
}

// The name with ASCII letters in lower case; false when it holds a byte
// beyond ASCII, which a file system may fold in ways of its own.
bool folded(const std::string &name, std::string &out)
{
    out = name;
    for (char &c : out) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return true;
}

std::string hex(std::uint64_t value)
{
    char text[24];
    (void)std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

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

// The permission bits of the file a carve replaces, but never set-user-ID,
// set-group-ID or sticky: the new file's owner may be another.
unsigned mode_replacing(const std::string &target, bool exists)
{
    unsigned mode = 0666;
#ifndef _WIN32
    struct stat status;
    if (exists && stat(target.c_str(), &status) == 0)
        mode = status.st_mode & 0777;
#else
    (void)target;
    (void)exists;
#endif
    return mode;
}


// The calls a carve makes on its files and folder. (Until the file system
// takes writes: the platform's own.)
class out_file {
public:
    explicit out_file(int fd) : fd_(fd) {}
    ~out_file()
    {
        if (fd_ >= 0)
#ifdef _WIN32
            (void)_close(fd_);
#else
            (void)::close(fd_);
#endif
    }
    out_file(const out_file &) = delete;
    out_file &operator=(const out_file &) = delete;

    long long write(const std::uint8_t *data, std::size_t size, int &code)
    {
#ifdef _WIN32
        const unsigned piece = size < (1u << 30) ? static_cast<unsigned>(size) : 1u << 30;
        const int n = _write(fd_, data, piece);
#else
        const ssize_t n = ::write(fd_, data, size);
#endif
        if (n < 0)
            code = errno;
        return n;
    }
    bool sync(int &code)
    {
#ifdef _WIN32
        const bool done = _commit(fd_) == 0;
#else
        const bool done = fsync(fd_) == 0;
#endif
        if (!done)
            code = errno;
        return done;
    }
    bool close(int &code)
    {
        const int fd = fd_;
        fd_ = -1;
#ifdef _WIN32
        const bool done = _close(fd) == 0;
#else
        const bool done = ::close(fd) == 0;
#endif
        if (!done)
            code = errno;
        return done;
    }
    void set_mode(unsigned bits)
    {
#ifndef _WIN32
        (void)fchmod(fd_, static_cast<mode_t>(bits));
#else
        (void)bits;
#endif
    }

private:
    int fd_;
};

#ifdef _WIN32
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
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    default:
        return EIO;
    }
}
#endif

// Creates path for writing, only if nothing is there, not even a link.
std::unique_ptr<out_file> create_new(const std::string &path, unsigned bits, file_identity &id, int &code)
{
#ifdef _WIN32
    (void)bits;
    // Shared for deletion: a console handler removes it while it is open.
    const HANDLE handle = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        code = errno_of(GetLastError());
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info)) {
        id.volume = info.dwVolumeSerialNumber;
        id.index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        code = errno;
        CloseHandle(handle);
        return nullptr;
    }
    return std::make_unique<out_file>(fd);
#else
    // O_EXCL: never an existing file, nor a symbolic link placed there.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(bits));
    if (fd < 0) {
        code = errno;
        return nullptr;
    }
    auto file = std::make_unique<out_file>(fd);
    struct stat status;
    if (fstat(fd, &status) != 0) {
        code = errno;
        return nullptr;
    }
    id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    return file;
#endif
}

bool remove_file(const std::string &path)
{
#ifdef _WIN32
    return DeleteFileW(widen(path).c_str()) != 0;
#else
    return unlink(path.c_str()) == 0;
#endif
}

bool rename_file(const std::string &from, const std::string &to, int &code)
{
#ifdef _WIN32
    if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    code = errno_of(GetLastError());
    return false;
#else
    if (std::rename(from.c_str(), to.c_str()) == 0)
        return true;
    code = errno;
    return false;
#endif
}

// The folder the carves of a batch go to.
class out_folder {
public:
    out_folder() = default;
    out_folder(const out_folder &) = delete;
    out_folder &operator=(const out_folder &) = delete;
    ~out_folder()
    {
#ifndef _WIN32
        if (fd_ >= 0)
            (void)::close(fd_);
#endif
    }

    bool open(const std::string &name, int &code)
    {
#ifdef _WIN32
        (void)name;
        (void)code;
        return true;
#else
        fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            code = errno;
            return false;
        }
        return true;
#endif
    }
    [[nodiscard]] bool is_open() const
    {
#ifdef _WIN32
        return true;
#else
        return fd_ >= 0;
#endif
    }
    // The longest name it takes; 0 where none is told.
    static long name_limit(const std::string &name)
    {
#ifdef _WIN32
        (void)name;
        return 0;
#else
        return pathconf(name.c_str(), _PC_NAME_MAX);
#endif
    }
    // Whether its files are flushed together at the commit (else each at
    // its end: no file system here flushes many at once on Windows).
    [[nodiscard]] static bool syncs_together()
    {
#ifdef _WIN32
        return false;
#else
        return true;
#endif
    }
    // Every file written on its volume since it was opened, on the disk.
    bool sync_volume()
    {
#ifdef __linux__
        // FUSE answers syncfs without asking its server, which alone puts
        // the files on its disk: there each is flushed on its own. (Before
        // Linux 5.8 syncfs told no write-back errors.)
        constexpr unsigned long fuse_magic = 0x65735546;
        struct statfs where;
        const bool fuse = fstatfs(fd_, &where) == 0 && static_cast<unsigned long>(where.f_type) == fuse_magic;
        return !fuse && syncfs(fd_) == 0;
#else
        return false;
#endif
    }
    // The folder itself: its names on the disk.
    bool sync(int &code)
    {
#ifdef _WIN32
        (void)code;
        return true;
#else
        if (fsync(fd_) == 0)
            return true;
        code = errno;
        return false;
#endif
    }

private:
    int fd_ = -1;
};

// Opens the temporary again to flush it: the same file still, by identity.
// 0 when done, else why not: -1 for a file that is another now.
int sync_again(const std::string &path, const file_identity &id, int &code)
{
#ifdef _WIN32
    (void)path;
    (void)id;
    (void)code;
    return 0;
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat status;
    int result = 0;
    if (fd < 0 || fstat(fd, &status) != 0) {
        code = errno;
        result = 1;
    } else if (static_cast<std::uint64_t>(status.st_dev) != id.volume ||
               static_cast<std::uint64_t>(status.st_ino) != id.index) {
        result = -1;
    } else if (fsync(fd) != 0) {
        code = errno;
        result = 2;
    }
    if (fd >= 0)
        (void)::close(fd);
    return result;
#endif
}

struct carve_entry {
    std::string target;
    std::string temporary;
    error failure;
    bool renamed = false;
    bool watched = false;
    file_identity id;
    file_identity source;
    std::string key;
    std::unique_ptr<out_file> file;
};

} // namespace

struct carves::impl {
    impl(std::string dir, carve_mode m, file_system &system)
        : directory(std::move(dir)), prefix(directory_prefix(directory)), mode(m), fs(system)
    {
        const name_facts d = look(directory.empty() ? "." : directory, true);
        directory_exists = d.exists;
        directory_id = d.id;
    }

    std::string directory;
    std::string prefix;
    carve_mode mode;
    file_system &fs;
    temporary_watch *watch = nullptr;
    bool directory_exists = false;
    file_identity directory_id;

    std::set<file_identity> kept;
    // Base names carved from, each with the file carved from: a second file
    // of that name would carve to the same names.
    std::map<std::string, file_identity> carved_names;
    // Each carve, with the file it was carved from: names that differ may
    // still be one file where the file system folds them.
    std::map<file_identity, file_identity> carved_files;

    std::vector<carve_entry> batch;
    std::uint64_t bytes = 0;
    // The base names the pending carves are of, by name_key, each with its
    // file, and the same with ASCII letters in lower case.
    std::map<std::string, file_identity> pending_names;
    std::set<std::string> pending_folded;
    bool pending_beyond_ascii = false;
    std::set<file_identity> pending_files;
    std::string last_folder;
    bool last_folder_is_directory = false;

    // The batch's folder, opened at its first carve.
    std::unique_ptr<out_folder> opened;
    std::string batch_directory;
    long name_max = 0;
    error directory_failure;
    error read_failure;

    // Bytes read from an input for the carves that lie in them.
    std::unique_ptr<std::uint8_t[]> buffer;
    const input *copied_in = nullptr;
    std::uint64_t copied_from = 0;
    std::size_t copied_length = 0;

    void settle(carve_entry &c, std::size_t slot)
    {
        if (c.watched && watch != nullptr)
            watch->settled(slot);
        c.watched = false;
    }

    // The carve has failed: its file closed and removed.
    void fail(std::size_t slot, const error &why)
    {
        carve_entry &c = batch[slot];
        c.file.reset();
        if (c.watched) {
            (void)remove_file(c.temporary);
            settle(c, slot);
        }
        c.failure = why;
        if (c.failure.path.empty())
            c.failure.path = c.target;
    }

    void stage(std::size_t slot, bool exists);
    void flush_batch();
    void put_in_place(std::size_t first, std::size_t end);
};

void carves::impl::stage(std::size_t slot, bool exists)
{
    carve_entry &c = batch[slot];
    if (batch.size() > max_batch_carves) {
        c.failure = failed(error_kind::create, "stage", EMFILE);
        c.failure.path = c.target;
        return;
    }
    if (!opened) {
        batch_directory = directory_of(c.target);
        const std::string name = batch_directory.empty() ? "." : batch_directory;
        // Opened now, not at the commit: syncfs then reports the write-back
        // errors of every file written since.
        int code = 0;
        opened = std::make_unique<out_folder>();
        name_max = opened->name_limit(name);
        // One by one, each carve is flushed on its own: the folder is wanted
        // only after the rename.
        if (mode == carve_mode::batch && !opened->open(name, code)) {
            opened.reset();
            c.failure = failed(error_kind::open, "open directory " + name, code);
            c.failure.path = name;
            return;
        }
    }
#ifndef _WIN32
    // A name too long fails now rather than at the rename.
    if (c.target.size() >= PATH_MAX ||
        (name_max > 0 && c.target.size() - batch_directory.size() > static_cast<std::size_t>(name_max))) {
        c.failure = failed(error_kind::create, "name", ENAMETOOLONG);
        c.failure.path = c.target;
        return;
    }
#endif
    const unsigned bits = mode_replacing(c.target, exists);
    // The name is told before the file is created, so that a cleanup at any
    // point finds it and removes what is there. (A random name of 96 bits
    // that someone else has created, whose file it would remove, is not to
    // be expected.)
    for (int attempt = 0;; ++attempt) {
        const std::string name = batch_directory + ".yarnel-" + random_part() + ".tmp";
        if (watch != nullptr && !watch->making(slot, name)) {
            c.failure = failed(error_kind::create, "malloc", ENOMEM);
            c.failure.path = c.target;
            return;
        }
        c.watched = true;
        int code = 0;
        c.file = create_new(name, exists ? bits : 0666, c.id, code);
        if (!c.file) {
            settle(c, slot);
            if (code == EEXIST && attempt < 100)
                continue;
            c.failure = failed(error_kind::create, "create temporary file", code);
            c.failure.path = name;
            return;
        }
        c.temporary = name;
        break;
    }
    if (exists)
        c.file->set_mode(bits);
    pending_files.insert(c.id);
}

void carves::impl::flush_batch()
{
    // Every carve on the disk before any name is: one syncfs writes them
    // all, where a flush of each would wait for the disk once a file. A file
    // system that fails it, or one that says nothing of it, has each file
    // flushed on its own, which also tells which of them failed.
    if (opened->sync_volume())
        return;
    for (std::size_t slot = 0; slot < batch.size(); ++slot) {
        carve_entry &c = batch[slot];
        if (c.failure)
            continue;
        int code = 0;
        const int result = sync_again(c.temporary, c.id, code);
        if (result == 1) {
            fail(slot, failed(error_kind::sync, "open temporary file to flush it", code));
        } else if (result < 0) {
            settle(c, slot);
            c.failure = failed(error_kind::rename, "the temporary file was replaced before the rename");
            c.failure.path = c.target;
        } else if (result == 2) {
            fail(slot, failed(error_kind::sync, "fsync", code));
        }
    }
}

// Renames the carves of [first, end) that are whole, then flushes the folder.
void carves::impl::put_in_place(std::size_t first, std::size_t end)
{
    bool renamed = false;
    // Held off once for the renames: each name is let go with its rename.
    if (watch != nullptr)
        watch->hold();
    for (std::size_t slot = first; slot < end; ++slot) {
        carve_entry &c = batch[slot];
        if (c.failure || c.renamed)
            continue;
        int code = 0;
#ifndef _WIN32
        // A temporary file removed or replaced meanwhile is not renamed, and
        // what is there now is not ours to remove.
        struct stat named;
        if (lstat(c.temporary.c_str(), &named) != 0) {
            code = errno;
            settle(c, slot);
            c.failure = failed(error_kind::rename, "temporary file before the rename", code);
            c.failure.path = c.target;
            continue;
        }
        if (static_cast<std::uint64_t>(named.st_dev) != c.id.volume ||
            static_cast<std::uint64_t>(named.st_ino) != c.id.index) {
            settle(c, slot);
            c.failure = failed(error_kind::rename, "the temporary file was replaced before the rename");
            c.failure.path = c.target;
            continue;
        }
#endif
        if (!rename_file(c.temporary, c.target, code)) {
            fail(slot, failed(error_kind::rename, "rename", code));
            continue;
        }
        settle(c, slot);
        c.renamed = true;
        renamed = true;
        carved_names.emplace(c.key, c.source);
        carved_files.emplace(c.id, c.source);
    }
    if (watch != nullptr)
        watch->release();
    if (!renamed)
        return;
    // A file system that cannot flush a folder at all is no failure.
    const std::string name = batch_directory.empty() ? "." : batch_directory;
    int code = 0;
    if (!opened->is_open() && !opened->open(name, code)) {
        directory_failure = failed(error_kind::open, "open directory " + name, code);
        directory_failure.path = name;
    } else if (!opened->sync(code) && code != EINVAL && code != ENOTSUP && code != EOPNOTSUPP) {
        directory_failure = failed(error_kind::sync, "fsync directory " + name, code);
        directory_failure.path = name;
    }
}

carves::carves(std::string directory, carve_mode mode, file_system &fs)
    : impl_(std::make_unique<impl>(std::move(directory), mode, fs))
{
}

carves::~carves()
{
    clear();
}

const std::string &carves::directory() const
{
    return impl_->directory;
}

void carves::watch(temporary_watch *watch)
{
    impl_->watch = watch;
}

void carves::keep(const file_identity &file)
{
    impl_->kept.insert(file);
}

std::string carves::target_of(const char *path, std::uint64_t offset) const
{
    return impl_->prefix + base_name(path) + "@" + hex(offset) + ".bin";
}

carve_start carves::begin(const char *path, const file_identity &source, std::uint64_t offset)
{
    impl &s = *impl_;
    carve_start out;
    out.target = target_of(path, offset);
    const auto refuse = [&](const std::string &why) {
        out.refusal = failed(error_kind::refused, "carve " + out.target + why);
        out.refusal.path = out.target;
        return out;
    };
    // A link is the user's own: the rename would replace it, and its target
    // would be judged in its place.
    const name_facts existing = look(out.target);
    if (existing.link)
        return refuse(" is a symbolic link");
    if (existing.exists && s.kept.count(existing.id) != 0)
        return refuse(" is a scanned file");
    if (existing.exists && !existing.regular)
        return refuse(" exists and is not a regular file");
    // Two files of one base name would carve to the same names: the second
    // carves nothing. A batch is put in place before a file of a base name
    // that its carves are of (commit_before), so what is known here
    // includes every earlier file's carves of it.
    const std::string name = base_name(path);
    const std::string key = name_key(name);
    const auto earlier = s.carved_names.find(key);
    if (earlier != s.carved_names.end() && earlier->second != source)
        return refuse(" refused: this run carved another file named " + name);
    if (existing.exists) {
        const auto carved = s.carved_files.find(existing.id);
        if (carved != s.carved_files.end() && carved->second != source)
            return refuse(" refused: this run carved it from another file");
    }

    s.batch.emplace_back();
    out.carve = s.batch.size() - 1;
    carve_entry &c = s.batch.back();
    c.target = out.target;
    c.source = source;
    c.key = key;
    s.stage(out.carve, existing.exists);
    if (s.pending_names.emplace(key, source).second) {
        std::string lower;
        if (folded(name, lower))
            s.pending_folded.insert(lower);
        else
            s.pending_beyond_ascii = true;
    }
    return out;
}

bool carves::write(std::size_t carve, const std::uint8_t *data, std::size_t size)
{
    impl &s = *impl_;
    carve_entry &c = s.batch[carve];
    if (c.failure || !c.file)
        return false;
    while (size != 0) {
        int code = 0;
        const long long n = c.file->write(data, size, code);
        if (n < 0 && code == EINTR)
            continue;
        if (n <= 0) {
            // A write of nothing is a full disk that gave no reason.
            s.fail(carve, failed(error_kind::write, "write", n < 0 ? code : ENOSPC));
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        s.bytes += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool carves::copy(std::size_t carve, input &in, std::uint64_t from, std::uint64_t to,
                  const std::function<bool()> &stop)
{
    impl &s = *impl_;
    if (!s.buffer)
        s.buffer = std::make_unique<std::uint8_t[]>(carve_piece);
    std::uint8_t *buffer = s.buffer.get();
    for (std::uint64_t at = from; at != to;) {
        if (s.batch[carve].failure)
            return false;
        if (stop && stop()) {
            s.fail(carve, failed(error_kind::stopped, "stopped"));
            return false;
        }
        const std::size_t n = to - at < carve_piece ? static_cast<std::size_t>(to - at) : carve_piece;
        std::size_t got = n;
        bool read = true;
        if (s.copied_in != &in || at < s.copied_from || at + n > s.copied_from + s.copied_length) {
            // Carves that follow may lie in the bytes after it, which the
            // search has read already: those are read with it.
            const std::uint64_t known = in.read_through(at) - at;
            const std::size_t ahead = known < carve_piece ? static_cast<std::size_t>(known) : carve_piece;
            s.copied_in = nullptr;
            got = 0;
            read = in.read_at(at, buffer, std::max(n, ahead), got);
            if (got >= n) {
                s.copied_in = &in;
                s.copied_from = at;
                s.copied_length = got;
                read = true;
                got = n;
            }
        }
        // Its walk read every byte, but a failing disk may fail a second time.
        if (!read || got != n || in.unreadable_in(at, at + n)) {
            s.copied_in = nullptr;
            const bool short_read = got != n && read;
            s.read_failure = failed(error_kind::read, short_read ? "unexpected EOF" : "read",
                                    short_read ? 0 : (read ? EIO : in.error()));
            s.read_failure.position = at;
            s.fail(carve, s.read_failure);
            return false;
        }
        if (!write(carve, buffer + (at - s.copied_from), n))
            return false;
        at += n;
    }
    return !s.batch[carve].failure;
}

void carves::forget_reads()
{
    impl_->copied_in = nullptr;
}

bool carves::end(std::size_t carve)
{
    impl &s = *impl_;
    carve_entry &c = s.batch[carve];
    if (c.failure || !c.file)
        return false;
    int code = 0;
    if (s.mode == carve_mode::one_by_one || !s.opened->syncs_together()) {
        // On its own: flushed now.
        if (!c.file->sync(code)) {
            s.fail(carve, failed(error_kind::sync, "fsync", code));
            return false;
        }
    }
    if (!c.file->close(code)) {
        c.file.reset();
        s.fail(carve, failed(error_kind::close, "close", code));
        return false;
    }
    c.file.reset();
    if (s.mode == carve_mode::one_by_one) {
        s.put_in_place(carve, carve + 1);
        return c.renamed;
    }
    return true;
}

void carves::fail(std::size_t carve, const error &why)
{
    impl_->fail(carve, why);
}

std::size_t carves::pending() const
{
    return impl_->batch.size();
}

std::uint64_t carves::bytes() const
{
    return impl_->bytes;
}

bool carves::full() const
{
    return impl_->batch.size() >= max_batch_carves || impl_->bytes >= batch_carve_bytes;
}

bool carves::commit_before(const char *path, bool exists, const file_identity &file, std::uint64_t size)
{
    impl &s = *impl_;
    if (s.batch.empty())
        return false;
    // A name that led nowhere at the start may lead to a carve by now,
    // through a link or a folder that is DIR by another name.
    if (!exists || size >= batch_carve_bytes - std::min(batch_carve_bytes, s.bytes))
        return true;
    if (s.pending_files.count(file) != 0)
        return true;
    const std::string name = base_name(path);
    const std::string folder = std::string(path, std::strlen(path) - name.size());
    if (folder != s.last_folder || s.last_folder.empty()) {
        s.last_folder = folder;
        const name_facts f = look(folder.empty() ? "." : folder, true);
        s.last_folder_is_directory = f.exists && s.directory_exists && f.id == s.directory_id;
    }
    if (s.last_folder_is_directory)
        return true;
    const auto same = s.pending_names.find(name_key(name));
    if (same != s.pending_names.end())
        return same->second != file;
    std::string lower;
    if (!folded(name, lower))
        return true;
    return s.pending_beyond_ascii || s.pending_folded.count(lower) != 0;
}

void carves::commit()
{
    impl &s = *impl_;
    bool any = false;
    for (std::size_t slot = 0; slot < s.batch.size(); ++slot) {
        carve_entry &c = s.batch[slot];
        if (!c.failure && c.file)
            s.fail(slot, failed(error_kind::close, "not closed before the commit"));
        any = any || (!c.failure && !c.renamed);
    }
    if (!any)
        return;
    if (s.mode == carve_mode::batch && s.opened->syncs_together())
        s.flush_batch();
    s.put_in_place(0, s.batch.size());
}

const std::string &carves::target(std::size_t carve) const
{
    return impl_->batch[carve].target;
}

bool carves::in_place(std::size_t carve) const
{
    return impl_->batch[carve].renamed;
}

const error &carves::failure(std::size_t carve) const
{
    return impl_->batch[carve].failure;
}

file_identity carves::identity(std::size_t carve) const
{
    return impl_->batch[carve].id;
}

const error &carves::directory_failure() const
{
    return impl_->directory_failure;
}

const error &carves::read_failure() const
{
    return impl_->read_failure;
}

void carves::clear()
{
    impl &s = *impl_;
    for (std::size_t slot = 0; slot < s.batch.size(); ++slot)
        if (s.batch[slot].watched)
            s.fail(slot, failed(error_kind::stopped, "cleared"));
    s.batch.clear();
    s.opened.reset();
    s.bytes = 0;
    s.directory_failure = error();
    s.pending_names.clear();
    s.pending_folded.clear();
    s.pending_files.clear();
    s.pending_beyond_ascii = false;
}

} // namespace yarnel

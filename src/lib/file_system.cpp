// The platform's own file system: opens, reads, writes, syncs, renames.
#include <yarnel/file_system.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/vfs.h>
#endif

namespace yarnel {

namespace {

// Volumes and disks on Windows take whole sectors only.
constexpr std::size_t sector_size = 512;

#ifdef _WIN32

// Turns UTF-8 into the UTF-16 that the wide Windows calls take. The conversion runs twice, first
// to learn the length and then to fill the string. A failed conversion gives an empty string,
// which the callers pass on as the path.
std::wstring widen(const char *text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (length <= 0)
        return std::wstring();
    // The length counts the terminating zero, because -1 asks for the text up to and including it:
    // "a.txt" gives 6, and the last resize cuts the string to 5.
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    (void)MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), length);
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}

// Used for opening and reading inputs. The split that matters is EIO for a bad spot on the medium
// against ENXIO for a medium that is gone, so that a reader can go on after the first and stop at
// the second.
int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    // What a failing disk says of a sector: read around it.
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_SEEK:
    case ERROR_IO_DEVICE:
        return EIO;
    // A drive or share that went away: nothing after it can be read either.
    case ERROR_NOT_READY:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_REMOVED:
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_BAD_NETPATH:
        return ENXIO;
    default:
        // Anything else is a failure of the run, not a bad sector.
        return EINVAL;
    }
}

// Owns the handle and closes it when destroyed. Volumes and disks are read through bounce_, which
// every such read overwrites, so two reads on one object must not overlap in time.
class native_file final : public readable_file {
public:
    native_file(HANDLE h, bool whole) : handle_(h), whole_sectors_(whole) {}
    ~native_file() override { (void)CloseHandle(handle_); }

    long long read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length, int &error) override
    {
        // One ReadFile at an explicit offset, split into two 32-bit halves: position 0x100000010
        // becomes Offset 0x10 and OffsetHigh 1. It returns the bytes read, 0 at the end, or -1
        // with error set.
        const auto plain = [&](std::uint64_t at, std::uint8_t *into, DWORD want) -> long long {
            OVERLAPPED where{};
            where.Offset = static_cast<DWORD>(at);
            where.OffsetHigh = static_cast<DWORD>(at >> 32);
            DWORD n = 0;
            if (ReadFile(handle_, into, want, &n, &where))
                return n;
            const DWORD failure = GetLastError();
            // With an explicit offset, a read at or past the end of a file fails with this code
            // instead of succeeding with zero bytes, so it is turned back into a plain end.
            if (failure == ERROR_HANDLE_EOF)
                return 0;
            error = errno_of(failure);
            return -1;
        };
        // ReadFile takes a 32-bit count. Larger requests are cut to 1 GiB and come back short, so
        // the caller has to ask again for the rest.
        const DWORD most = 1u << 30;
        if (!whole_sectors_)
            return plain(position, buffer, static_cast<DWORD>(std::min<std::size_t>(length, most)));
        // In pieces of at most 1 MiB, short only where a piece fails, as a
        // kernel's read is: the input takes a short read for a failure
        // behind it.
        std::size_t done = 0;
        while (done < length) {
            const long long n = whole_sectors_read(position + done, buffer + done, length - done, plain);
            // Bytes already copied win over the failure: they are returned as a short read, and
            // the next call, starting at the failing piece, returns -1. Since error has been
            // written by then, it means something only when the result is negative.
            if (n < 0)
                return done != 0 ? static_cast<long long>(done) : n;
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return static_cast<long long>(done);
    }

private:
    template <class Plain>
    long long whole_sectors_read(std::uint64_t position, std::uint8_t *buffer, std::size_t length, Plain &plain)
    {
        // Through a buffer of whole sectors around the bytes asked for.
        const std::uint64_t first = position / sector_size * sector_size;
        const std::uint64_t last = position + std::min<std::size_t>(length, 1u << 20);
        const std::uint64_t end = (last + sector_size - 1) / sector_size * sector_size;
        const std::size_t span = static_cast<std::size_t>(end - first);
        // The extra 4096 bytes leave room to move the start up to a 4096 border, at most 4095
        // bytes on, and still hold the whole span. The buffer grows but does not shrink, so later
        // pieces reuse it.
        if (bounce_.size() < span + 4096)
            bounce_.resize(span + 4096);
        // Distance to the next 4096 border: an address 16 past one moves on by 4080, and the outer
        // remainder turns 4096 into 0 for an address already on one. This has to follow the
        // resize, which may move the buffer.
        std::uint8_t *aligned =
            bounce_.data() + (4096 - reinterpret_cast<std::uintptr_t>(bounce_.data()) % 4096) % 4096;
        const long long n = plain(first, aligned, static_cast<DWORD>(span));
        if (n <= 0)
            return n;
        const std::uint64_t skip = position - first;
        // The device ended before the position asked for: only bytes in front of it came back.
        // That counts as the end, and it keeps the subtraction below from going negative.
        if (static_cast<std::uint64_t>(n) <= skip)
            return 0;
        // Everything read after the skipped bytes is used, up to length, even beyond the 1 MiB
        // cap: a long read at position 100 yields 1 MiB plus 412 bytes and ends on a sector
        // border, so the next piece starts with nothing to skip.
        const std::size_t usable =
            std::min<std::size_t>(static_cast<std::size_t>(n - static_cast<long long>(skip)), length);
        std::memcpy(buffer, aligned + skip, usable);
        return static_cast<long long>(usable);
    }

    HANDLE handle_;
    bool whole_sectors_;
    std::vector<std::uint8_t> bounce_;
};


// errno for what the calls on outputs say, so that a report tells why.
int output_errno_of(DWORD error)
{
    // Differs from errno_of for the same codes: a file held by another process is EBUSY here,
    // apart from EACCES for missing rights, and anything unlisted is EIO instead of EINVAL.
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
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

// Returns false only for an invalid handle. A valid one without file information still gives true,
// with the facts left at their defaults, so success alone does not mean that kind, size or index
// are known. The link flag is not set here.
bool facts_of_handle(HANDLE handle, file_facts &facts)
{
    facts = file_facts{};
    BY_HANDLE_FILE_INFORMATION info;
    // Devices such as NUL have no file information.
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return handle != INVALID_HANDLE_VALUE;
    facts.volume = info.dwVolumeSerialNumber;
    // Joins the two 32-bit halves, the shift binding tighter than the |: high 1 and low 2 give
    // 0x100000002. An index identifies a file only together with its volume.
    facts.index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        facts.kind = input_kind::directory;
    } else if (GetFileType(handle) == FILE_TYPE_DISK) {
        facts.kind = input_kind::regular;
        facts.sized = true;
        facts.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    }
    return true;
}

// On a descriptor of the C runtime, whose _commit and _chsize_s the
// programs use.
class native_output final : public writable_file {
public:
    // Takes over the descriptor. With writes false the object is there for syncing, and write()
    // refuses with EBADF before it reaches the system.
    native_output(int fd, bool writes) : fd_(fd), writes_(writes) {}
    // Closes only what close() has not closed already, and drops the result. A caller that must
    // know whether closing failed has to call close() itself.
    ~native_output() override
    {
        if (fd_ >= 0)
            (void)_close(fd_);
    }

    long long write(const std::uint8_t *data, std::size_t length, int &error) override
    {
        if (fd_ < 0 || !writes_) {
            error = EBADF;
            return -1;
        }
        // _write takes an unsigned count but returns an int, so a piece must stay below 2 GiB for
        // its result to remain positive. A longer buffer is written in part, and the caller
        // continues from the returned count.
        const unsigned piece = length < (1u << 30) ? static_cast<unsigned>(length) : 1u << 30;
        // Cleared first because a successful call need not reset the last error: an old disk-full
        // code left by another call would otherwise be taken for the reason of this failure.
        SetLastError(ERROR_SUCCESS);
        const int n = _write(fd_, data, piece);
        if (n < 0) {
            // The system's own word where it gave one: the runtime's errno
            // for a full disk is not always ENOSPC. A write the system took
            // short without a reason (under Wine the runtime then says
            // EINVAL) is a full disk, as a write of nothing is.
            const DWORD failure = GetLastError();
            if (failure == ERROR_DISK_FULL || failure == ERROR_HANDLE_DISK_FULL ||
                (failure == ERROR_SUCCESS && errno == EINVAL))
                error = ENOSPC;
            else
                error = errno;
        }
        return n;
    }

    // _commit flushes through the underlying handle, and Windows demands write access for that.
    // This is why open_sync below asks for GENERIC_WRITE although its object refuses writes.
    bool sync(int &error) override
    {
        if (fd_ >= 0 && _commit(fd_) == 0)
            return true;
        error = fd_ < 0 ? EBADF : errno;
        return false;
    }

    bool truncate(std::uint64_t size, int &error) override
    {
        // _chsize_s returns the error code itself, so the result is used directly and errno is not
        // consulted. A size beyond the present end extends the file with zeros.
        const errno_t failure = fd_ < 0 ? EBADF : _chsize_s(fd_, static_cast<__int64>(size));
        if (failure == 0)
            return true;
        error = failure;
        return false;
    }

    bool facts(file_facts &facts, int &error) override
    {
        // The handle is only borrowed from the descriptor, which goes on owning it, so it must not
        // be closed here.
        if (fd_ >= 0 && facts_of_handle(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)), facts))
            return true;
        error = fd_ < 0 ? EBADF : output_errno_of(GetLastError());
        return false;
    }

    // Changes nothing: the bits are ignored and an open file reports success. Only a closed one is
    // an error.
    bool set_permissions(unsigned, int &error) override
    {
        if (fd_ >= 0)
            return true;
        error = EBADF;
        return false;
    }

    bool close(int &error) override
    {
        // The member is cleared before closing, so neither a second close() nor the destructor
        // closes the number again, even after a failure. By then the runtime may have given it to
        // another file.
        const int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && _close(fd) == 0)
            return true;
        error = fd < 0 ? EBADF : errno;
        return false;
    }

private:
    int fd_;
    bool writes_;
};

// Windows has nothing that flushes many files at once, nor a folder's
// entries: each file is flushed on its own, and a rename writes through.
class native_folder final : public folder {
public:
    // False without touching error means that there is no joint flush, not that one failed.
    bool sync_files(int &) override { return false; }
    bool sync(int &) override { return true; }
    long name_limit() override { return 0; }
};

// Passes ownership along. Once _open_osfhandle succeeds, closing the descriptor closes the handle
// too. If it fails the handle still belongs to this function, which saves errno before closing it.
std::unique_ptr<writable_file> output_of_handle(HANDLE handle, bool writes, int &error)
{
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        error = errno;
        CloseHandle(handle);
        return nullptr;
    }
    return std::make_unique<native_output>(fd, writes);
}

class native_system final : public file_system {
public:
    std::unique_ptr<readable_file> open_read(const char *path, file_facts &facts, int &error) override
    {
        facts = file_facts{};
        // Shared as a file viewer shares it; backup semantics to open folders too.
        HANDLE handle = CreateFileW(widen(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            error = errno_of(GetLastError());
            return nullptr;
        }
        BY_HANDLE_FILE_INFORMATION info;
        // A handle that answers with file information is a file or folder and is read directly. A
        // volume or disk gives none and falls through to the length query below.
        const bool described = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info);
        if (described) {
            facts.volume = info.dwVolumeSerialNumber;
            facts.index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
            if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                facts.kind = input_kind::directory;
            } else {
                facts.kind = input_kind::regular;
                facts.sized = true;
                facts.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
            }
            return std::make_unique<native_file>(handle, false);
        }
        // A volume (\\.\C:) or a disk (\\.\PhysicalDrive0) has a length instead.
        GET_LENGTH_INFORMATION length{};
        DWORD returned = 0;
        bool whole = false;
        // Pipes and consoles are not of the disk type, so they skip the query. They stay unsized,
        // keep the default kind, and are read without the sector buffer.
        if (GetFileType(handle) == FILE_TYPE_DISK &&
            DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned,
                            nullptr)) {
            facts.kind = input_kind::block_device;
            facts.sized = true;
            facts.size = static_cast<std::uint64_t>(length.Length.QuadPart);
            whole = true;
        }
        return std::make_unique<native_file>(handle, whole);
    }

    std::unique_ptr<writable_file> open_write(const char *path, write_mode mode, unsigned permissions,
                                              int &error) override
    {
        // The permissions count only if the file is created here. Any write bit makes it writable:
        // 0644 & 0222 is 0200, so read and write, while 0444 leaves 0 and creates a read-only
        // file.
        if (mode == write_mode::append) {
            // As _wfopen(L"ab") opens it: shared, at the end for every write.
            const int fd = _wopen(widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                                  (permissions & 0222) != 0 ? _S_IREAD | _S_IWRITE : _S_IREAD);
            if (fd < 0) {
                error = errno;
                return nullptr;
            }
            return std::make_unique<native_output>(fd, true);
        }
        // Shared for deletion: a console handler removes it while it is open.
        const HANDLE handle = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // CREATE_NEW refuses a name that exists, and output_errno_of reports that as EEXIST, the
        // same answer that O_EXCL gives on the other platforms.
        if (handle == INVALID_HANDLE_VALUE) {
            error = output_errno_of(GetLastError());
            return nullptr;
        }
        return output_of_handle(handle, true, error);
    }

    std::unique_ptr<writable_file> open_sync(const char *path, int &error) override
    {
        // Sharing has to allow writes, or the open would fail while another handle is still
        // writing to the file. The reparse flag opens a link itself rather than its target.
        const HANDLE handle =
            CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            error = output_errno_of(GetLastError());
            return nullptr;
        }
        return output_of_handle(handle, false, error);
    }

    bool look(const char *path, bool follow_links, file_facts &facts, int &error) override
    {
        facts = file_facts{};
        const std::wstring wide = widen(path);
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        // The name's own attributes first: a link to nothing cannot be
        // opened, and would pass for a name that is free.
        const bool link = !follow_links && attributes != INVALID_FILE_ATTRIBUTES &&
                          (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // Zero access is enough to query attributes and does not collide with programs that hold
        // the file unshared. Backup semantics are needed to open a folder.
        const HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            // A link whose target cannot be opened still occupies its name, so the look succeeds.
            // Only the link flag is set and the other facts keep their defaults.
            if (link) {
                facts.link = true;
                return true;
            }
            error = output_errno_of(GetLastError());
            return false;
        }
        (void)facts_of_handle(handle, facts);
        CloseHandle(handle);
        // Set last, because facts_of_handle resets all the facts. For a link that leads somewhere,
        // the remaining facts describe the target, whereas lstat on the other platforms describes
        // the link.
        facts.link = link;
        return true;
    }

    bool rename(const char *from, const char *to, int &error) override
    {
        // Replaces an existing target and returns only after the move has reached the disk.
        // Copying is not allowed, so a move to another volume fails and is reported as EXDEV.
        if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        error = output_errno_of(GetLastError());
        return false;
    }

    bool remove(const char *path, int &error) override
    {
        if (DeleteFileW(widen(path).c_str()))
            return true;
        error = output_errno_of(GetLastError());
        return false;
    }

    std::unique_ptr<folder> open_folder(const char *, int &) override { return std::make_unique<native_folder>(); }
};

#else

// Owns the descriptor. Reads carry their own position and leave the descriptor's offset alone, so
// it does not matter where open_read left that offset.
class native_file final : public readable_file {
public:
    explicit native_file(int fd) : fd_(fd) {}
    ~native_file() override { (void)::close(fd_); }

    long long read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length, int &error) override
    {
        // A count above SSIZE_MAX could not be expressed in the result, so it is capped. Short
        // reads are passed on as they are, 0 means the end, and error is written only on failure.
        const ssize_t n = pread(fd_, buffer, std::min<std::size_t>(length, SSIZE_MAX), static_cast<off_t>(position));
        if (n < 0)
            error = errno;
        return n;
    }

private:
    int fd_;
};


// Expects facts already reset, as it only fills in what applies. A pipe or character device gets
// its identity but keeps the default kind and no size. A block device stays unsized here, since
// st_size does not give its length. The link branch needs a status from lstat, as stat and fstat
// do not report links.
void facts_of_status(const struct stat &status, file_facts &facts)
{
    facts.volume = static_cast<std::uint64_t>(status.st_dev);
    facts.index = static_cast<std::uint64_t>(status.st_ino);
    if (S_ISREG(status.st_mode)) {
        facts.kind = input_kind::regular;
        facts.sized = true;
        facts.size = static_cast<std::uint64_t>(status.st_size);
    } else if (S_ISBLK(status.st_mode)) {
        facts.kind = input_kind::block_device;
    } else if (S_ISDIR(status.st_mode)) {
        facts.kind = input_kind::directory;
    } else if (S_ISLNK(status.st_mode)) {
        facts.link = true;
    }
}

class native_output final : public writable_file {
public:
    native_output(int fd, bool writes) : fd_(fd), writes_(writes) {}
    ~native_output() override
    {
        if (fd_ >= 0)
            (void)::close(fd_);
    }

    long long write(const std::uint8_t *data, std::size_t length, int &error) override
    {
        if (fd_ < 0 || !writes_) {
            error = EBADF;
            return -1;
        }
        const ssize_t n = ::write(fd_, data, std::min<std::size_t>(length, SSIZE_MAX));
        if (n < 0)
            error = errno;
        return n;
    }

    // The && matters: is_open sets EBADF and stops the chain, so the system call runs only on an
    // open descriptor and its errno cannot replace that answer.
    bool sync(int &error) override { return is_open(error) && done(fsync(fd_), error); }

    bool truncate(std::uint64_t size, int &error) override
    {
        return is_open(error) && done(ftruncate(fd_, static_cast<off_t>(size)), error);
    }

    bool facts(file_facts &facts, int &error) override
    {
        facts = file_facts{};
        struct stat status;
        if (!is_open(error) || !done(fstat(fd_, &status), error))
            return false;
        facts_of_status(status, facts);
        return true;
    }

    bool set_permissions(unsigned bits, int &error) override
    {
        // Sets exactly these bits. The umask does not apply, unlike the permissions given when the
        // file is created.
        return is_open(error) && done(fchmod(fd_, static_cast<mode_t>(bits)), error);
    }

    bool close(int &error) override
    {
        if (!is_open(error))
            return false;
        // The number is given up before the result is known and is not tried again after a
        // failure: Linux frees it even then, and another thread may already have it for a
        // different file.
        const int fd = fd_;
        fd_ = -1;
        return done(::close(fd), error);
    }

private:
    bool is_open(int &error) const
    {
        if (fd_ < 0)
            error = EBADF;
        return fd_ >= 0;
    }

    // Maps the 0 or -1 of a system call to a bool. errno has to be read right after the call, so
    // nothing that could change it may come between the two.
    static bool done(int result, int &error)
    {
        if (result != 0)
            error = errno;
        return result == 0;
    }

    int fd_;
    bool writes_;
};

class native_folder final : public folder {
public:
    explicit native_folder(int fd) : fd_(fd) {}
    ~native_folder() override { (void)::close(fd_); }

    // True means that the whole file system holding the folder was flushed, not just the folder's
    // files. False leaves error untouched where no joint flush is available and sets it where a
    // call failed, so a caller that tells the two apart must clear error first.
    bool sync_files(int &error) override
    {
#ifdef __linux__
        constexpr unsigned long fuse_magic = 0x65735546;
        struct statfs where;
        if (fstatfs(fd_, &where) != 0) {
            error = errno;
            return false;
        }
        // FUSE answers syncfs without asking its server.
        if (static_cast<unsigned long>(where.f_type) == fuse_magic)
            return false;
        if (syncfs(fd_) == 0)
            return true;
        error = errno;
        return false;
#else
        (void)error;
        return false;
#endif
    }

    // Flushing the folder's descriptor makes its entries durable, such as a new or renamed file's
    // name. Syncing the file alone covers its contents but not necessarily its name.
    bool sync(int &error) override
    {
        if (fsync(fd_) == 0)
            return true;
        error = errno;
        return false;
    }

    long name_limit() override
    {
        const long limit = fpathconf(fd_, _PC_NAME_MAX);
        // fpathconf gives -1 both for no limit and for a failure. Both become 0, so 0 means that
        // no figure is known.
        return limit > 0 ? limit : 0;
    }

private:
    int fd_;
};

class native_system final : public file_system {
public:
    std::unique_ptr<readable_file> open_read(const char *path, file_facts &facts, int &error) override
    {
        facts = file_facts{};
        // Not blocking: a FIFO without a writer would hold the open forever.
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            error = errno;
            return nullptr;
        }
        // From here the object owns the descriptor, so the early return below closes it. The errno
        // is copied first, because closing could change it.
        auto file = std::make_unique<native_file>(fd);
        struct stat status;
        if (fstat(fd, &status) != 0) {
            error = errno;
            return nullptr;
        }
        // The flag was wanted for the open alone. Taking it off makes later reads wait for data
        // instead of failing with EAGAIN. A failure here is ignored, while open_write treats the
        // same failure as an error.
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        facts_of_status(status, facts);
        if (facts.kind == input_kind::block_device) {
            // A device's size is where its end is.
            const off_t end = lseek(fd, 0, SEEK_END);
            // A device that cannot seek gives -1 and stays unsized, though it is still opened. The
            // moved offset does no harm, as reads use pread.
            if (end >= 0) {
                facts.sized = true;
                facts.size = static_cast<std::uint64_t>(end);
            }
        }
        return file;
    }

    std::unique_ptr<writable_file> open_write(const char *path, write_mode mode, unsigned permissions,
                                              int &error) override
    {
        // The umask still trims the permissions: 0666 under a umask of 022 creates a file with
        // 0644.
        if (mode == write_mode::create_new) {
            // O_EXCL: never an existing file, nor a symbolic link placed there.
            const int fd = ::open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(permissions));
            if (fd < 0) {
                error = errno;
                return nullptr;
            }
            return std::make_unique<native_output>(fd, true);
        }
        // Not blocking: a FIFO that nobody reads would hold the open, and with
        // it the signals that should end the run. Without a reader it fails
        // (ENXIO).
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(permissions));
        if (fd < 0) {
            error = errno;
            return nullptr;
        }
        auto file = std::make_unique<native_output>(fd, true);
        const int flags = fcntl(fd, F_GETFL);
        // Writes must wait when a pipe is full, not fail with EAGAIN, so an output that cannot be
        // switched back is refused. Only the one bit is removed and O_APPEND stays, which keeps
        // each write at the end.
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            error = errno;
            return nullptr;
        }
        return file;
    }

    std::unique_ptr<writable_file> open_sync(const char *path, int &error) override
    {
        // fsync works on a read-only descriptor, so no write permission is needed and folders can
        // be opened too. O_NOFOLLOW makes the open fail if the last part of the path is a symbolic
        // link.
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            error = errno;
            return nullptr;
        }
        return std::make_unique<native_output>(fd, false);
    }

    bool look(const char *path, bool follow_links, file_facts &facts, int &error) override
    {
        facts = file_facts{};
        struct stat status;
        // lstat describes the link itself, so one that leads nowhere still counts as found. With
        // follow_links set, the same link fails with ENOENT.
        if ((follow_links ? stat(path, &status) : lstat(path, &status)) != 0) {
            error = errno;
            return false;
        }
        facts_of_status(status, facts);
        return true;
    }

    bool rename(const char *from, const char *to, int &error) override
    {
        // An existing target is replaced in one step, so others see either the old file or the new
        // one. Across file systems it fails with EXDEV. Unlike on Windows, the new name is durable
        // only after the folder is synced.
        if (std::rename(from, to) == 0)
            return true;
        error = errno;
        return false;
    }

    bool remove(const char *path, int &error) override
    {
        // Removes the name only: a descriptor still open on the file goes on working until it is
        // closed. Folders are refused.
        if (unlink(path) == 0)
            return true;
        error = errno;
        return false;
    }

    std::unique_ptr<folder> open_folder(const char *path, int &error) override
    {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = errno;
            return nullptr;
        }
        return std::make_unique<native_folder>(fd);
    }
};

#endif

} // namespace

// Built on the first call, which C++ makes safe between threads, and then shared by all callers.
// It has no members, so sharing it needs no lock.
file_system &native_file_system()
{
    static native_system system;
    return system;
}

// This and the functions after it are the base class's defaults, and they forward to the platform.
// native_system has to override each of them, or the call would come back here and recurse without
// end.
std::unique_ptr<writable_file> file_system::open_write(const char *path, write_mode mode, unsigned permissions,
                                                       int &error)
{
    return native_file_system().open_write(path, mode, permissions, error);
}

// The defaults are independent of each other: a derived class that overrides open_write alone
// still has its syncs, renames and removals carried out on the platform's files.
std::unique_ptr<writable_file> file_system::open_sync(const char *path, int &error)
{
    return native_file_system().open_sync(path, error);
}

bool file_system::look(const char *path, bool follow_links, file_facts &facts, int &error)
{
    return native_file_system().look(path, follow_links, facts, error);
}

bool file_system::rename(const char *from, const char *to, int &error)
{
    return native_file_system().rename(from, to, error);
}

bool file_system::remove(const char *path, int &error)
{
    return native_file_system().remove(path, error);
}

std::unique_ptr<folder> file_system::open_folder(const char *path, int &error)
{
    return native_file_system().open_folder(path, error);
}

} // namespace yarnel

// The platform's own file system: its opens and reads.
#include <yarnel/file_system.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace yarnel {

namespace {

// Volumes and disks on Windows take whole sectors only.
constexpr std::size_t sector_size = 512;

#ifdef _WIN32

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

class native_file final : public readable_file {
public:
    native_file(HANDLE h, bool whole) : handle_(h), whole_sectors_(whole) {}
    ~native_file() override { (void)CloseHandle(handle_); }

    long long read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length, int &error) override
    {
        const auto plain = [&](std::uint64_t at, std::uint8_t *into, DWORD want) -> long long {
            OVERLAPPED where{};
            where.Offset = static_cast<DWORD>(at);
            where.OffsetHigh = static_cast<DWORD>(at >> 32);
            DWORD n = 0;
            if (ReadFile(handle_, into, want, &n, &where))
                return n;
            const DWORD failure = GetLastError();
            if (failure == ERROR_HANDLE_EOF)
                return 0;
            error = errno_of(failure);
            return -1;
        };
        const DWORD most = 1u << 30;
        if (!whole_sectors_)
            return plain(position, buffer, static_cast<DWORD>(std::min<std::size_t>(length, most)));
        // In pieces of at most 1 MiB, short only where a piece fails, as a
        // kernel's read is: the input takes a short read for a failure
        // behind it.
        std::size_t done = 0;
        while (done < length) {
            const long long n = whole_sectors_read(position + done, buffer + done, length - done, plain);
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
        if (bounce_.size() < span + 4096)
            bounce_.resize(span + 4096);
        std::uint8_t *aligned =
            bounce_.data() + (4096 - reinterpret_cast<std::uintptr_t>(bounce_.data()) % 4096) % 4096;
        const long long n = plain(first, aligned, static_cast<DWORD>(span));
        if (n <= 0)
            return n;
        const std::uint64_t skip = position - first;
        if (static_cast<std::uint64_t>(n) <= skip)
            return 0;
        const std::size_t usable =
            std::min<std::size_t>(static_cast<std::size_t>(n - static_cast<long long>(skip)), length);
        std::memcpy(buffer, aligned + skip, usable);
        return static_cast<long long>(usable);
    }

    HANDLE handle_;
    bool whole_sectors_;
    std::vector<std::uint8_t> bounce_;
};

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
};

#else

class native_file final : public readable_file {
public:
    explicit native_file(int fd) : fd_(fd) {}
    ~native_file() override { (void)::close(fd_); }

    long long read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length, int &error) override
    {
        const ssize_t n = pread(fd_, buffer, std::min<std::size_t>(length, SSIZE_MAX), static_cast<off_t>(position));
        if (n < 0)
            error = errno;
        return n;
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
        auto file = std::make_unique<native_file>(fd);
        struct stat status;
        if (fstat(fd, &status) != 0) {
            error = errno;
            return nullptr;
        }
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        facts.volume = static_cast<std::uint64_t>(status.st_dev);
        facts.index = static_cast<std::uint64_t>(status.st_ino);
        if (S_ISREG(status.st_mode)) {
            facts.kind = input_kind::regular;
            facts.sized = true;
            facts.size = static_cast<std::uint64_t>(status.st_size);
        } else if (S_ISBLK(status.st_mode)) {
            // A device's size is where its end is.
            facts.kind = input_kind::block_device;
            const off_t end = lseek(fd, 0, SEEK_END);
            if (end >= 0) {
                facts.sized = true;
                facts.size = static_cast<std::uint64_t>(end);
            }
        } else if (S_ISDIR(status.st_mode)) {
            facts.kind = input_kind::directory;
        }
        return file;
    }
};

#endif

} // namespace

file_system &native_file_system()
{
    static native_system system;
    return system;
}

} // namespace yarnel

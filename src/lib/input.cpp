// An input read at any position, with unreadable sectors read around.
#include <yarnel/input.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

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

// A failed read is tried again in pieces of these sizes, each aligned to its
// size, down to one sector: a bad sector costs at most one read per level
// besides the first, and a good one beside it is still read.
constexpr std::size_t retry_pieces[] = {64 << 10, 4 << 10, input::sector_size};

} // namespace

struct input::impl {
#ifdef _WIN32
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Volumes and disks take only whole sectors at aligned offsets.
    bool whole_sectors = false;
    std::vector<std::uint8_t> bounce;
#else
    int fd = -1;
#endif
    input_kind kind = input_kind::other;
    bool sized = false;
    std::uint64_t size = 0;
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    int error = 0;
    std::vector<byte_range> unreadable;
    // Stretches read whole, in order, neighbours merged; at most
    // max_read_ranges of them, so that scattered small reads cannot grow it.
    std::vector<byte_range> read;

    ~impl() { close(); }

    void close()
    {
#ifdef _WIN32
        if (handle != INVALID_HANDLE_VALUE)
            (void)CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
#else
        if (fd >= 0)
            (void)::close(fd);
        fd = -1;
#endif
    }

    bool open(const char *path);

    // One platform read at position: the bytes read (0 at the end), or -1
    // with errno.
    long long read_once(std::uint64_t position, std::uint8_t *buffer, std::size_t length);

    enum class outcome { done, bad, failed };
    // Reads exactly length bytes at position, or up to the end; bad when an
    // I/O error came first.
    outcome read_all(std::uint64_t position, std::uint8_t *buffer, std::size_t length, std::size_t &got);
    // Reads [position, position + length) around unreadable sectors.
    outcome read_around(std::uint64_t position, std::uint8_t *buffer, std::size_t length, std::size_t level,
                        std::size_t &got);
    void add_unreadable(std::uint64_t from, std::uint64_t to);
};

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

} // namespace

bool input::impl::open(const char *path)
{
    // Shared as a file viewer shares it; backup semantics to open folders too.
    handle = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = errno_of(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool described = GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info);
    if (described) {
        volume = info.dwVolumeSerialNumber;
        index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            kind = input_kind::directory;
        } else {
            kind = input_kind::regular;
            sized = true;
            size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
        }
        return true;
    }
    // A volume (\\.\C:) or a disk (\\.\PhysicalDrive0) has a length instead.
    GET_LENGTH_INFORMATION length{};
    DWORD returned = 0;
    if (GetFileType(handle) == FILE_TYPE_DISK &&
        DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr)) {
        kind = input_kind::block_device;
        sized = true;
        size = static_cast<std::uint64_t>(length.Length.QuadPart);
        whole_sectors = true;
    }
    return true;
}

long long input::impl::read_once(std::uint64_t position, std::uint8_t *buffer, std::size_t length)
{
    const auto plain = [&](std::uint64_t at, std::uint8_t *into, DWORD want) -> long long {
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (ReadFile(handle, into, want, &n, &where))
            return n;
        const DWORD failure = GetLastError();
        if (failure == ERROR_HANDLE_EOF)
            return 0;
        errno = errno_of(failure);
        return -1;
    };
    const DWORD most = 1u << 30;
    if (!whole_sectors)
        return plain(position, buffer, static_cast<DWORD>(std::min<std::size_t>(length, most)));
    // Through a buffer of whole sectors around the bytes asked for.
    const std::uint64_t first = position / sector_size * sector_size;
    const std::uint64_t last = position + std::min<std::size_t>(length, 1u << 20);
    const std::uint64_t end = (last + sector_size - 1) / sector_size * sector_size;
    const std::size_t span = static_cast<std::size_t>(end - first);
    if (bounce.size() < span + 4096)
        bounce.resize(span + 4096);
    std::uint8_t *aligned = bounce.data() + (4096 - reinterpret_cast<std::uintptr_t>(bounce.data()) % 4096) % 4096;
    const long long n = plain(first, aligned, static_cast<DWORD>(span));
    if (n <= 0)
        return n;
    const std::uint64_t skip = position - first;
    if (static_cast<std::uint64_t>(n) <= skip)
        return 0;
    const std::size_t usable = std::min<std::size_t>(static_cast<std::size_t>(n - static_cast<long long>(skip)), length);
    std::memcpy(buffer, aligned + skip, usable);
    return static_cast<long long>(usable);
}

#else

bool input::impl::open(const char *path)
{
    // Not blocking: a FIFO without a writer would hold the open forever.
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        error = errno;
        close();
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    volume = static_cast<std::uint64_t>(status.st_dev);
    index = static_cast<std::uint64_t>(status.st_ino);
    if (S_ISREG(status.st_mode)) {
        kind = input_kind::regular;
        sized = true;
        size = static_cast<std::uint64_t>(status.st_size);
    } else if (S_ISBLK(status.st_mode)) {
        // A device's size is where its end is.
        kind = input_kind::block_device;
        const off_t end = lseek(fd, 0, SEEK_END);
        if (end >= 0) {
            sized = true;
            size = static_cast<std::uint64_t>(end);
        }
    } else if (S_ISDIR(status.st_mode)) {
        kind = input_kind::directory;
    }
    return true;
}

long long input::impl::read_once(std::uint64_t position, std::uint8_t *buffer, std::size_t length)
{
    for (;;) {
        const ssize_t n = pread(fd, buffer, std::min<std::size_t>(length, SSIZE_MAX), static_cast<off_t>(position));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

#endif

input::impl::outcome input::impl::read_all(std::uint64_t position, std::uint8_t *buffer, std::size_t length,
                                           std::size_t &got)
{
    got = 0;
    while (got < length) {
        const long long n = read_once(position + got, buffer + got, length - got);
        if (n < 0) {
            error = errno;
            return error == EIO ? outcome::bad : outcome::failed;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return outcome::done;
}

input::impl::outcome input::impl::read_around(std::uint64_t position, std::uint8_t *buffer, std::size_t length,
                                              std::size_t level, std::size_t &got)
{
    got = 0;
    const std::size_t piece = retry_pieces[level];
    const bool last_level = level + 1 == std::size(retry_pieces);
    for (std::uint64_t at = position; at < position + length;) {
        const std::uint64_t piece_end = std::min<std::uint64_t>((at / piece + 1) * piece, position + length);
        const std::size_t want = static_cast<std::size_t>(piece_end - at);
        std::uint8_t *into = buffer + (at - position);
        std::size_t n = 0;
        outcome o = read_all(at, into, want, n);
        if (o == outcome::failed) {
            got += n;
            return o;
        }
        if (o == outcome::bad) {
            if (last_level) {
                // A sector whose bytes are lost: zeros, and remembered whole,
                // so that no other read tries it again.
                std::memset(into + n, 0, want - n);
                const std::uint64_t sector = (at + n) / sector_size * sector_size;
                std::uint64_t sector_end = sector + sector_size;
                if (sized && sector_end > size)
                    sector_end = std::max(size, piece_end);
                add_unreadable(sector, sector_end);
                n = want;
            } else {
                std::size_t more = 0;
                o = read_around(at + n, into + n, want - n, level + 1, more);
                n += more;
                if (o == outcome::failed) {
                    got += n;
                    return o;
                }
            }
        }
        got += n;
        // The end of the input.
        if (n < want)
            break;
        at = piece_end;
    }
    return outcome::done;
}

void input::impl::add_unreadable(std::uint64_t from, std::uint64_t to)
{
    if (from >= to)
        return;
    // The first range that ends at or after from; ranges that touch are one.
    auto it = std::lower_bound(unreadable.begin(), unreadable.end(), from,
                               [](const byte_range &r, std::uint64_t at) { return r.to < at; });
    auto last = it;
    while (last != unreadable.end() && last->from <= to) {
        from = std::min(from, last->from);
        to = std::max(to, last->to);
        ++last;
    }
    it = unreadable.erase(it, last);
    unreadable.insert(it, byte_range{from, to});
}

input::input() : impl_(std::make_unique<impl>()), unreadable_(&impl_->unreadable) {}
input::~input() = default;

bool input::open(const char *path)
{
    impl_ = std::make_unique<impl>();
    unreadable_ = &impl_->unreadable;
    return impl_->open(path);
}

void input::close()
{
    impl_ = std::make_unique<impl>();
    unreadable_ = &impl_->unreadable;
}

bool input::is_open() const
{
#ifdef _WIN32
    return impl_ && impl_->handle != INVALID_HANDLE_VALUE;
#else
    return impl_ && impl_->fd >= 0;
#endif
}

input_kind input::kind() const
{
    return impl_->kind;
}

bool input::sized() const
{
    return impl_->sized;
}

std::uint64_t input::size() const
{
    return impl_->size;
}

std::uint64_t input::volume() const
{
    return impl_->volume;
}

std::uint64_t input::index() const
{
    return impl_->index;
}

int input::error() const
{
    return impl_->error;
}

std::optional<byte_range> input::unreadable_in(std::uint64_t from, std::uint64_t to) const
{
    const std::vector<byte_range> &bad = impl_->unreadable;
    if (bad.empty() || from >= to)
        return std::nullopt;
    const auto it =
        std::upper_bound(bad.begin(), bad.end(), from, [](std::uint64_t at, const byte_range &r) { return at < r.to; });
    if (it != bad.end() && it->from < to)
        return *it;
    return std::nullopt;
}

namespace {

constexpr std::size_t max_read_ranges = 4096;

// Adds [from, to) to ranges (in order, neighbours merged), unless that would
// take a new entry past max_read_ranges.
void add_range(std::vector<byte_range> &ranges, std::uint64_t from, std::uint64_t to)
{
    if (from >= to)
        return;
    auto first = std::lower_bound(ranges.begin(), ranges.end(), from,
                                  [](const byte_range &r, std::uint64_t at) { return r.to < at; });
    auto last = first;
    while (last != ranges.end() && last->from <= to) {
        from = std::min(from, last->from);
        to = std::max(to, last->to);
        ++last;
    }
    if (first == last) {
        if (ranges.size() < max_read_ranges)
            ranges.insert(first, byte_range{from, to});
        return;
    }
    *first = byte_range{from, to};
    ranges.erase(first + 1, last);
}

} // namespace

std::uint64_t input::read_through(std::uint64_t position) const
{
    const std::vector<byte_range> &read = impl_->read;
    auto at = std::upper_bound(read.begin(), read.end(), position,
                               [](std::uint64_t p, const byte_range &r) { return p < r.from; });
    if (at == read.begin())
        return position;
    --at;
    return at->to > position ? at->to : position;
}

bool input::read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length, std::size_t &got)
{
    got = 0;
    impl &d = *impl_;
    if (!is_open()) {
        d.error = EBADF;
        return false;
    }
    if (position > static_cast<std::uint64_t>(INT64_MAX) ||
        length > static_cast<std::uint64_t>(INT64_MAX) - position) {
        d.error = EINVAL;
        return false;
    }
    if (d.sized)
        length = position >= d.size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(length, d.size - position));
    // Known bad sectors are not read again: the good stretches between them
    // are read on their own.
    std::uint64_t at = position;
    const std::uint64_t end = position + length;
    while (at < end) {
        const std::optional<byte_range> bad = unreadable_in(at, end);
        const std::uint64_t good_end = bad ? std::max(bad->from, at) : end;
        if (good_end > at) {
            const std::size_t want = static_cast<std::size_t>(good_end - at);
            std::uint8_t *into = buffer + (at - position);
            std::size_t n = 0;
            impl::outcome o = d.read_all(at, into, want, n);
            add_range(d.read, at, at + n);
            if (o == impl::outcome::bad) {
                // From the first piece size smaller than what is left, so
                // that no retry reads the same bytes as the read that failed.
                std::size_t level = 0;
                while (level + 1 < std::size(retry_pieces) && retry_pieces[level] >= want - n)
                    ++level;
                std::size_t more = 0;
                o = d.read_around(at + n, into + n, want - n, level, more);
                n += more;
            }
            got += n;
            if (o == impl::outcome::failed)
                return false;
            if (n < want)
                return true;
            at = good_end;
            continue;
        }
        const std::uint64_t bad_end = std::min(bad->to, end);
        std::memset(buffer + (at - position), 0, static_cast<std::size_t>(bad_end - at));
        got += static_cast<std::size_t>(bad_end - at);
        at = bad_end;
    }
    return true;
}

} // namespace yarnel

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

namespace yarnel {

namespace {

// A failed read is tried again in pieces of these sizes, each aligned to its
// size, down to one sector: a bad sector costs at most one read per level
// besides the first, and a good one beside it is still read.
constexpr std::size_t retry_pieces[] = {64 << 10, 4 << 10, input::sector_size};

} // namespace

struct input::impl {
    std::unique_ptr<readable_file> file;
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

    // One read at position: the bytes read (0 at the end), or -1 with
    // error.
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

long long input::impl::read_once(std::uint64_t position, std::uint8_t *buffer, std::size_t length)
{
    for (;;) {
        int failure = 0;
        const long long n = file->read_at(position, buffer, length, failure);
        if (n >= 0)
            return n;
        // Interrupted before a byte came: ask again.
        if (failure != EINTR) {
            error = failure;
            return -1;
        }
    }
}

input::impl::outcome input::impl::read_all(std::uint64_t position, std::uint8_t *buffer, std::size_t length,
                                           std::size_t &got)
{
    got = 0;
    while (got < length) {
        const long long n = read_once(position + got, buffer + got, length - got);
        if (n < 0)
            return error == EIO ? outcome::bad : outcome::failed;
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

bool input::open(const char *path, file_system &system)
{
    impl_ = std::make_unique<impl>();
    unreadable_ = &impl_->unreadable;
    file_facts facts;
    impl_->file = system.open_read(path, facts, impl_->error);
    if (!impl_->file)
        return false;
    impl_->kind = facts.kind;
    impl_->sized = facts.sized;
    impl_->size = facts.size;
    impl_->volume = facts.volume;
    impl_->index = facts.index;
    return true;
}

void input::close()
{
    impl_ = std::make_unique<impl>();
    unreadable_ = &impl_->unreadable;
}

bool input::is_open() const
{
    return impl_ && impl_->file;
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

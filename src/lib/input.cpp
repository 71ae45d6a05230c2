// An input read at any position, with unreadable sectors read around.
#include <yarnel/input.h>
#include <yarnel/mapfile.h>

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

constexpr std::uint64_t sector = input::sector_size;
// A run of bad sectors this long is a dead zone: skipped over rather than
// tried sector by sector.
constexpr std::uint64_t dead_run = 32;
// The first skip over a dead zone, doubled after each read that fails there,
// up to the largest; and what each read after a skip asks for.
constexpr std::uint64_t first_skip = 64 << 10;
constexpr std::uint64_t largest_skip = 64ull << 20;
constexpr std::uint64_t cluster = 64 << 10;
// The most that one failed read may have touched: a kernel asks a disk or a
// FUSE file system for at most this much at once. After a failure the bytes
// up to here are read sector by sector, so that no bad sector among them
// fails a third time.
constexpr std::uint64_t failed_extent = 128 << 10;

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

// Adds [from, to) to ranges, in order, neighbours merged, with no bound.
void add_merged(std::vector<byte_range> &ranges, std::uint64_t from, std::uint64_t to)
{
    if (from >= to)
        return;
    // The first range that ends at or after from; ranges that touch are one.
    auto it = std::lower_bound(ranges.begin(), ranges.end(), from,
                               [](const byte_range &r, std::uint64_t at) { return r.to < at; });
    auto last = it;
    while (last != ranges.end() && last->from <= to) {
        from = std::min(from, last->from);
        to = std::max(to, last->to);
        ++last;
    }
    it = ranges.erase(it, last);
    ranges.insert(it, byte_range{from, to});
}

} // namespace

struct input::impl {
    std::unique_ptr<readable_file> file;
    input_kind kind = input_kind::other;
    bool sized = false;
    std::uint64_t size = 0;
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    int error = 0;
    // The last failure of open() or read_at(), as callers see it.
    yarnel::error last_failure;
    std::string path;
    // Keeps a failure of read_at() at position; false.
    bool fail_read(std::uint64_t position, int code)
    {
        error = code;
        last_failure = {error_kind::read, code, position, "fread " + path, path};
        return false;
    }
    // Every byte not read; of them, those never tried.
    std::vector<byte_range> unreadable;
    std::vector<byte_range> untried;
    // Of them, those a mapfile said were not rescued.
    std::vector<byte_range> mapped;
    unsigned tries = 1;
    bool scrape = false;
    bool map = false;
    std::vector<byte_range> rescued;
    std::uint64_t failed_reads = 0;
    std::uint64_t good_reads = 0;
    std::function<void(std::uint64_t)> watcher;
    bool working = false;
    // Where bytes past a read's end go while a dead zone is worked through.
    std::vector<std::uint8_t> scratch;
    // Stretches read whole, in order, neighbours merged; at most
    // max_read_ranges of them, so that scattered small reads cannot grow it.
    std::vector<byte_range> read;

    // One read at position: the bytes read (0 at the end), or -1 with
    // error.
    long long read_once(std::uint64_t position, std::uint8_t *buffer, std::size_t length);

    enum class outcome { done, bad, failed };
    // Reads exactly length bytes at position, or up to the end; bad when an
    // I/O error came first. With wide, a short read before the end of a
    // sized input counts as bad too: a kernel returns short when a later
    // piece of the read failed, and asking again would fail that piece
    // again.
    outcome read_all(std::uint64_t position, std::uint8_t *buffer, std::size_t length, std::size_t &got,
                     bool wide = false);
    // One sector alone, up to tries times.
    outcome read_sector(std::uint64_t at, std::uint8_t *into, std::size_t want, std::size_t &n);
    // Reads [from, end) into buffer around bad sectors and dead zones, the
    // read at from having failed.
    outcome read_bad(std::uint64_t from, std::uint64_t end, std::uint8_t *buffer, std::size_t &got);
    // [from, to) not read: kept as unreadable, and as not tried unless
    // tried.
    void lose(std::uint64_t from, std::uint64_t to, bool tried);
    void add_unreadable(std::uint64_t from, std::uint64_t to);
    std::optional<byte_range> in_unreadable(std::uint64_t from, std::uint64_t to) const;
};

long long input::impl::read_once(std::uint64_t position, std::uint8_t *buffer, std::size_t length)
{
    for (;;) {
        int failure = 0;
        const long long n = file->read_at(position, buffer, length, failure);
        if (working && watcher)
            watcher(position);
        if (n > 0) {
            ++good_reads;
            if (map)
                add_merged(rescued, position, position + static_cast<std::uint64_t>(n));
        }
        if (n >= 0)
            return n;
        if (failure == EIO)
            ++failed_reads;
        // Interrupted before a byte came: ask again.
        if (failure != EINTR) {
            error = failure;
            return -1;
        }
    }
}

input::impl::outcome input::impl::read_all(std::uint64_t position, std::uint8_t *buffer, std::size_t length,
                                           std::size_t &got, bool wide)
{
    got = 0;
    while (got < length) {
        const long long n = read_once(position + got, buffer + got, length - got);
        if (n < 0)
            return error == EIO ? outcome::bad : outcome::failed;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
        if (wide && got < length && sized && position + got < size)
            return outcome::bad;
    }
    return outcome::done;
}

input::impl::outcome input::impl::read_sector(std::uint64_t at, std::uint8_t *into, std::size_t want, std::size_t &n)
{
    outcome o = outcome::bad;
    for (unsigned k = 0; k < tries && o == outcome::bad; ++k)
        o = read_all(at, into, want, n);
    return o;
}

void input::impl::lose(std::uint64_t from, std::uint64_t to, bool tried)
{
    if (from >= to)
        return;
    add_merged(unreadable, from, to);
    if (!tried)
        add_merged(untried, from, to);
}

// The read at from failed. Sector by sector from there to the first bad
// one, and on past it for what that read may have touched; then the rest in
// one read again. A run of dead_run bad sectors is a dead zone: reads further
// on in growing steps (past the end of this read if need be) until one
// succeeds or the input ends, then back from there sector by sector to the
// zone's last bad sector. The zone's inside is not tried unless scrape asks
// for every sector; later reads find it known.
input::impl::outcome input::impl::read_bad(std::uint64_t from, std::uint64_t end, std::uint8_t *buffer,
                                           std::size_t &got)
{
    got = 0;
    // Bytes past end go to scratch: found while working through a zone,
    // read again when asked for.
    std::uint64_t limit = sized ? std::max(size, end) : end;
    // Never into bytes already known to be lost, a mapfile's above all.
    if (const std::optional<byte_range> known = limit > end ? in_unreadable(end, limit) : std::nullopt)
        limit = std::max(end, known->from);
    if (scratch.size() < cluster)
        scratch.resize(cluster);
    const auto place = [&](std::uint64_t at) { return at < end ? buffer + (at - from) : scratch.data(); };
    // The next sector boundary, or end where it comes first.
    const auto step_end = [&](std::uint64_t at) {
        const std::uint64_t next = (at / sector + 1) * sector;
        return at < end ? std::min(next, end) : std::min(next, limit);
    };
    const auto zero = [&](std::uint64_t a, std::uint64_t b) {
        if (a < end)
            std::memset(buffer + (a - from), 0, static_cast<std::size_t>(std::min(b, end) - a));
    };
    // A bad sector's whole range, but not past the end of the input.
    const auto lose_sector = [&](std::uint64_t a, std::uint64_t b) {
        zero(a, b);
        const std::uint64_t first = a / sector * sector;
        std::uint64_t last = first + sector;
        if (sized && last > size)
            last = std::max(size, b);
        lose(first, last, true);
    };
    // Back from top towards floor until a sector fails, in pieces that grow
    // while they read; bad_from is then where that sector begins (floor if
    // none failed).
    const auto trim_back = [&](std::uint64_t floor, std::uint64_t top, std::uint64_t &bad_from) -> outcome {
        std::uint64_t span = sector;
        while (top > floor) {
            std::uint64_t bottom = span == sector ? (top - 1) / sector * sector : (top - span) / sector * sector;
            bottom = std::max(bottom, floor);
            if (bottom < end && end < top)
                bottom = end;
            const std::size_t want = static_cast<std::size_t>(top - bottom);
            std::size_t n = 0;
            const outcome o = want <= sector ? read_sector(bottom, place(bottom), want, n)
                                             : read_all(bottom, place(bottom), want, n, true);
            if (o == outcome::failed)
                return o;
            if (o == outcome::bad && want > sector) {
                span = sector;
                continue;
            }
            if (o == outcome::bad) {
                lose_sector(bottom, top);
                bad_from = bottom;
                return outcome::done;
            }
            add_range(read, bottom, top);
            top = bottom;
            span = std::min(span * 2, cluster);
        }
        bad_from = floor;
        return outcome::done;
    };
    // On from low towards ceiling until a sector fails, likewise; bad_to is
    // then where that sector ends (ceiling if none failed).
    const auto trim_on = [&](std::uint64_t low, std::uint64_t ceiling, std::uint64_t &bad_to) -> outcome {
        std::uint64_t span = sector;
        while (low < ceiling) {
            std::uint64_t high = span == sector ? step_end(low) : std::min(low + span, ceiling) / sector * sector;
            high = std::min(std::max(high, step_end(low)), ceiling);
            if (low < end && end < high)
                high = end;
            const std::size_t want = static_cast<std::size_t>(high - low);
            std::size_t n = 0;
            const outcome o = want <= sector ? read_sector(low, place(low), want, n)
                                             : read_all(low, place(low), want, n, true);
            if (o == outcome::failed)
                return o;
            if (o == outcome::bad && want > sector) {
                span = sector;
                continue;
            }
            if (o == outcome::bad) {
                lose_sector(low, high);
                bad_to = high;
                return outcome::done;
            }
            add_range(read, low, high);
            low = high;
            span = std::min(span * 2, cluster);
        }
        bad_to = ceiling;
        return outcome::done;
    };
    // [lo, hi) between two bad sectors, not read yet: its good stretches
    // sought backwards from hi in growing steps, each found one read out to
    // the bad sectors on both its sides, and so on for what is left on each
    // side; what no step finds is not tried, or with scrape tried sector by
    // sector.
    const auto close_zone = [&](std::uint64_t zone_lo, std::uint64_t zone_hi) -> outcome {
        std::vector<byte_range> todo = {{zone_lo, zone_hi}};
        while (!todo.empty()) {
            const byte_range r = todo.back();
            todo.pop_back();
            bool found = false;
            std::uint64_t rest_from = r.from;
            for (std::uint64_t skip = cluster; r.to - r.from > cluster; skip *= 2) {
                // The last step is the range's first sector alone: its
                // leading edge, trimmed as the trailing one was.
                const bool last = r.to <= r.from + skip || (r.to - skip) / sector * sector <= r.from;
                const std::uint64_t target = last ? r.from : (r.to - skip) / sector * sector;
                std::uint64_t target_end = last ? step_end(target) : std::min(target + cluster, r.to);
                if (target < end && end < target_end)
                    target_end = end;
                std::size_t n = 0;
                const outcome t =
                    read_all(target, place(target), static_cast<std::size_t>(target_end - target), n, true);
                if (t == outcome::failed)
                    return t;
                if (n == 0 && last) {
                    // Tried and bad; the rest is not tried.
                    lose_sector(target, target_end);
                    rest_from = target_end;
                    break;
                }
                if (n == 0)
                    continue;
                add_range(read, target, target + n);
                std::uint64_t low_end = r.from, high_start = r.to;
                outcome o = trim_back(r.from, target, low_end);
                if (o == outcome::done)
                    o = trim_on(target + n, r.to, high_start);
                if (o == outcome::failed)
                    return o;
                if (low_end > r.from)
                    todo.push_back({r.from, low_end});
                if (high_start < r.to)
                    todo.push_back({high_start, r.to});
                found = true;
                break;
            }
            if (found)
                continue;
            if (!scrape) {
                zero(rest_from, r.to);
                lose(rest_from, r.to, false);
                continue;
            }
            for (std::uint64_t s = rest_from; s < r.to;) {
                const std::uint64_t e = std::min(step_end(s), r.to);
                std::size_t n = 0;
                const outcome o = read_sector(s, place(s), static_cast<std::size_t>(e - s), n);
                if (o == outcome::failed)
                    return o;
                if (o == outcome::bad)
                    lose_sector(s, e);
                else
                    add_range(read, s, e);
                s = e;
            }
        }
        return outcome::done;
    };
    // The bytes before at are all there, zeros where lost.
    const auto finish = [&](std::uint64_t at, outcome o) {
        got = static_cast<std::size_t>(std::min(at, end) - from);
        return o;
    };

    std::uint64_t at = from;
    std::uint64_t run = 0;
    std::uint64_t careful_end = from + failed_extent;
    while (at < end) {
        if (at >= careful_end && run == 0) {
            // Past what the failed read may have touched: the rest in one
            // read again.
            std::size_t n = 0;
            const outcome o = read_all(at, place(at), static_cast<std::size_t>(end - at), n, true);
            add_range(read, at, at + n);
            at += n;
            if (o != outcome::bad)
                return finish(at, o);
            careful_end = at + failed_extent;
            continue;
        }
        const std::uint64_t e = step_end(at);
        const std::size_t want = static_cast<std::size_t>(e - at);
        std::size_t n = 0;
        const outcome o = read_sector(at, place(at), want, n);
        if (o == outcome::failed)
            return finish(at + n, o);
        if (o == outcome::done) {
            add_range(read, at, at + n);
            if (n < want)
                return finish(at + n, o);
            at = e;
            run = 0;
            continue;
        }
        lose_sector(at, e);
        at = e;
        if (++run < dead_run || at >= limit)
            continue;

        // A dead zone from at: skip until a read gets bytes.
        const std::uint64_t zone_from = at;
        std::uint64_t skip = first_skip;
        std::uint64_t good = limit;
        std::size_t good_bytes = 0;
        bool good_whole = true;
        for (std::uint64_t next = at;;) {
            const std::uint64_t target = (next + skip) / sector * sector;
            if (target >= limit)
                break;
            std::uint64_t target_end = std::min(target + cluster, limit);
            if (target < end && end < target_end)
                target_end = end;
            const outcome t =
                read_all(target, place(target), static_cast<std::size_t>(target_end - target), n, true);
            if (t == outcome::failed)
                return finish(zone_from, t);
            if (n != 0 || t == outcome::done) {
                add_range(read, target, target + n);
                good = target;
                good_bytes = n;
                good_whole = t == outcome::done;
                break;
            }
            next = target_end;
            skip = std::min(skip * 2, largest_skip);
        }
        std::uint64_t inside_end = zone_from;
        outcome z = trim_back(zone_from, good, inside_end);
        if (z == outcome::done)
            z = close_zone(zone_from, inside_end);
        if (z == outcome::failed)
            return finish(zone_from, z);
        run = 0;
        if (good >= end)
            return finish(end, outcome::done);
        // On after the good bytes; a bad sector among the cluster's is
        // sought sector by sector.
        at = good + good_bytes;
        careful_end = good_whole ? at : at + failed_extent;
    }
    return finish(at, outcome::done);
}

void input::impl::add_unreadable(std::uint64_t from, std::uint64_t to)
{
    add_merged(unreadable, from, to);
}

input::input() : impl_(std::make_unique<impl>()), unreadable_(&impl_->unreadable) {}
input::~input() = default;

void input::set_watcher(std::function<void(std::uint64_t position)> watcher)
{
    watcher_ = watcher;
    impl_->watcher = std::move(watcher);
}

void input::set_policy(const read_policy &policy)
{
    policy_ = policy;
    impl_->tries = std::max(1u, policy.tries);
    impl_->scrape = policy.scrape;
    impl_->map = policy.map;
}

const std::vector<byte_range> &input::rescued() const
{
    return impl_->rescued;
}

const std::vector<byte_range> &input::untried() const
{
    return impl_->untried;
}

std::uint64_t input::failed_reads() const
{
    return impl_->failed_reads;
}

std::uint64_t input::good_reads() const
{
    return impl_->good_reads;
}

bool input::open(const char *path, file_system &system)
{
    impl_ = std::make_unique<impl>();
    unreadable_ = &impl_->unreadable;
    set_policy(policy_);
    impl_->watcher = watcher_;
    file_facts facts;
    impl_->path = path;
    impl_->file = system.open_read(path, facts, impl_->error);
    if (!impl_->file) {
        impl_->last_failure = {error_kind::open, impl_->error, 0, "fopen " + impl_->path, impl_->path};
        return false;
    }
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
    set_policy(policy_);
    impl_->watcher = watcher_;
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

const error &input::failure() const
{
    return impl_->last_failure;
}

std::optional<byte_range> input::unreadable_in(std::uint64_t from, std::uint64_t to) const
{
    return impl_->in_unreadable(from, to);
}

void input::set_mapfile(const mapfile &map)
{
    impl &d = *impl_;
    const std::uint64_t end = d.sized ? d.size : static_cast<std::uint64_t>(INT64_MAX);
    const auto lost = [&](std::uint64_t from, std::uint64_t to) {
        to = std::min(to, end);
        if (from >= to)
            return;
        add_merged(d.unreadable, from, to);
        add_merged(d.mapped, from, to);
    };
    std::uint64_t at = 0;
    for (const mapfile_block &b : map.blocks) {
        lost(at, b.position);
        if (b.status != '+')
            lost(b.position, b.position + b.size);
        at = b.position + b.size;
    }
    lost(at, end);
}

const std::vector<byte_range> &input::from_mapfile() const
{
    return impl_->mapped;
}

std::optional<byte_range> input::impl::in_unreadable(std::uint64_t from, std::uint64_t to) const
{
    const std::vector<byte_range> &bad = unreadable;
    if (bad.empty() || from >= to)
        return std::nullopt;
    const auto it =
        std::upper_bound(bad.begin(), bad.end(), from, [](std::uint64_t at, const byte_range &r) { return at < r.to; });
    if (it != bad.end() && it->from < to)
        return *it;
    return std::nullopt;
}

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
    if (!is_open())
        return d.fail_read(position, EBADF);
    if (position > static_cast<std::uint64_t>(INT64_MAX) ||
        length > static_cast<std::uint64_t>(INT64_MAX) - position)
        return d.fail_read(position, EINVAL);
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
            impl::outcome o = d.read_all(at, into, want, n, true);
            add_range(d.read, at, at + n);
            if (o == impl::outcome::bad) {
                std::size_t more = 0;
                d.working = true;
                o = d.read_bad(at + n, good_end, into + n, more);
                d.working = false;
                n += more;
            }
            got += n;
            if (o == impl::outcome::failed)
                return d.fail_read(at + n, d.error);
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

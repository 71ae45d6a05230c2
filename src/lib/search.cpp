// The probes and the searches for sound frames over an input.
#include "search.h"

#include "reader_impl.h"

#include <yarnel/util.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace yarnel {

namespace {

// A search reads this much at a time, into a buffer aligned to a page, and
// passes over windows of this size without a zero pair.
constexpr std::size_t search_block_size = 256 << 10;
constexpr std::size_t search_window = 64;

// Sixteen bytes as eight two-byte lanes; the compiler keeps them in vector
// registers where it has them.
typedef std::uint16_t pair_lanes __attribute__((vector_size(16)));

// Whether the 64 bytes at p hold two zero bytes at an even offset from p.
// Lanes are byte pairs in either byte order, so no swap is needed.
bool zero_pair(const std::uint8_t *p)
{
    pair_lanes lanes[4];
    std::memcpy(lanes, p, sizeof lanes);
    const auto zero = (lanes[0] == 0) | (lanes[1] == 0) | (lanes[2] == 0) | (lanes[3] == 0);
    std::uint64_t halves[2];
    static_assert(sizeof zero == sizeof halves);
    std::memcpy(halves, &zero, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// What a probe outside a search block reads at once.
constexpr std::size_t probe_window = 4096;

// The most that one read for the far frames of a block takes in.
constexpr std::size_t span_size = 64 << 10;

// A frame begins with its type in big-endian: three zero bytes, then this.
static_assert(frame_type < 0x100);
constexpr int type_low_byte = static_cast<int>(frame_type);

} // namespace

bool frame_search::impl::should_stop()
{
    if (!interrupted_ && stop_ && stop_())
        interrupted_ = true;
    return interrupted_;
}

frame_search::frame_search() : impl_(std::make_unique<impl>()) {}

frame_search::frame_search(input &in) : impl_(std::make_unique<impl>())
{
    impl_->attach(&in, in.sized(), in.size());
}

frame_search::~frame_search() = default;
frame_search::frame_search(frame_search &&) noexcept = default;
frame_search &frame_search::operator=(frame_search &&) noexcept = default;

void frame_search::stop_when(std::function<bool()> stop)
{
    impl_->stop_when(std::move(stop));
}

bool frame_search::interrupted() const
{
    return impl_->interrupted();
}

const fault &frame_search::failure() const
{
    return impl_->failure();
}

void frame_search::end_at(std::uint64_t end)
{
    if (end < impl_->stream_size_)
        impl_->stream_size_ = end;
}

void frame_search::containers_end_searches(bool on)
{
    impl_->containers_end_searches_ = on;
}

bool frame_search::container_at(std::uint64_t position)
{
    impl_->probe_fault_ = fault();
    return impl_->attached() && impl_->container(position, impl::block_view());
}

std::optional<std::uint64_t> frame_search::find_container(std::uint64_t from, std::uint64_t to)
{
    return impl_->find_container(from, to);
}

bool frame_search::read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length)
{
    return impl_->read_at(position, buffer, length);
}

bool frame_search::frame_at(std::uint64_t position, unsigned stream_count, frame &f)
{
    return impl_->frame_at(position, stream_count, f);
}

std::optional<std::uint32_t> frame_search::sound_at(std::uint64_t position, unsigned stream_count)
{
    return impl_->sound_at(position, stream_count);
}

sound_frames frame_search::find_sound(std::uint64_t from, unsigned stream_count, std::uint64_t to)
{
    return impl_->find_sound(from, stream_count, to);
}

std::vector<unsigned> frame_search::fitting_stream_counts(std::uint64_t position)
{
    return impl_->fitting_stream_counts(position);
}

std::optional<fitting> frame_search::find_fitting(std::uint64_t from, std::uint64_t to)
{
    return impl_->find_fitting(from, to);
}

void frame_search::impl::fail_probe(std::uint64_t position, int error)
{
    probe_fault_ = fault();
    probe_fault_.cause = fault_kind::read_error;
    probe_fault_.position = position;
    probe_fault_.part = "probe";
    probe_fault_.code = error;
    describe(probe_fault_);
}

// Reads at position, short at the end. False on a read error.
bool frame_search::impl::pread_some(std::uint8_t *buffer, std::size_t length, std::uint64_t position, std::size_t &got)
{
    got = 0;
    if (input_->read_at(position, buffer, length, got))
        return true;
    fail_probe(position + got, input_->failure().code);
    return false;
}

bool frame_search::impl::read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length)
{
    probe_fault_ = fault();
    if (!attached() || position > static_cast<std::uint64_t>(INT64_MAX) - length)
        return false;
    if (length <= probe_window) {
        const std::uint8_t *p = bytes_at(position, length, block_view());
        if (p != nullptr)
            std::memcpy(buffer, p, length);
        return p != nullptr;
    }
    std::size_t got = 0;
    return pread_some(buffer, length, position, got) && got == length && readable(position, length);
}

// The length bytes at position, from the block, the last probe's window or
// a new read; bytes_at is null also where they hold an unreadable byte.
const std::uint8_t *frame_search::impl::bytes_from(std::uint64_t position, std::size_t length, const block_view &block)
{
    if (position >= block.start && position - block.start <= block.length &&
        block.length - (position - block.start) >= length)
        return block.data + (position - block.start);
    if (position >= probe_start_ && position - probe_start_ <= probe_length_ &&
        probe_length_ - (position - probe_start_) >= length)
        return probe_.data() + (position - probe_start_);
    // Just the bytes asked for, whatever the stream's buffer size, so that a
    // probe far from the block costs one short read; but a window from
    // position on when the last probe was close by, as probes around a gap
    // are, so that they share one read.
    if (probe_.empty())
        probe_.resize(std::max(probe_window, largest_table_end));
    if (position > static_cast<std::uint64_t>(INT64_MAX) - length)
        return nullptr;
    const bool close_by = position - probe_start_ < probe_window || probe_start_ - position < probe_window;
    std::size_t want = length;
    if (close_by && length < probe_.size()) {
        want = probe_.size();
        if (sized_ && position < stream_size_ && stream_size_ - position < want)
            want = static_cast<std::size_t>(std::max<std::uint64_t>(stream_size_ - position, length));
    }
    std::size_t got = 0;
    probe_length_ = 0;
    if (!pread_some(probe_.data(), want, position, got))
        return nullptr;
    probe_start_ = position;
    probe_length_ = got;
    return got >= length ? probe_.data() : nullptr;
}

std::optional<std::uint32_t> frame_search::impl::sound(std::uint64_t position, unsigned stream_count, const block_view &block)
{
    const std::uint32_t table_end = frame_header_bytes(stream_count);
    if (!sized_ || position > stream_size_ || stream_size_ - position < table_end)
        return std::nullopt;
    const std::uint8_t *p = bytes_at(position, table_end, block);
    if (p == nullptr || peek_32_be(p) != frame_type)
        return std::nullopt;
    const std::uint32_t next_size = peek_32_be(p + 4);
    std::uint64_t end = position + table_end;
    for (unsigned i = 0; i < stream_count; ++i)
        end += peek_32_be(p + 8 + 4 * i);
    if (next_size == 0)
        return end <= stream_size_ ? std::optional<std::uint32_t>(0) : std::nullopt;
    if (end > stream_size_ || stream_size_ - end < table_end)
        return std::nullopt;
    p = bytes_at(end, table_end, block);
    if (p == nullptr || peek_32_be(p) != frame_type)
        return std::nullopt;
    const std::uint32_t size =
        wrapped_frame_size(stream_count, [p](unsigned chunk) { return peek_32_be(p + 8 + 4 * chunk); });
    return size == next_size ? std::optional<std::uint32_t>(next_size) : std::nullopt;
}

bool frame_search::impl::container(std::uint64_t position, const block_view &block)
{
    if (!sized_ || position > stream_size_ || stream_size_ - position < header_size + 8)
        return false;
    const std::uint8_t *p = bytes_at(position, header_size + 8, block);
    if (p == nullptr || header_fault(p) != nullptr || peek_32_be(p + header_size) != frame_type)
        return false;
    const unsigned count = stream_count_from(peek_32_be(p + header_size + 4));
    return count != 0 && sound(position + header_size, count, block).has_value();
}

std::optional<std::uint64_t> frame_search::impl::container_in(const block_view &block, std::uint64_t from, std::uint64_t to)
{
    // The intro in big-endian: 02 23 00 08; memchr finds its second byte,
    // which is rarer in data than the others.
    static_assert(header_checks[0].required == 0x02230008);
    const std::uint8_t *b = block.data;
    for (std::size_t i = 1; i + 3 <= block.length;) {
        const void *found = std::memchr(b + i, 0x23, block.length - i - 2);
        if (found == nullptr)
            return std::nullopt;
        const std::size_t k = static_cast<std::size_t>(static_cast<const std::uint8_t *>(found) - b);
        const std::uint64_t q = block.start + k - 1;
        if (q >= to)
            return std::nullopt;
        if (q >= from && b[k - 1] == 0x02 && b[k + 1] == 0 && b[k + 2] == 0x08 && container(q, block))
            return q;
        if (probe_fault_)
            return std::nullopt;
        i = k + 1;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> frame_search::impl::find_container(std::uint64_t from, std::uint64_t to)
{
    probe_fault_ = fault();
    interrupted_ = false;
    if (!attached() || !sized_)
        return std::nullopt;
    if (container_block_.size() < search_block_size + header_size)
        container_block_.resize(search_block_size + header_size);
    for (std::uint64_t at = from; at < to && at < stream_size_ && stream_size_ - at >= header_size;
         at += search_block_size) {
        if (should_stop())
            return std::nullopt;
        // The next block's first positions' intros too.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(search_block_size + 3, stream_size_ - at));
        std::size_t got = 0;
        if (!pread_some(container_block_.data(), want, at, got))
            return std::nullopt;
        const std::optional<std::uint64_t> found =
            container_in(block_view{container_block_.data(), at, got}, at, std::min(to, at + search_block_size));
        if (found || probe_fault_ || got < want)
            return found;
    }
    return std::nullopt;
}

bool frame_search::impl::frame_at(std::uint64_t position, unsigned stream_count, frame &f)
{
    probe_fault_ = fault();
    if (!attached() || stream_count > max_streams)
        return false;
    const std::uint8_t *p = bytes_at(position, frame_header_bytes(stream_count), block_view());
    if (p == nullptr)
        return false;
    f.index = 0;
    f.position = position;
    f.type = peek_32_be(p);
    f.next_size = peek_32_be(p + 4);
    f.chunk_sizes.resize(stream_count);
    for (unsigned i = 0; i < stream_count; ++i)
        f.chunk_sizes[i] = peek_32_be(p + 8 + 4 * i);
    return true;
}

std::optional<std::uint32_t> frame_search::impl::sound_at(std::uint64_t position, unsigned stream_count)
{
    probe_fault_ = fault();
    if (!attached() || stream_count == 0 || stream_count > max_streams)
        return std::nullopt;
    return sound(position, stream_count, block_view());
}

// Calls visit(q, block) for every position q from `from` up to `to` that
// holds the type 3 and has table_end bytes of room after it, in order, and
// done() after each block, until one returns true or a probe fails.
template <typename Visit, typename Done>
void frame_search::impl::scan(std::uint64_t from, std::uint64_t to, std::uint32_t table_end, Visit visit, Done finish)
{
    // A page-aligned place to read into, with room before it for the three
    // bytes carried from the block before: the kernel copies into an aligned
    // buffer much faster. Aligned here, whatever the allocator gives.
    if (search_.empty())
        search_.resize(search_block_size + 2 * search_page);
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(search_.data()) + 3;
    std::uint8_t *const aligned = search_.data() + 3 + (search_page - base % search_page) % search_page;
    bool done = false;
    std::size_t carried = 0;
    const auto done_with_block = [&](const block_view &block) { return finish(block); };
    // at is where b[0] lies; only positions with room for a frame header and
    // size table after them can start a frame.
    for (std::uint64_t at = from;
         !done && at < to && stream_size_ >= at + carried && stream_size_ - at >= table_end && !should_stop();) {
        std::uint8_t *const b = aligned - carried;
        const std::uint64_t next = at + carried;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(search_block_size, stream_size_ - next));
        std::size_t got = 0;
        if (!pread_some(aligned, want, next, got))
            break;
        const std::size_t length = carried + got;
        const block_view block{b, at, length};
        // Another container ends the search where it begins.
        if (containers_end_searches_) {
            const std::optional<std::uint64_t> other = container_in(block, from, to);
            if (probe_fault_)
                break;
            if (other) {
                to = *other;
                container_ = other;
            }
        }
        // Tests the candidates from first to last, in order; windows
        // overlap by a byte, and no candidate is tested twice.
        std::size_t untested = 0;
        const auto examine = [&](std::size_t first, std::size_t last) {
            for (std::size_t i = std::max(first, untested); i <= last; untested = i) {
                // memchr finds the type's last byte; a candidate starts three before.
                const void *three = std::memchr(b + i + 3, type_low_byte, last - i + 1);
                if (three == nullptr)
                    return;
                const std::size_t candidate = static_cast<std::size_t>(static_cast<const std::uint8_t *>(three) - b) - 3;
                if (b[candidate] == 0 && b[candidate + 1] == 0 && b[candidate + 2] == 0) {
                    const std::uint64_t q = at + candidate;
                    if (q >= to || stream_size_ - q < table_end || visit(q, block) || probe_fault_) {
                        done = true;
                        return;
                    }
                }
                i = candidate + 1;
            }
        };
        // A frame starts with 00 00 00 03, so two zero bytes lie at an even
        // offset from b, at its start or one byte after. A window without
        // such a pair is passed over: a start in it would have its pair there,
        // but for one at its last byte, whose pair opens the next window,
        // which therefore looks from one byte back.
        std::size_t window = 0;
        for (; !done && window + search_window + 3 <= length; window += search_window)
            if (zero_pair(b + window))
                examine(window == 0 ? 0 : window - 1, window + search_window - 1);
        if (!done && length >= 4 && (window == 0 ? 0 : window - 1) <= length - 4)
            examine(window == 0 ? 0 : window - 1, length - 4);
        if (!done && (done_with_block(block) || probe_fault_))
            done = true;
        // The stream ended early, or nothing further can start a frame.
        if (done || got < want || length < 4)
            break;
        // The last three bytes again: a type field may straddle the blocks.
        std::memmove(aligned - 3, b + length - 3, 3);
        at += length - 3;
        carried = 3;
    }
}

// Decides the frames whose next frame lies outside the block they were met
// in, in the order of that next frame's position: a read serves every one
// whose next frame lies close to the one before, up to span_size. Crafted
// data can put a candidate every few bytes, each pointing far away; one read
// each would cost a system call per candidate. Returns the first sound one.
std::optional<std::uint64_t> frame_search::impl::decide_far(unsigned stream_count)
{
    const std::uint32_t table_end = frame_header_bytes(stream_count);
    std::sort(far_.begin(), far_.end(), [](const far_frame &a, const far_frame &b) { return a.next < b.next; });
    if (span_.empty())
        span_.resize(span_size);
    std::uint64_t span_start = 0;
    std::size_t span_length = 0;
    std::optional<std::uint64_t> first;
    for (std::size_t i = 0; i < far_.size(); ++i) {
        const far_frame &c = far_[i];
        if (c.next < span_start || c.next - span_start + table_end > span_length) {
            // From this one's next frame on, through the others' as long as
            // each lies close to the one before: never much more than the
            // fields it serves.
            std::size_t want = table_end;
            for (std::size_t k = i + 1; k < far_.size() && far_[k].next - far_[k - 1].next <= probe_window &&
                                        far_[k].next - c.next + table_end <= span_size;
                 ++k)
                want = static_cast<std::size_t>(far_[k].next - c.next + table_end);
            std::size_t got = 0;
            if (!pread_some(span_.data(), want, c.next, got))
                return std::nullopt;
            span_start = c.next;
            span_length = got;
            if (got < table_end)
                continue;
        }
        const std::uint8_t *p = span_.data() + (c.next - span_start);
        if (peek_32_be(p) != frame_type || !readable(c.next, table_end))
            continue;
        const std::uint32_t size =
            wrapped_frame_size(stream_count, [p](unsigned chunk) { return peek_32_be(p + 8 + 4 * chunk); });
        if (size == c.next_size && (!first || c.position < *first))
            first = c.position;
    }
    far_.clear();
    return first;
}

sound_frames frame_search::impl::find_sound(std::uint64_t from, unsigned stream_count, std::uint64_t to)
{
    sound_frames found;
    probe_fault_ = fault();
    interrupted_ = false;
    container_.reset();
    std::uint64_t last_end = 0;
    far_.clear();
    if (!attached() || !sized_ || stream_count == 0 || stream_count > max_streams)
        return found;
    const std::uint32_t table_end = frame_header_bytes(stream_count);
    // A sound frame met in its block; the distant ones before it are decided
    // before it is taken.
    std::optional<std::uint64_t> closest;
    const auto decide = [&]() {
        if (far_.empty())
            return closest.has_value();
        const std::optional<std::uint64_t> distant = decide_far(stream_count);
        if (distant && (!closest || *distant < *closest))
            closest = distant;
        return closest.has_value();
    };
    scan(
        from, to, table_end,
        [&](std::uint64_t q, const block_view &block) {
            ++found.typed;
            if (!found.first_typed)
                found.first_typed = q;
            const std::uint8_t *p = bytes_at(q, table_end, block);
            if (p == nullptr)
                return false;
            const std::uint32_t next_size = peek_32_be(p + 4);
            std::uint64_t end = q + table_end;
            for (unsigned i = 0; i < stream_count; ++i)
                end += peek_32_be(p + 8 + 4 * i);
            if (next_size == 0) {
                if (end <= stream_size_ && !found.last) {
                    found.last = q;
                    last_end = end;
                }
                return false;
            }
            if (end > stream_size_ || stream_size_ - end < table_end)
                return false;
            if (end < block.start || end - block.start + table_end > block.length) {
                far_.push_back(far_frame{q, end, next_size});
                return false;
            }
            if (!sound(q, stream_count, block))
                return false;
            closest = q;
            return true;
        },
        [&](const block_view &) { return decide(); });
    if (!probe_fault_ && !interrupted_)
        (void)decide();
    far_.clear();
    if (probe_fault_ || interrupted_)
        return sound_frames();
    found.chained = closest;
    // Only a last frame before the chained one counts, and one that ends
    // before another container.
    if (found.last && found.chained && *found.last > *found.chained)
        found.last.reset();
    if (container_ && !found.chained) {
        found.container = container_;
        if (found.last && last_end > *container_)
            found.last.reset();
    }
    return found;
}

// Tests each probe's frame, given the bytes at probe.at (null when they are
// not there to be read), in order of position: from data where it holds
// them, else with one read for each run of probes close to one another.
template <typename Test>
void frame_search::impl::probe_all(std::vector<probe> &probes, std::uint32_t table_end, const block_view &data, Test test)
{
    const auto before = [](const probe &a, const probe &b) { return a.at < b.at; };
    // Nearly in order as a rule, as the candidates are: what breaks the
    // order is put apart, sorted and merged back, which costs far less than
    // a sort of them all.
    if (!std::is_sorted(probes.begin(), probes.end(), before)) {
        strays_.clear();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < probes.size(); ++i) {
            if (kept == 0 || probes[i].at >= probes[kept - 1].at)
                probes[kept++] = probes[i];
            else
                strays_.push_back(probes[i]);
        }
        probes.resize(kept);
        std::sort(strays_.begin(), strays_.end(), before);
        const std::size_t middle = probes.size();
        probes.insert(probes.end(), strays_.begin(), strays_.end());
        std::inplace_merge(probes.begin(), probes.begin() + static_cast<std::ptrdiff_t>(middle), probes.end(), before);
    }
    const bool check = input_ != nullptr && !input_->unreadable().empty();
    const auto sound_bytes = [&](std::uint64_t at) { return !check || readable(at, table_end); };
    if (span_.empty())
        span_.resize(span_size);
    std::uint64_t span_start = 0;
    std::size_t span_length = 0;
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const probe &c = probes[i];
        if (c.at >= data.start && c.at - data.start <= data.length && data.length - (c.at - data.start) >= table_end) {
            test(c, sound_bytes(c.at) ? data.data + (c.at - data.start) : nullptr);
            continue;
        }
        if (c.at < span_start || c.at - span_start + table_end > span_length) {
            std::size_t want = table_end;
            std::size_t last = i;
            for (std::size_t k = i + 1; k < probes.size() && probes[k].at - probes[k - 1].at <= probe_window &&
                                        probes[k].at - c.at + table_end <= span_size;
                 ++k) {
                want = static_cast<std::size_t>(probes[k].at - c.at + table_end);
                last = k;
            }
            std::size_t got = 0;
            if (!pread_some(span_.data(), want, c.at, got))
                return;
            span_start = c.at;
            span_length = got;
            // No frame begins where no byte is the type's: one look rules out
            // every probe of the span, as in a run of zeros.
            if (got == want && std::memchr(span_.data(), type_low_byte, got) == nullptr) {
                i = last;
                continue;
            }
        }
        const bool there = c.at - span_start + table_end <= span_length && sound_bytes(c.at);
        test(c, there ? span_.data() + (c.at - span_start) : nullptr);
    }
}

// The counts from 1 to 509 that fit at each candidate, whose size tables
// data holds, decided for all of them together, count by count: for each,
// where every candidate's frame ends, whether a frame of type 3 is there,
// and whether the frame after that one has the size it announces. Crafted
// bytes can put a candidate every few bytes and send each count of each one
// somewhere else; a read per probe would cost that many system calls.
void frame_search::impl::count_trial(const std::vector<std::uint64_t> &candidates, const block_view &data,
                               std::vector<fit> &fits)
{
    // The candidates still in play, by index, each with its frame's end so
    // far; packed as counts drop them.
    const std::size_t count = candidates.size();
    live_.resize(count);
    sums_.assign(count, 0);
    for (std::size_t c = 0; c < count; ++c)
        live_[c] = static_cast<std::uint32_t>(c);
    std::size_t live = count;
    first_.reserve(count);
    for (unsigned n = 1; n <= max_streams && live != 0; ++n) {
        if (n % 16 == 0 && should_stop())
            return;
        const std::uint32_t table_end = frame_header_bytes(n);
        std::size_t kept = 0;
        first_.clear();
        for (std::size_t k = 0; k < live; ++k) {
            const std::uint32_t c = live_[k];
            const std::uint64_t q = candidates[c];
            // Both ends only grow with the count: once past the end, always.
            if (q - data.start + table_end > data.length)
                continue;
            const std::uint64_t sum = sums_[c] + peek_32_be(data.data + (q - data.start) + 4 + 4 * n);
            sums_[c] = sum;
            const std::uint64_t end = q + table_end + sum;
            if (end > stream_size_ || stream_size_ - end < table_end)
                continue;
            live_[kept++] = c;
            first_.push_back(probe{end, c, 0});
        }
        live = kept;
        second_.clear();
        probe_all(first_, table_end, data, [&](const probe &at, const std::uint8_t *p) {
            if (p == nullptr || peek_32_be(p) != frame_type)
                return;
            const std::uint32_t next_size = peek_32_be(p + 4);
            std::uint64_t end = at.at + table_end;
            for (unsigned i = 0; i < n; ++i)
                end += peek_32_be(p + 8 + 4 * i);
            if (next_size == 0) {
                if (end <= stream_size_)
                    fits.push_back(fit{candidates[at.candidate], n});
            } else if (end <= stream_size_ && stream_size_ - end >= table_end) {
                second_.push_back(probe{end, at.candidate, next_size});
            }
        });
        if (probe_fault_)
            return;
        probe_all(second_, table_end, data, [&](const probe &at, const std::uint8_t *p) {
            if (p == nullptr || peek_32_be(p) != frame_type)
                return;
            const std::uint32_t size =
                wrapped_frame_size(n, [p](unsigned chunk) { return peek_32_be(p + 8 + 4 * chunk); });
            if (size == at.next_size)
                fits.push_back(fit{candidates[at.candidate], n});
        });
        if (probe_fault_)
            return;
    }
}

std::vector<unsigned> frame_search::impl::fitting_stream_counts(std::uint64_t position)
{
    probe_fault_ = fault();
    interrupted_ = false;
    std::vector<unsigned> counts;
    if (!attached() || !sized_ || position > stream_size_ || stream_size_ - position < frame_header_bytes(1))
        return counts;
    std::uint8_t table[largest_table_end];
    std::size_t got = 0;
    if (!pread_some(table, sizeof table, position, got))
        return counts;
    std::vector<fit> fits;
    count_trial({position}, block_view{table, position, got}, fits);
    if (probe_fault_ || interrupted_)
        return counts;
    for (const fit &f : fits)
        counts.push_back(f.count);
    return counts;
}

std::optional<fitting> frame_search::impl::find_fitting(std::uint64_t from, std::uint64_t to)
{
    probe_fault_ = fault();
    interrupted_ = false;
    if (!attached() || !sized_)
        return std::nullopt;
    // A block and the longest size table after its last position.
    if (search_.size() < search_block_size + largest_table_end)
        search_.resize(search_block_size + largest_table_end);
    std::vector<std::uint64_t> candidates;
    std::vector<fit> fits;
    for (std::uint64_t at = from; at < to && at < stream_size_ && stream_size_ - at >= frame_header_bytes(1);
         at += search_block_size) {
        if (should_stop())
            return std::nullopt;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(search_block_size + largest_table_end, stream_size_ - at));
        std::size_t got = 0;
        if (!pread_some(search_.data(), want, at, got))
            return std::nullopt;
        const std::uint8_t *b = search_.data();
        const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(
            {search_block_size, to - at, got >= frame_header_bytes(1) ? got - frame_header_bytes(1) + 1 : 0}));
        candidates.clear();
        // memchr finds the type's last byte; a candidate starts three before.
        for (std::size_t i = 3; i < limit + 3;) {
            const void *three = std::memchr(b + i, type_low_byte, limit + 3 - i);
            if (three == nullptr)
                break;
            const std::size_t k = static_cast<std::size_t>(static_cast<const std::uint8_t *>(three) - b);
            if (b[k - 3] == 0 && b[k - 2] == 0 && b[k - 1] == 0 && readable(at + k - 3, 8))
                candidates.push_back(at + k - 3);
            i = k + 1;
        }
        if (candidates.empty())
            continue;
        fits.clear();
        count_trial(candidates, block_view{b, at, got}, fits);
        if (probe_fault_ || interrupted_)
            return std::nullopt;
        if (fits.empty())
            continue;
        // Counts were tried in order, so those of the first position are too.
        std::uint64_t first = UINT64_MAX;
        for (const fit &f : fits)
            first = std::min(first, f.position);
        fitting found{first, {}};
        for (const fit &f : fits)
            if (f.position == first)
                found.counts.push_back(f.count);
        return found;
    }
    return std::nullopt;
}

} // namespace yarnel

// The salvage: Yarnel's walk that steps over faults to the next sound frame,
// and the search for the stream count.
#include <yarnel/salvage.h>
#include <yarnel/util.h>

#include "search.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace yarnel {

namespace {

// How far past the first frame's place a count that fits is looked for.
constexpr std::uint64_t count_search_reach = 1 << 20;
// A search looks at stop() this often.
constexpr std::uint64_t search_slice = 64 << 20;
// The progress callback is called this often, in bytes and in frames.
constexpr std::uint64_t progress_bytes = 1 << 20;
constexpr std::uint64_t progress_frames = 4096;
// The frames whose median size stands in for an unknown one.
constexpr std::size_t sizes_kept = 63;
// How far the chains of two stream counts are followed to compare them.
constexpr std::uint64_t chain_enough = 64;
// A chain of the deduced count this long needs no hint.
constexpr std::uint64_t chain_trusted = 4;
// Bytes compared at a time.
constexpr std::size_t copy_piece = 64 << 10;

// Its own words for what the splitter has none for.
constexpr char zero_next_size_message[] = "next_size 0, but a sound frame follows";
constexpr char eof_message[] = "fread: unexpected EOF";
constexpr char unreadable_message[] = "unreadable";

// Thrown to end a salvage early, with the summary saying why; caught in
// salvage(), never seen by a caller.
struct ended {};

struct written_frame {
    std::uint64_t position = 0;
    std::uint64_t size = 0;
};

struct run {
    run(input &i, const salvage_options &o, salvage_sink &s, salvage_summary &summary_)
        : in(i), options(o), sink(s), summary(summary_), search(i)
    {
    }

    input &in;
    const salvage_options &options;
    salvage_sink &sink;
    salvage_summary &summary;
    std::uint64_t start = 0;
    // Where the container ends at the latest: the input's end, the caller's
    // end or the next container's start, as far as the walk has seen.
    std::uint64_t size = 0;
    salvage_bound bound = salvage_bound::none;
    // The walk ended at the container's own last frame.
    bool own_end = false;
    frame_reader reader;
    // The probes and searches, on the same input.
    frame_search search;
    std::string header_fault;
    unsigned stream_count = 0;
    count_source source = count_source::first_next_size;
    unsigned deduced = 0;    // what the first next_size gives, 0 for nothing
    std::string count_line;  // how the count was found, when not as Yarnel finds it
    unsigned hint = 0;       // another count the frames fit, when the first next_size's does not
    std::uint64_t salvaged = 0;
    std::uint64_t gaps = 0;
    std::uint64_t skipped = 0;
    std::uint64_t lost = 0;
    std::uint64_t trailing = 0;  // bytes after the last frame
    std::optional<written_frame> last;
    std::array<std::uint64_t, sizes_kept> sizes{};
    std::uint64_t sizes_seen = 0;
    // For comparing frames, once needed.
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
    // What the last search from a gap's start passed: positions holding
    // the type, the first of them.
    std::optional<std::uint64_t> searched_gap;
    std::uint64_t searched_typed = 0;
    std::optional<std::uint64_t> searched_first;
    // Where the progress callback is told next, and the steps until then.
    std::uint64_t tell_at = progress_bytes;
    std::uint64_t steps = 0;
};

// Tells the progress callback where the salvage is, when now (between the
// slices of a search) or once it has come far enough.
void tell(run &r, std::uint64_t position, bool now = false)
{
    if (!r.options.progress)
        return;
    if (!now && ++r.steps < progress_frames && position < r.tell_at)
        return;
    r.steps = 0;
    r.tell_at = position + progress_bytes;
    r.options.progress(salvage_progress{position, r.size, r.salvaged, r.gaps, r.skipped});
}

[[noreturn]] void fail_input(run &r, salvage_step step, const fault &f)
{
    static_cast<fault &>(r.summary.failure) = f;
    r.summary.failure.step = step;
    throw ended{};
}

[[noreturn]] void stop_at(run &r, salvage_step step, std::uint64_t position)
{
    salvage_failure &failure = r.summary.failure;
    failure.step = step;
    failure.kind = error_kind::stopped;
    failure.what = "interrupted";
    failure.position = position;
    throw ended{};
}

bool stopping(const run &r)
{
    return r.options.stop && r.options.stop();
}

void check_probe(run &r)
{
    if (r.search.failure())
        fail_input(r, salvage_step::probe, r.search.failure());
}

// From here on the container is taken to end at end, as if the input did.
void end_at(run &r, std::uint64_t end, salvage_bound why)
{
    if (end >= r.size)
        return;
    r.size = end;
    r.bound = why;
    r.reader.end_at(end);
    r.search.end_at(end);
}

// Whether a container begins at position; if so, the walk ends there.
bool container_ends_at(run &r, std::uint64_t position)
{
    const bool other = r.search.container_at(position);
    check_probe(r);
    if (other)
        end_at(r, position, salvage_bound::next_container);
    return other;
}

// What a gap that runs to the end is told by: the file's end, or what
// ended the container before it.
const char *end_message(const run &r)
{
    return r.bound == salvage_bound::none ? eof_message : salvage_bound_text(r.bound);
}

std::optional<std::uint64_t> last_kept(const run &r)
{
    return r.salvaged == 0 ? std::nullopt : std::optional<std::uint64_t>(r.salvaged - 1);
}

void remember_size(run &r, std::uint64_t size)
{
    r.sizes[static_cast<std::size_t>(r.sizes_seen % sizes_kept)] = size;
    ++r.sizes_seen;
}

std::optional<std::uint64_t> median_size(const run &r)
{
    if (r.sizes_seen == 0)
        return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(r.sizes_seen, sizes_kept));
    std::array<std::uint64_t, sizes_kept> copy = r.sizes;
    std::nth_element(copy.begin(), copy.begin() + n / 2, copy.begin() + n);
    return copy[n / 2];
}

// Hands the first `whole` chunks of the frame just read to the sink; the
// caller has made sure they lie within the file. False when a chunk lies in
// sectors that cannot be read: the sink dropped the frame, and the reader's
// failure() tells where.
bool keep_frame(run &r, const frame &f, unsigned whole)
{
    salvage_chunks chunks(r.reader);
    const frame_kept kept = r.sink.take_frame(f, whole, chunks);
    if (kept == frame_kept::failed) {
        salvage_failure &failure = r.summary.failure;
        failure.step = salvage_step::sink;
        failure.kind = error_kind::write;
        failure.what = "the sink gave up";
        failure.position = f.position;
        throw ended{};
    }
    if (kept == frame_kept::unreadable)
        return false;
    ++r.salvaged;
    remember_size(r, f.size());
    r.last = written_frame{f.position, f.size()};
    return true;
}

void add_gap(run &r, std::uint64_t from, std::uint64_t to, const std::string &why, std::uint64_t lost)
{
    // No more frames than the gap can hold: each takes its header and size
    // table, and begins with the type, at the gap's start or where the
    // search passed one.
    const std::uint32_t least = frame_header_bytes(r.stream_count);
    lost = std::min<std::uint64_t>(lost, (to - from + least - 1) / least);
    ++r.gaps;
    r.skipped += to - from;
    r.lost += lost;
    salvage_gap g{last_kept(r), from, to, why, lost, {}, {}, {}};
    for (const byte_range &b : r.in.unreadable())
        if (b.to > from && b.from < to)
            g.unreadable.push_back(byte_range{std::max(b.from, from), std::min(b.to, to)});
    for (const byte_range &b : r.in.untried())
        if (b.to > from && b.from < to)
            g.untried.push_back(byte_range{std::max(b.from, from), std::min(b.to, to)});
    for (const byte_range &b : r.in.from_mapfile())
        if (b.to > from && b.from < to)
            g.mapfile.push_back(byte_range{std::max(b.from, from), std::min(b.to, to)});
    r.sink.take_gap(g);
}

// An estimate of the frames in `length` skipped bytes: their number at a
// typical frame size, rounded. Where the size announced for the frame at the
// gap's start is known and fits in the file, that frame is one, and the
// rest is at the median of the last frames salvaged, or at that size again
// when none was; else all are at that median, else at the size of the frame
// after the gap. One announcement says nothing of the frames after it: a
// small one must not make a long gap seem to hold many. None when the frame
// after the gap has the size announced and the frame before it another
// size: the bytes skipped were then no frame of the chain, as when bytes are
// inserted. Frames of equal sizes cannot tell that.
std::uint64_t frames_in(const run &r, std::uint64_t length, std::optional<std::uint32_t> announced,
                        std::optional<std::uint64_t> after)
{
    if (length == 0)
        return 0;
    const std::optional<std::uint64_t> median = median_size(r);
    const auto at = [](std::uint64_t bytes, std::uint64_t typical) { return (bytes + typical / 2) / typical; };
    if (announced && *announced != 0 && *announced <= r.size) {
        // Frame sizes wrap at 32 bits, as announcements do.
        if (after && static_cast<std::uint32_t>(*after) == *announced && r.last && r.last->size != *announced)
            return 0;
        if (length <= *announced)
            return at(length, *announced);
        return 1 + at(length - *announced, median && *median != 0 ? *median : *announced);
    }
    if (median && *median != 0)
        return at(length, *median);
    if (after && *after != 0)
        return at(length, *after);
    return 1;
}

std::optional<std::uint64_t> size_at(run &r, std::uint64_t position)
{
    frame f;
    const bool read = r.search.frame_at(position, r.stream_count, f);
    check_probe(r);
    return read ? std::optional<std::uint64_t>(f.size()) : std::nullopt;
}

// The forward search, in slices between which the signals are looked at; a
// gap from gap_from with its fault is reported if one stops it.
sound_frames search(run &r, std::uint64_t from, std::uint64_t gap_from, const std::string &why)
{
    sound_frames all;
    r.searched_gap.reset();
    for (std::uint64_t at = from; at < r.size; at = r.size - at > search_slice ? at + search_slice : r.size) {
        if (stopping(r)) {
            add_gap(r, gap_from, at, why, 0);
            stop_at(r, salvage_step::search, at);
        }
        tell(r, at, true);
        const sound_frames part = r.search.find_sound(at, r.stream_count, at + search_slice);
        check_probe(r);
        if (r.search.interrupted()) {
            add_gap(r, gap_from, at, why, 0);
            stop_at(r, salvage_step::search, at);
        }
        if (!all.last)
            all.last = part.last;
        all.typed += part.typed;
        if (!all.first_typed)
            all.first_typed = part.first_typed;
        if (part.chained) {
            all.chained = part.chained;
            break;
        }
        if (part.container) {
            end_at(r, *part.container, salvage_bound::next_container);
            // A last frame of an earlier slice must end before it too.
            if (all.last) {
                const std::optional<std::uint64_t> size = size_at(r, *all.last);
                if (!size || *size > r.size - *all.last)
                    all.last.reset();
            }
            break;
        }
    }
    if (from == gap_from + 1) {
        r.searched_gap = gap_from;
        r.searched_typed = all.typed;
        r.searched_first = all.first_typed;
    }
    return all;
}

// Where the chain puts the frame after the one at from, then the first
// sound frame from search_from on. A sound frame whose next_size is 0 is
// taken only when no other follows: a zero run with one 0x03 in it looks
// like an empty last frame.
std::optional<std::uint64_t> resync_after(run &r, std::uint64_t from, std::uint64_t search_from,
                                          std::optional<std::uint32_t> announced, const std::string &why,
                                          std::optional<std::uint64_t> fallback)
{
    if (announced && *announced != 0 && from <= UINT64_MAX - *announced) {
        const std::optional<std::uint32_t> chained = r.search.sound_at(from + *announced, r.stream_count);
        check_probe(r);
        if (chained && *chained != 0)
            return from + *announced;
        if (chained && !fallback)
            fallback = from + *announced;
    }
    const sound_frames found = search(r, search_from, from, why);
    if (found.chained)
        return found.chained;
    return fallback ? fallback : found.last;
}

// Where the walk can go on after a fault in the frame at from: that frame
// itself (the size announced for it may be what was wrong), then as
// resync_after() from the next byte.
std::optional<std::uint64_t> resync(run &r, std::uint64_t from, std::optional<std::uint32_t> announced,
                                    const std::string &why)
{
    std::optional<std::uint64_t> fallback;
    const std::optional<std::uint32_t> own = r.search.sound_at(from, r.stream_count);
    check_probe(r);
    if (own && *own != 0)
        return from;
    if (own)
        fallback = from;
    return resync_after(r, from, from + 1, announced, why, fallback);
}

// True when the length bytes at a and at b are the same.
bool same_bytes(run &r, std::uint64_t a, std::uint64_t b, std::uint64_t length)
{
    r.first.resize(copy_piece);
    r.second.resize(copy_piece);
    while (length != 0) {
        const std::size_t n = length < copy_piece ? static_cast<std::size_t>(length) : copy_piece;
        const bool read = r.search.read_at(a, r.first.data(), n) && r.search.read_at(b, r.second.data(), n);
        check_probe(r);
        if (!read || std::memcmp(r.first.data(), r.second.data(), n) != 0)
            return false;
        a += n;
        b += n;
        length -= n;
    }
    return true;
}

// The size of the frame at position when it is byte for byte the frame
// written just before it: a copy, not a frame of its own.
std::optional<std::uint64_t> copy_of_last(run &r, std::uint64_t position)
{
    if (!r.last)
        return std::nullopt;
    const std::optional<std::uint64_t> size = size_at(r, position);
    if (!size || *size != r.last->size || !same_bytes(r, r.last->position, position, *size))
        return std::nullopt;
    return size;
}

// No more frames than the gap from `from` to `to` shows, when the search
// from its start passed positions holding the type there: one per such
// position, where a frame whose type is intact begins, and one for the
// frame the chain put at the gap's start. Where no position holds the type,
// the bytes were overwritten and say nothing: no bound.
std::optional<std::uint64_t> typed_bound(const run &r, std::uint64_t from, std::uint64_t to)
{
    if (r.searched_gap != from || r.searched_typed == 0 || r.in.unreadable_in(from, to))
        return std::nullopt;
    // The frame the gap ends at was passed too.
    const std::uint64_t inside =
        r.searched_typed - (to < r.size && r.searched_first && *r.searched_first <= to ? 1 : 0);
    if (inside == 0)
        return std::nullopt;
    return inside + 1;
}

std::uint64_t bounded_loss(const run &r, std::uint64_t from, std::uint64_t to, std::uint64_t estimate)
{
    const std::optional<std::uint64_t> bound = typed_bound(r, from, to);
    return bound ? std::min(*bound, estimate) : estimate;
}

// The end of the chunks of f that lie wholly within the file.
std::uint64_t kept_end(const run &r, const frame &f, unsigned whole)
{
    std::uint64_t end = f.position + frame_header_bytes(r.stream_count);
    for (unsigned i = 0; i < whole; ++i)
        end += f.chunk_sizes[i];
    return end;
}

void check_stop(run &r, std::uint64_t position)
{
    if (stopping(r))
        stop_at(r, salvage_step::stop, position);
}

// Where the chain of the container at position ends, when its frames,
// each of type 3 and of the size announced, lead to a last frame that ends
// by limit; else none.
std::optional<std::uint64_t> container_end(run &r, std::uint64_t position, std::uint64_t limit)
{
    frame g;
    const bool read = r.search.frame_at(position + header_size, 0, g);
    check_probe(r);
    const unsigned count = read ? stream_count_from(g.next_size) : 0;
    if (count == 0)
        return std::nullopt;
    std::optional<std::uint32_t> announced;
    for (std::uint64_t at = position + header_size; at < limit;) {
        const bool there = r.search.frame_at(at, count, g);
        check_probe(r);
        if (!there || g.type != frame_type || (announced && static_cast<std::uint32_t>(g.size()) != *announced) ||
            g.size() > limit - at)
            return std::nullopt;
        at += g.size();
        if (g.next_size == 0)
            return at;
        announced = g.next_size;
    }
    return std::nullopt;
}

// Whether the frame after f, whose next_size is not 0, is where the chain
// puts it: of type 3 and of the size f announces. From the reader's buffer
// where it holds the bytes, so that an intact chain costs no read.
bool chain_goes_on(run &r, const frame &f)
{
    const std::uint32_t table_end = frame_header_bytes(r.stream_count);
    const std::uint64_t end = f.position + f.size();
    if (end > r.size || r.size - end < table_end || r.in.unreadable_in(end, end + table_end))
        return false;
    if (const std::uint8_t *p = r.reader.peek(end, table_end))
        return peek_32_be(p) == frame_type &&
               wrapped_frame_size(r.stream_count, [p](unsigned i) { return peek_32_be(p + 8 + 4 * i); }) ==
                   f.next_size;
    frame next;
    const bool read = r.search.frame_at(end, r.stream_count, next);
    check_probe(r);
    return read && next.type == frame_type &&
           wrapped_frame_size(r.stream_count, [&next](unsigned i) { return next.chunk_sizes[i]; }) == f.next_size;
}

// A frame whose successor is not where it announces, or a last frame, may
// hold the start of the next container, where the container then ends: a
// container cut short is followed by another. In a frame the chain vouches
// for, a header is the chunks' data.
void end_inside(run &r, const frame &f)
{
    // Nothing vouches for a last frame: its span is looked at, once, unless
    // it ends the input, where a container inside it would end too.
    if (f.next_size != 0 ? chain_goes_on(r, f) : f.position + f.size() >= r.size)
        return;
    const std::uint64_t end = std::min(f.position + f.size(), r.size);
    for (std::uint64_t from = f.position + 1; from < end;) {
        const std::optional<std::uint64_t> other = r.search.find_container(from, end);
        check_probe(r);
        if (r.search.interrupted())
            stop_at(r, salvage_step::search, f.position);
        if (!other)
            return;
        // A container whose last frame ends within the frame is a chunk's
        // data, as Yarnel copies it.
        const std::optional<std::uint64_t> inner = container_end(r, *other, end);
        if (!inner) {
            end_at(r, *other, salvage_bound::next_container);
            return;
        }
        from = *inner;
    }
}

// Whether the frame at position, its fields readable, is of type 3 and of
// the size announced for it (not 0).
bool has_announced_size(run &r, std::uint64_t position, std::uint32_t announced)
{
    if (announced == 0 || position > r.size || r.size - position < frame_header_bytes(r.stream_count))
        return false;
    frame g;
    const bool read = r.search.frame_at(position, r.stream_count, g);
    check_probe(r);
    return read && g.type == frame_type && static_cast<std::uint32_t>(g.size()) == announced;
}

// The walk: Yarnel's checks frame by frame from the first frame, and after
// each fault the next sound frame.
void walk(run &r)
{
    const unsigned n = r.stream_count;
    std::uint64_t position = r.start + header_size;
    // The size the frame read next must have; none for a first frame and for
    // one found after a gap.
    std::optional<std::uint32_t> announced;
    bool resume = true;
    // Out here, so that its chunk sizes are not allocated anew per frame.
    frame f;
    for (;;) {
        check_stop(r, position);
        // Along the chain, position stays where the walk last took up.
        tell(r, resume ? position : r.reader.position());
        if (resume && !r.reader.resume(position, n, r.salvaged, announced))
            fail_input(r, salvage_step::walk, r.reader.failure());
        resume = false;
        // The frame whose chunks could not all be read, when that is the fault.
        const frame *lost = nullptr;
        if (r.reader.next(f)) {
            unsigned whole = r.reader.whole_chunks();
            if (whole == n) {
                end_inside(r, f);
                whole = r.reader.whole_chunks();
            }
            if (whole == n && keep_frame(r, f, whole)) {
                if (f.next_size != 0) {
                    announced = f.next_size;
                    continue;
                }
                // A last frame followed at once by a sound frame that is not
                // a copy of it: its next_size was damaged.
                const std::uint64_t end = f.position + f.size();
                const bool followed = r.search.sound_at(end, n).has_value();
                check_probe(r);
                if (followed && !copy_of_last(r, end)) {
                    add_gap(r, end, end, zero_next_size_message, 0);
                    position = end;
                    announced.reset();
                    resume = true;
                    continue;
                }
                r.trailing = r.size - end;
                r.own_end = true;
                return;
            }
            if (whole != n) {
                // The chunks run past the end of the file. Nothing but a sound
                // frame with a next_size other than 0 is worth more than the
                // chunks that are there; sizes that wrap at 32 bits pass the
                // size check, so one may lie past the frame's header.
                const std::optional<std::uint32_t> vouched = announced;
                const sound_frames after =
                    search(r, f.position + frame_header_bytes(n), f.position, end_message(r));
                // The search may have met the next container.
                const std::string past_end = end_message(r);
                if (after.chained) {
                    add_gap(r, f.position, *after.chained, past_end,
                            frames_in(r, *after.chained - f.position, vouched, size_at(r, *after.chained)));
                    position = *after.chained;
                    announced.reset();
                    resume = true;
                    continue;
                }
                const std::uint64_t end = kept_end(r, f, whole);
                const bool something = end > f.position + frame_header_bytes(n);
                // A first frame, which nothing vouches for, keeps what it has only
                // over a last frame found after it, or when a bound (the next
                // container, the given end) cut it and the search; with no
                // sound frame at all there is nothing to salvage.
                if (something && (vouched || after.last || r.bound != salvage_bound::none)) {
                    if (!keep_frame(r, f, whole)) {
                        add_gap(r, f.position, r.size, unreadable_message, 1);
                        return;
                    }
                    add_gap(r, end, r.size, past_end, 0);
                    return;
                }
                if (after.last) {
                    add_gap(r, f.position, *after.last, past_end,
                            frames_in(r, *after.last - f.position, vouched, size_at(r, *after.last)));
                    position = *after.last;
                    announced.reset();
                    resume = true;
                    continue;
                }
                add_gap(r, f.position, r.size, past_end,
                        std::max<std::uint64_t>(vouched ? 1 : 0, frames_in(r, r.size - f.position, vouched, {})));
                return;
            }
            lost = &f;
        }
        const fault &failed = r.reader.failure();
        if (failed.cause == fault_kind::read_error || failed.cause == fault_kind::seek)
            fail_input(r, salvage_step::walk, failed);
        if (failed.cause == fault_kind::unreadable) {
            // The frame is lost, never tried again; a search goes on past the
            // bytes that could not be read. The chain may go on after it.
            const std::uint64_t from = failed.position;
            const std::uint64_t past = std::max(from + 1, failed.unreadable.to);
            std::optional<std::uint64_t> next;
            std::optional<std::uint32_t> chain;
            if (lost != nullptr) {
                const std::uint64_t after = lost->position + lost->size();
                const std::optional<std::uint32_t> sound = r.search.sound_at(after, n);
                check_probe(r);
                if (sound || has_announced_size(r, after, lost->next_size)) {
                    // The lost frame's fields were read: the frame after it
                    // has the size they announce, whatever lies past it.
                    next = after;
                    if (lost->next_size != 0)
                        chain = lost->next_size;
                } else if (lost->next_size == 0) {
                    add_gap(r, from, after, unreadable_message, 1);
                    r.trailing = r.size - after;
                    r.own_end = true;
                    return;
                }
            }
            if (!next)
                next = resync_after(r, from, past, announced, unreadable_message, std::nullopt);
            if (!next) {
                add_gap(r, from, r.size, unreadable_message,
                        std::max<std::uint64_t>(1, frames_in(r, r.size - from, announced, {})));
                return;
            }
            add_gap(r, from, *next, unreadable_message,
                    std::max<std::uint64_t>(1, frames_in(r, *next - from, announced, size_at(r, *next))));
            position = *next;
            announced = chain;
            resume = true;
            continue;
        }
        // Faults are placed at the start of the frame they were met in.
        const std::uint64_t from = failed.position;
        // Where the next container begins, this one ends.
        // But for one at the first frame's place: a header written twice,
        // whose salvage is the one from there.
        if (failed.cause != fault_kind::truncated && from != r.start + header_size && container_ends_at(r, from))
            return;
        const std::string why = failed.cause == fault_kind::truncated ? std::string(end_message(r)) : failed.message();
        const bool size_fault = failed.cause == fault_kind::bad_size;
        const std::optional<std::uint64_t> next = resync(r, from, announced, why);
        if (!next) {
            // The chain announced a frame here, and none is left.
            add_gap(r, from, r.size, why,
                    bounded_loss(r, from, r.size,
                                 std::max<std::uint64_t>(announced ? 1 : 0, frames_in(r, r.size - from, announced, {}))));
            return;
        }
        const std::uint64_t to = *next;
        // A copy of the frame written last is part of the gap; the chain
        // goes on after it, as it announced.
        if (size_fault) {
            if (const std::optional<std::uint64_t> copy = copy_of_last(r, to)) {
                add_gap(r, from, to + *copy, why, frames_in(r, to - from, announced, copy));
                position = to + *copy;
                resume = true;
                continue;
            }
        }
        add_gap(r, from, to, why, bounded_loss(r, from, to, frames_in(r, to - from, announced, size_at(r, to))));
        position = to;
        announced.reset();
        resume = true;
    }
}

// Why Yarnel would not copy the frame at position whole with count streams,
// or null when it would.
const char *first_frame_trouble(run &r, std::uint64_t position, unsigned count)
{
    frame f;
    const bool read = r.search.frame_at(position, count, f);
    check_probe(r);
    if (read && f.type != frame_type)
        return "is not of type 3";
    if (!read || f.size() > r.size - position)
        return "runs past the end of the file";
    return nullptr;
}

// How many sound frames of count streams follow one another from position,
// up to a few.
std::uint64_t chain_length(run &r, std::uint64_t position, unsigned count, bool *to_the_end = nullptr,
                           std::uint64_t limit = chain_enough)
{
    std::uint64_t length = 0;
    for (frame f; length < limit; ++length) {
        const std::optional<std::uint32_t> next_size = r.search.sound_at(position, count);
        const bool read = next_size && r.search.frame_at(position, count, f);
        check_probe(r);
        if (!read)
            break;
        if (*next_size == 0) {
            if (to_the_end != nullptr)
                *to_the_end = position + f.size() == r.size;
            return length + 1;
        }
        position += f.size();
    }
    return length;
}

// The counts that fit at the first frame's place, else at the first place
// after it, within reach, where some count fits.
std::optional<fitting> try_counts(run &r, std::uint64_t first)
{
    std::vector<unsigned> fits = r.search.fitting_stream_counts(first);
    check_probe(r);
    check_stop(r, first);
    if (!fits.empty())
        return fitting{first, std::move(fits)};
    std::optional<fitting> found = r.search.find_fitting(first + 1, first + 1 + count_search_reach);
    check_probe(r);
    check_stop(r, first);
    return found;
}

std::string trial_line(unsigned count, std::uint64_t found_at, std::uint64_t first)
{
    std::string line = "stream count: " + std::to_string(count) + ", found by trying every count";
    if (found_at != first)
        line += " at byte " + std::to_string(found_at);
    return line;
}

// The stream count: the user's; else what the first next_size gives, unless
// Yarnel could not copy the first frame whole with it and trying every count
// finds another; else the one count that fits.
void find_stream_count(run &r)
{
    const std::uint64_t first = r.start + header_size;
    frame f;
    const bool have_first = r.search.frame_at(first, 0, f);
    check_probe(r);
    r.deduced = have_first ? stream_count_from(f.next_size) : 0;
    if (r.options.streams != 0) {
        r.stream_count = r.options.streams;
        r.source = count_source::option;
        if (r.deduced == 0)
            r.count_line = "stream count: " + std::to_string(r.stream_count) + ", as given";
        else if (r.deduced != r.stream_count)
            r.count_line = "stream count: " + std::to_string(r.stream_count) +
                           ", as given; the first next_size gives " + std::to_string(r.deduced);
        return;
    }
    r.stream_count = r.deduced;
    r.source = count_source::first_next_size;
    if (r.deduced != 0) {
        // Never worse than Yarnel: a count with which it copies the first
        // frame whole stays, but when no sound frame follows the first with
        // it and one other count gives a sound chain from there, say so.
        const char *trouble = first_frame_trouble(r, first, r.deduced);
        if (trouble == nullptr) {
            // A chain of a few sound frames, or one to a last frame that
            // ends the input, needs no hint: garbage read with a wrong count
            // seldom makes even two. One that ends sooner, at a last frame
            // or not, may: then every count is tried, which reads around.
            bool whole_input = false;
            const std::uint64_t own = chain_length(r, first, r.deduced, &whole_input, chain_trusted);
            if (own >= chain_trusted || whole_input)
                return;
            std::vector<unsigned> fits = r.search.fitting_stream_counts(first);
            check_probe(r);
            check_stop(r, first);
            // Small chunk sizes make sound frames of garbage for some counts:
            // the one whose chain goes on longest, alone, and longer than the
            // deduced count's, is the hint.
            std::uint64_t longest = std::max<std::uint64_t>(own, 1);
            for (const unsigned count : fits) {
                if (count == r.deduced)
                    continue;
                const std::uint64_t length = chain_length(r, first, count);
                if (length > longest) {
                    longest = length;
                    r.hint = count;
                } else if (length == longest) {
                    r.hint = 0;
                }
            }
            return;
        }
        const std::optional<fitting> trial = try_counts(r, first);
        if (!trial)
            return;
        const std::vector<unsigned> &counts = trial->counts;
        if (counts.size() != 1 || counts[0] == r.deduced)
            return;
        r.stream_count = counts[0];
        r.source = count_source::trial;
        r.count_line = trial_line(r.stream_count, trial->position, first) + "; the first next_size gives " +
                       std::to_string(r.deduced) + ", with which frame 0 " + trouble;
        return;
    }
    const std::optional<fitting> trial = try_counts(r, first);
    if (trial && trial->counts.size() == 1) {
        r.stream_count = trial->counts[0];
        r.source = count_source::trial;
        r.count_line = trial_line(r.stream_count, trial->position, first);
        return;
    }
    std::string why;
    if (!trial) {
        why = "none of 1 to 509 fits at byte " + std::to_string(first) + " or in the MiB after it";
    } else {
        const std::vector<unsigned> &fits = trial->counts;
        why = std::to_string(fits.size()) + " fit at byte " + std::to_string(trial->position) + ":";
        for (std::size_t i = 0; i < fits.size() && i < 8; ++i)
            why += ' ' + std::to_string(fits[i]);
        if (fits.size() > 8)
            why += " ...";
    }
    salvage_failure &failure = r.summary.failure;
    failure.step = salvage_step::count;
    failure.kind = error_kind::broken;
    failure.what = why;
    failure.position = first;
    throw ended{};
}


void fill_summary(const run &r, salvage_summary &s)
{
    s.found.header_fault = r.header_fault;
    s.found.stream_count = r.stream_count;
    s.found.source = r.source;
    s.found.deduced = r.deduced;
    s.found.count_note = r.count_line;
    s.found.hint = r.hint;
    s.frames_kept = r.salvaged;
    s.frames_lost = r.lost;
    s.gaps = r.gaps;
    s.bytes_skipped = r.skipped;
    s.bytes_after_last_frame = r.trailing;
    // The caller's end counts once the walk got to it.
    s.bound = r.bound == salvage_bound::end && r.own_end ? salvage_bound::none : r.bound;
    s.bounded_at = s.bound == salvage_bound::none ? 0 : r.size;
}

} // namespace

std::string byte_ranges_text(const std::vector<byte_range> &ranges)
{
    std::string text = "bytes";
    for (std::size_t i = 0; i < ranges.size(); ++i)
        text += (i == 0 ? " " : ", ") + std::to_string(ranges[i].from) + " to " + std::to_string(ranges[i].to);
    return text;
}

const char *salvage_bound_text(salvage_bound bound)
{
    switch (bound) {
    case salvage_bound::next_container:
        return "the next container's header";
    case salvage_bound::end:
        return "the given end";
    default:
        return "";
    }
}

const char *count_source_name(count_source source)
{
    switch (source) {
    case count_source::option:
        return "--streams";
    case count_source::trial:
        return "trial";
    default:
        return "first next_size";
    }
}

salvage_summary salvage(input &in, const salvage_options &options, salvage_sink &sink)
{
    salvage_summary summary;
    run r(in, options, sink, summary);
    r.start = options.start;
    try {
        if (options.stop)
            r.search.stop_when(options.stop);
        const bool opened = r.reader.open(in, r.start, options.buffer_size);
        const fault &first = r.reader.failure();
        if (!opened) {
            // Nothing in the header is needed past its 40 bytes.
            if (first.cause == fault_kind::header)
                r.header_fault = first.message();
            else if (first.cause == fault_kind::unreadable && first.where == fault_part::header)
                r.header_fault = std::string(unreadable_message) + " " + byte_ranges_text({first.unreadable});
            else if (first.cause == fault_kind::seek || first.cause == fault_kind::read_error ||
                     r.reader.header() == nullptr)
                fail_input(r, salvage_step::open, first);
        }
        r.size = r.reader.stream_size();
        r.search.containers_end_searches(true);
        if (options.end < r.start + header_size) {
            fault cut;
            cut.cause = fault_kind::truncated;
            cut.kind = error_kind::broken;
            cut.what = eof_message;
            cut.position = r.start;
            cut.part = "header";
            cut.where = fault_part::header;
            fail_input(r, salvage_step::open, cut);
        }
        end_at(r, options.end, salvage_bound::end);
        find_stream_count(r);
        fill_summary(r, summary);
        sink.start(summary.found);
        walk(r);
    } catch (const ended &) {
    }
    fill_summary(r, summary);
    return summary;
}

} // namespace yarnel

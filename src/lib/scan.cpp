// The scan: the search for header candidates in blocks, each walked as the
// splitter would walk it, with the memory of walks already made.
#include <yarnel/scan.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace yarnel {

namespace {

// What a block keeps for the next: a header that starts in its last bytes.
constexpr std::size_t carry = header_size - 1;
// Room before the block for the carried bytes; blocks are read to
// block_buffer + front, on a 64-byte boundary.
constexpr std::size_t front = 64;
static_assert(carry <= front);
constexpr std::size_t largest_block = 256 << 10;
// The progress callback is called this often, in bytes and in a walk's frames.
constexpr std::uint64_t progress_bytes = 1 << 20;
constexpr std::uint64_t progress_frames = 4096;
// A walk asks the stop and tells the progress this often, in its bytes: about
// one read of its reader's.
constexpr std::uint64_t check_bytes = 256 << 10;

// The intro, the header's field at 0x00: where its first bytes are not, no
// header starts.
constexpr const header_check &intro = header_checks[0];
static_assert(intro.offset == 0, "the first header check is not the field at 0x00");
constexpr std::uint8_t intro_0 = static_cast<std::uint8_t>(intro.required >> 24);
constexpr std::uint8_t intro_1 = static_cast<std::uint8_t>(intro.required >> 16);
constexpr std::uint8_t intro_2 = static_cast<std::uint8_t>(intro.required >> 8);

// What a candidate's walk found.
struct walk_result {
    bool complete = false;
    unsigned streams = 0;       // 0: not deduced
    std::uint64_t frames = 0;   // whole frames before the end or the fault
    std::uint64_t end = 0;      // the byte after the last frame, when complete
    fault failure;
    bool stopped = false;       // scan_options::stop said so during the walk
};

// Outcomes of earlier walks, by frame, so that a walk that meets a frame
// another walk has read ends there at once.
//
// From its second frame on, where a walk goes from a frame depends on nothing
// but the frame's position, the stream count and the size announced for it:
// the rest of that walk's outcome, told from the frame (frames from it to the
// end or to the fault, the fault and where, the end), is the rest of every
// walk that reaches it so. Without this, a file made of many candidates that
// share one long chain takes time quadratic in its size.
//
// The memory is fixed. Each frame has a level, drawn from a hash of what it
// is known by (half of all frames have level 0, a quarter 1, ...); a walk
// notes the frames it reads, keeping the highest levels when it has too many,
// and stores them when its outcome is known; the table keeps the higher
// levels when a set is full. Frames of a long chain are therefore kept evenly
// spread along it, and a walk that joins the chain reads only a few frames
// before it meets one. Entries before the search's position are of no use,
// and so are those of another file: each file gets a number of its own, and
// must not change while it is scanned.
class walk_memo {
public:
    walk_memo()
    {
        if (!tables_ || !pendings_)
            throw std::bad_alloc();
    }

    struct key {
        std::uint64_t position = 0;
        std::uint32_t announced = 0;
        unsigned streams = 0;
    };
    struct outcome {
        fault_kind kind = fault_kind::none;  // none: complete
        std::uint64_t frames_on = 0;         // from the frame to the end, or to the faulty frame
        std::uint64_t position = 0;          // the end, or the faulty frame's position
    };

    // The entries so far are of another file from here on.
    void begin_file()
    {
        ++file_;
        floor_ = 0;
    }

    // Entries before floor are of no use: no walk starts before it any more.
    void set_floor(std::uint64_t floor) { floor_ = floor; }

    [[nodiscard]] bool find(const key &k, outcome &o) const
    {
        const std::uint64_t h = hash(k);
        const entry *set = table_ + set_of(h) * ways;
        for (std::size_t w = 0; w < ways; ++w) {
            const entry &e = set[w];
            if (e.file == file_ && e.position == k.position && e.position >= floor_ && e.announced == k.announced &&
                e.streams == k.streams) {
                o = {static_cast<fault_kind>(e.kind), e.frames_on, e.at};
                return true;
            }
        }
        return false;
    }

    // Frame index of the walk under way is at k.
    void note(const key &k, std::uint64_t index)
    {
        const unsigned level = level_of(hash(k));
        if (level < pending_level_)
            return;
        if (pending_count_ == max_pending) {
            // Keep the higher half, or more.
            while (pending_count_ == max_pending) {
                ++pending_level_;
                std::size_t kept = 0;
                for (std::size_t i = 0; i < pending_count_; ++i)
                    if (pending_[i].level >= pending_level_)
                        pending_[kept++] = pending_[i];
                pending_count_ = kept;
            }
            if (level < pending_level_)
                return;
        }
        pending_[pending_count_++] = {k, index, level};
    }

    // The walk under way ended with kind at position (the end, or the faulty
    // frame's) and frame index last (the faulty frame's, or the number of
    // frames when complete). A failed read is no outcome to keep.
    void finish(fault_kind kind, std::uint64_t position, std::uint64_t last)
    {
        if (kind == fault_kind::none || kind == fault_kind::truncated || kind == fault_kind::bad_type ||
            kind == fault_kind::bad_size)
            for (std::size_t i = 0; i < pending_count_; ++i)
                store(pending_[i], {kind, last - pending_[i].index, position});
        pending_count_ = 0;
        pending_level_ = 0;
    }

private:
    struct entry {
        std::uint64_t position = 0;  // 0: empty (no frame after the first lies there)
        std::uint64_t frames_on = 0;
        std::uint64_t at = 0;
        std::uint32_t announced = 0;
        std::uint32_t file = 0;
        std::uint16_t streams = 0;
        std::uint8_t level = 0;
        std::uint8_t kind = 0;
    };
    struct noted {
        key k;
        std::uint64_t index;
        unsigned level;
    };
    static constexpr std::size_t ways = 4;
    static constexpr std::size_t sets = 1 << 14;
    static constexpr std::size_t max_pending = 1 << 15;
    static_assert(max_streams <= UINT16_MAX);

    static std::uint64_t hash(const key &k)
    {
        // splitmix64's finaliser over the three.
        std::uint64_t x = k.position ^ (static_cast<std::uint64_t>(k.announced) << 20 | k.streams) * 0x9E3779B97F4A7C15u;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
        return x ^ (x >> 31);
    }
    static std::size_t set_of(std::uint64_t h) { return static_cast<std::size_t>(h >> 40) % sets; }
    static unsigned level_of(std::uint64_t h)
    {
        unsigned level = 0;
        for (; level < 40 && (h & 1) == 0; h >>= 1)
            ++level;
        return level;
    }

    void store(const noted &n, const outcome &o)
    {
        entry *set = table_ + set_of(hash(n.k)) * ways;
        entry *slot = nullptr;
        for (std::size_t w = 0; w < ways && slot == nullptr; ++w)
            if (set[w].file == file_ && set[w].position == n.k.position && set[w].announced == n.k.announced &&
                set[w].streams == n.k.streams)
                slot = &set[w];
        for (std::size_t w = 0; w < ways && slot == nullptr; ++w)
            if (set[w].position == 0 || set[w].file != file_ || set[w].position < floor_)
                slot = &set[w];
        if (slot == nullptr) {
            // The lowest level gives way; at equal levels the newer wins.
            slot = &set[0];
            for (std::size_t w = 1; w < ways; ++w)
                if (set[w].level < slot->level)
                    slot = &set[w];
            if (slot->level > n.level)
                return;
        }
        *slot = {n.k.position, o.frames_on, o.position, n.k.announced, file_, static_cast<std::uint16_t>(n.k.streams),
                 static_cast<std::uint8_t>(n.level), static_cast<std::uint8_t>(o.kind)};
    }

    std::uint64_t floor_ = 0;
    std::uint32_t file_ = 0;
    std::size_t pending_count_ = 0;
    unsigned pending_level_ = 0;
    // Zeroed by calloc, so that their pages take memory only once walks
    // touch them: 2.5 MiB and 1 MiB at most.
    struct release {
        void operator()(void *p) const { std::free(p); }
    };
    std::unique_ptr<entry[], release> tables_{static_cast<entry *>(std::calloc(sets * ways, sizeof(entry)))};
    std::unique_ptr<noted[], release> pendings_{static_cast<noted *>(std::calloc(max_pending, sizeof(noted)))};
    entry *table_ = tables_.get();
    noted *pending_ = pendings_.get();
};

// The complete container that names a candidate's "inside" (--nested): of
// those in whose span it starts, the one that reaches furthest, the first of
// them when several end there. One is enough to remember: the furthest end
// so far tells whether any holds a position.
struct holder {
    bool any = false;
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    [[nodiscard]] bool holds(std::uint64_t position) const { return any && position > start && position < end; }

    void add(std::uint64_t container_start, std::uint64_t container_end)
    {
        if (!any || container_end > end)
            *this = {true, container_start, container_end};
    }
};

// The first position in [from, limit) where the intro's first three bytes
// are, or limit; the block holds at least three bytes past limit.
//
// A filter finds the groups of positions that may hold one, with GCC's
// vector extensions, which every target compiles (to SIMD instructions where
// it has them): taken two bytes at a time from the group's start, an intro at
// an even distance makes a pair equal to its first two bytes, one at an odd
// distance a pair equal to its second and third. Only those groups are
// looked at byte by byte.
typedef std::uint16_t pairs_8 __attribute__((vector_size(16)));
typedef std::uint16_t pairs_16 __attribute__((vector_size(32)));

// Two bytes as they lie in memory, whatever the byte order.
inline std::uint16_t pair_of(std::uint8_t first, std::uint8_t second)
{
    const std::uint8_t bytes[2] = {first, second};
    std::uint16_t pair;
    std::memcpy(&pair, bytes, sizeof pair);
    return pair;
}

// Whether a mask of compares holds a true lane.
template <typename mask_type> __attribute__((always_inline)) inline bool any(const mask_type &mask)
{
    std::uint64_t w[sizeof mask / sizeof(std::uint64_t)];
    std::memcpy(w, &mask, sizeof w);
    std::uint64_t all = 0;
    for (const std::uint64_t word : w)
        all |= word;
    return all != 0;
}

// The search with vectors of pairs of one width, group bytes at a time.
template <typename pairs, std::size_t group>
__attribute__((always_inline)) inline std::size_t find_intro(const std::uint8_t *block, std::size_t from,
                                                             std::size_t limit)
{
    const pairs even = pairs{} + pair_of(intro_0, intro_1);
    const pairs odd = pairs{} + pair_of(intro_1, intro_2);
    // Exact, from one position back: an intro at the last position of a
    // group shows in the next one.
    const auto exact = [&](std::size_t start, std::size_t end) {
        for (std::size_t i = start > from ? start - 1 : start; i < end; ++i)
            if (block[i] == intro_0 && block[i + 1] == intro_1 && block[i + 2] == intro_2)
                return i;
        return limit;
    };
    std::size_t i = from;
    for (; i + group <= limit; i += group) {
        pairs x;
        std::memcpy(&x, block + i, sizeof x);
        auto m = (x == even) | (x == odd);
        for (std::size_t k = sizeof x; k < group; k += sizeof x) {
            std::memcpy(&x, block + i + k, sizeof x);
            m |= (x == even) | (x == odd);
        }
        if (any(m)) {
            const std::size_t found = exact(i, i + group);
            if (found != limit)
                return found;
        }
    }
    return exact(i, limit);
}

// Not inlined (and now called through next_intro): inside the search loop
// GCC 12 made it slower, by about a tenth of the whole scan.
__attribute__((noinline)) std::size_t next_intro_16(const std::uint8_t *block, std::size_t from, std::size_t limit)
{
    return find_intro<pairs_8, 128>(block, from, limit);
}

// On x86-64 processors with AVX2, 32 bytes to a compare: with 16 the filter
// took a third of the scan's time (the kernel's copy of the blocks half),
// with 32 less than a quarter. Not on Windows, whose 32-bit ABI does not
// align the stack for 32-byte vectors.
#if defined(__x86_64__) && !defined(_WIN32)
#define YARNEL_SCAN_AVX2 1
__attribute__((noinline, target("avx2"))) std::size_t next_intro_32(const std::uint8_t *block, std::size_t from,
                                                                     std::size_t limit)
{
    return find_intro<pairs_16, 256>(block, from, limit);
}
#endif

std::size_t (*next_intro)(const std::uint8_t *, std::size_t, std::size_t) = next_intro_16;

// Chooses the widest search the processor runs.
void choose_search()
{
#ifdef YARNEL_SCAN_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        next_intro = next_intro_32;
#endif
}

// Walks the candidate at offset as the splitter would, ending early where
// the memo knows the rest. The search's block, the length bytes from
// block_from at block, is not read again.
// checkpoint, when not null, is called with the walk's position every
// check_bytes of it and, saying so, every progress_frames frames: never per
// frame or per read, but between the reads of a slow disk, so that a stop is
// honoured there. Once it returns true the walk ends, stopped.
walk_result walk(frame_reader &reader, input &in, std::uint64_t offset, const std::uint8_t *block,
                 std::uint64_t block_from, std::size_t length, walk_memo &memo,
                 const std::function<bool(std::uint64_t, bool)> *checkpoint)
{
    walk_result r;
    frame f;
    memo.set_floor(offset);
    walk_memo::outcome known;
    bool was_known = false;
    std::uint64_t check_at = offset + check_bytes;
    const auto due = [&](std::uint64_t position) {
        check_at = position + check_bytes;
        r.stopped = (*checkpoint)(position, false);
        return r.stopped;
    };
    if (reader.open(in, offset, block, block_from, length)) {
        std::uint32_t announced = 0;
        for (;;) {
            // Long chunks are passed a piece at a time, each piece at most
            // about one read of the reader's.
            while (checkpoint != nullptr && reader.remaining() != 0 &&
                   reader.position() + reader.remaining() > check_at) {
                if (check_at > reader.position() && !reader.skip(check_at - reader.position()))
                    break;
                if (due(reader.position()))
                    break;
            }
            if (r.stopped || !reader.next(f))
                break;
            ++r.frames;
            if (checkpoint != nullptr && r.frames % progress_frames == 0) {
                check_at = f.position + check_bytes;
                if ((r.stopped = (*checkpoint)(f.position, true)))
                    break;
            } else if (checkpoint != nullptr && f.position >= check_at && due(f.position)) {
                break;
            }
            // The first frame is checked otherwise (its type by open(), its
            // size not at all): only later frames are known by position.
            if (f.index != 0) {
                const walk_memo::key k{f.position, announced, reader.stream_count()};
                if (memo.find(k, known)) {
                    known.frames_on += f.index;
                    was_known = true;
                    break;
                }
                memo.note(k, f.index);
            }
            announced = f.next_size;
        }
    }
    if (r.stopped) {
        // Nothing is known of the rest: no outcome to keep.
        memo.finish(fault_kind::read_error, 0, 0);
        return r;
    }
    r.streams = reader.stream_count();
    if (was_known) {
        r.complete = known.kind == fault_kind::none;
        r.frames = known.frames_on;
        if (r.complete) {
            r.end = known.position;
        } else {
            r.failure.cause = known.kind;
            r.failure.frame = static_cast<std::int64_t>(known.frames_on);
            r.failure.position = known.position;
            describe(r.failure);
        }
    } else {
        r.complete = reader.finished();
        r.end = reader.end();
        r.failure = reader.failure();
        if (!r.complete && r.failure.frame >= 0)
            r.frames = static_cast<std::uint64_t>(r.failure.frame);
    }
    memo.finish(r.failure.cause, r.complete ? r.end : r.failure.position, r.frames);
    return r;
}

std::string hex(std::uint64_t value)
{
    char text[24];
    (void)std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// A scan's end at position, at step where: a stop, or a read that failed.
scan_failure stopped_by(scan_failure::step where, std::uint64_t position, const error &read = {})
{
    scan_failure f;
    f.where = where;
    f.position = position;
    f.code = read.code;
    if (where == scan_failure::step::stopped) {
        f.kind = error_kind::stopped;
        f.what = "interrupted";
    } else {
        f.kind = error_kind::read;
        f.what = where == scan_failure::step::search ? read.what : "the candidate at " + hex(position) + " cannot be read";
        f.path = read.path;
    }
    return f;
}

} // namespace

struct scanner::impl {
    walk_memo memo;
    // Walks one candidate after another, its buffer kept.
    frame_reader reader;
    // Every block lands at read_at, on a 64-byte boundary, which the kernel
    // fills about four times faster than an address that is not; what a
    // block keeps for the next lies just before it.
    std::vector<std::uint8_t> storage;
    std::uint8_t *read_at = nullptr;

    input *in = nullptr;
    scan_options options;
    scan_failure failure;
    std::uint64_t hidden = 0;
    holder held;
    // Of the complete containers so far, where the one that reaches furthest
    // starts and ends: without nested, the candidates before its end lie
    // inside it, unless complete and ending past it.
    std::uint64_t listed_start = 0;
    std::uint64_t listed_from = 0;
    std::size_t kept = 0;      // bytes before read_at, at most carry
    std::uint64_t base = 0;    // file position of read_at - kept
    std::uint64_t resume = 0;  // file position where the search goes on
    // The block being searched.
    bool have_block = false;
    bool last = false;
    bool done = true;
    const std::uint8_t *data = nullptr;
    std::size_t length = 0;
    std::size_t limit = 0;
    std::size_t at = 0;
    bool any_bad = false;
    // For the progress callback: what it was told last, and where it is
    // told next.
    scan_progress told;
    std::uint64_t tell_at = 0;
    std::function<bool(std::uint64_t, bool)> on_walk;

    // The search over the bytes walks read past the search's block, as the
    // walks read them, so that the search does not read them again: a big
    // container is read once. Positions from scout_from up to scout_to -
    // carry are searched, the walks' bytes reaching scout_to without a
    // break; scouted holds, in order, those of them that pass the header
    // checks (the search goes on from the first of them itself).
    bool scouting = false;
    std::uint64_t scout_from = 0;
    std::uint64_t scout_to = 0;
    std::uint8_t seam[carry] = {};  // the bytes before scout_to
    std::vector<std::uint64_t> scouted;
    std::size_t scouted_next = 0;
    static constexpr std::size_t most_scouted = 1 << 16;

    // Before a walk from the block: scouting starts at its end, unless it
    // already goes on from there.
    void scout_block()
    {
        if (scout_from <= base + limit && scout_to >= base + length && scout_to != 0)
            return;
        scouted.clear();
        scouted_next = 0;
        scouting = length - limit == carry;
        scout_from = scouting ? base + limit : 0;
        scout_to = scouting ? base + length : 0;
        if (scouting)
            std::memcpy(seam, data + limit, carry);
    }

    // A position that passes the header checks; false once there are too
    // many, and the search must see from there on itself.
    bool scout_found(std::uint64_t position)
    {
        if (scouted.size() - scouted_next == most_scouted) {
            scouting = false;
            scout_to = position + carry;
            return false;
        }
        if (scouted_next != 0 && scouted_next == scouted.size()) {
            scouted.clear();
            scouted_next = 0;
        }
        scouted.push_back(position);
        return true;
    }

    // A walk's read: the bytes from scout_to on are searched.
    void scout(std::uint64_t position, const std::uint8_t *bytes, std::size_t n)
    {
        if (!scouting || position > scout_to || position + n <= scout_to)
            return;
        const std::uint8_t *fresh = bytes + (scout_to - position);
        const std::size_t m = n - static_cast<std::size_t>(scout_to - position);
        // Headers that start in the seam and end in the fresh bytes.
        std::uint8_t joined[2 * carry];
        const std::size_t joining = std::min(m, carry);
        std::memcpy(joined, seam, carry);
        std::memcpy(joined + carry, fresh, joining);
        for (std::size_t i = 0; i < joining; ++i)
            if (joined[i] == intro_0 && joined[i + 1] == intro_1 && joined[i + 2] == intro_2 &&
                header_fault(joined + i) == nullptr && !scout_found(scout_to - carry + i))
                return;
        if (m > carry) {
            const std::size_t fresh_limit = m - carry;
            for (std::size_t j = 0; (j = next_intro(fresh, j, fresh_limit)) < fresh_limit; ++j)
                if (header_fault(fresh + j) == nullptr && !scout_found(scout_to + j))
                    return;
            std::memcpy(seam, fresh + fresh_limit, carry);
        } else {
            std::memmove(seam, seam + m, carry - m);
            std::memcpy(seam + carry - m, fresh, m);
        }
        scout_to += m;
    }

    // At the end of a block: where the search goes on, past what walks have
    // searched for it; base + limit when they have not.
    [[nodiscard]] std::uint64_t scouted_past() 
    {
        const std::uint64_t next_base = base + limit;
        if (scout_to < carry || scout_from > next_base || scout_to - carry <= next_base)
            return next_base;
        while (scouted_next < scouted.size() && scouted[scouted_next] < next_base)
            ++scouted_next;
        const std::uint64_t searched = scout_to - carry;
        return scouted_next < scouted.size() ? std::min(scouted[scouted_next], searched) : searched;
    }

    impl()
    {
        storage.resize(4096 + front + largest_block + 64);
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(storage.data());
        read_at = storage.data() + (4096 - address % 4096) % 4096 + front;
        choose_search();
    }

    // Tells the callback once position has come far enough; positions of a
    // walk lie ahead of the search, so the one told never goes back.
    void tell(std::uint64_t position)
    {
        if (position < tell_at)
            return;
        told.position = std::max(told.position, position);
        told.unreadable = in->unreadable().size();
        tell_at = told.position + progress_bytes;
        options.progress(told);
    }

    bool read_block()
    {
        std::size_t got = 0;
        if (!in->read_at(base + kept, read_at, options.block_size, got)) {
            failure = stopped_by(scan_failure::step::search, base, in->failure());
            done = true;
            return false;
        }
        last = got < options.block_size;
        data = read_at - kept;
        length = kept + got;
        any_bad = !in->unreadable().empty();
        // A header may start at every position before limit.
        limit = length > carry ? length - carry : 0;
        at = static_cast<std::size_t>(resume - base);
        have_block = true;
        return true;
    }

    std::optional<candidate> next()
    {
        while (!done) {
            if (!have_block && !read_block())
                return std::nullopt;
            for (std::size_t i = at; i < limit && (i = next_intro(data, i, limit)) < limit;) {
                const std::uint64_t offset = base + i;
                if (header_fault(data + i) != nullptr ||
                    (any_bad && in->unreadable_in(offset, offset + header_size))) {
                    ++i;
                    continue;
                }
                scout_block();
                const walk_result r = walk(reader, *in, offset, data, base, length, memo,
                                           options.progress || options.stop ? &on_walk : nullptr);
                if (r.stopped) {
                    failure = stopped_by(scan_failure::step::stopped, offset);
                    done = true;
                    return std::nullopt;
                }
                // A file that cannot be read says nothing of the candidate.
                if (r.failure.cause == fault_kind::read_error || r.failure.cause == fault_kind::seek) {
                    failure = stopped_by(scan_failure::step::candidate, offset, r.failure);
                    done = true;
                    return std::nullopt;
                }
                resume = offset + 1;
                i = static_cast<std::size_t>(resume - base);
                // A complete one that ends past the container it starts in
                // is not inside it: it shares bytes with it, and is given.
                const bool overlapping = r.complete && offset < listed_from && r.end > listed_from;
                if (!options.nested && offset < listed_from && !overlapping) {
                    if (r.complete)
                        ++hidden;
                    continue;
                }
                at = i;
                ++told.candidates;
                if (r.complete)
                    ++told.complete;
                candidate c;
                c.offset = offset;
                c.complete = r.complete;
                c.streams = r.streams;
                c.frames = r.frames;
                c.end = r.end;
                c.failure = r.failure;
                if (options.nested && held.holds(offset) && (!r.complete || r.end <= held.end))
                    c.inside = held.start;
                if (overlapping)
                    c.overlaps = listed_start;
                if (r.complete) {
                    if (options.nested)
                        held.add(offset, r.end);
                    if (r.end > listed_from) {
                        listed_start = offset;
                        listed_from = r.end;
                    }
                }
                return c;
            }
            if (last) {
                done = true;
                break;
            }
            if (options.progress)
                tell(base + length);
            if (options.between_blocks)
                options.between_blocks();
            if (options.stop && options.stop()) {
                failure = stopped_by(scan_failure::step::stopped, base + limit);
                done = true;
                return std::nullopt;
            }
            if (const std::uint64_t past = scouted_past(); past != base + limit) {
                kept = 0;
                base = past;
                if (resume < base)
                    resume = base;
                have_block = false;
                continue;
            }
            // Keep what may start a header: at most carry bytes.
            kept = length - limit;
            std::memmove(read_at - kept, data + limit, kept);
            base += limit;
            if (resume < base)
                resume = base;
            have_block = false;
        }
        return std::nullopt;
    }
};

scanner::scanner() : impl_(std::make_unique<impl>()) {}
scanner::~scanner() = default;
scanner::scanner(scanner &&) noexcept = default;
scanner &scanner::operator=(scanner &&) noexcept = default;

void scanner::start(input &in, const scan_options &options)
{
    impl &s = *impl_;
    s.in = &in;
    s.options = options;
    if (s.options.block_size == 0 || s.options.block_size > largest_block)
        s.options.block_size = largest_block;
    s.failure = scan_failure{};
    s.hidden = 0;
    s.held = holder{};
    s.listed_start = 0;
    s.listed_from = 0;
    s.kept = 0;
    s.base = 0;
    s.resume = 0;
    s.have_block = false;
    s.done = false;
    s.told = scan_progress{};
    s.told.size = in.size();
    s.tell_at = progress_bytes;
    // Each walk's frames count, however short the walk.
    s.on_walk = [&s](std::uint64_t position, bool frames) {
        if (s.options.progress) {
            if (frames)
                s.tell_at = std::min(s.tell_at, position);
            s.tell(position);
        }
        return s.options.stop && s.options.stop();
    };
    s.memo.begin_file();
    s.scouting = false;
    s.scout_from = 0;
    s.scout_to = 0;
    s.scouted.clear();
    s.scouted_next = 0;
    s.reader.watch_reads([&s](std::uint64_t position, const std::uint8_t *bytes, std::size_t n) {
        s.scout(position, bytes, n);
    });
}

std::optional<candidate> scanner::next()
{
    return impl_->next();
}

const scan_failure &scanner::failure() const
{
    return impl_->failure;
}

std::uint64_t scanner::hidden() const
{
    return impl_->hidden;
}

const std::uint8_t *scanner::held(std::uint64_t position, std::size_t length) const
{
    const impl &s = *impl_;
    if (s.done || !s.have_block || position < s.base || position - s.base > s.length ||
        length > s.length - (position - s.base))
        return nullptr;
    return s.data + (position - s.base);
}

} // namespace yarnel

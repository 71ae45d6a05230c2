// The stream files of a split or a salvage: refusals, buffers flushed
// together, and the cut back to the last frame every file holds.
#include <yarnel/stream_files.h>

#include <yarnel/file_system.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace yarnel {

namespace {

// Page-aligned room shared by the buffers, and the largest one a stream
// gets: 256 KiB each with few streams, 16 KiB each with 509. Every write
// call costs the file system an inode update, so bigger is faster, but 509
// of them must stay within 12 MiB of memory.
constexpr std::size_t page_size = 4096;
constexpr std::size_t buffers_size = 8 << 20;
constexpr std::size_t buffer_max = 256 << 10;
constexpr std::size_t copy_piece = 64 << 10;
// Frame ends kept between flushes (8 bytes each): past them the files are
// flushed, which tiny frames of many streams would otherwise not need.
constexpr std::size_t max_frame_ends = 1 << 18;

constexpr std::size_t buffer_size_for(unsigned count)
{
    const std::size_t share = buffers_size / count / page_size * page_size;
    return share < buffer_max ? share : buffer_max;
}
static_assert(buffer_size_for(1) == buffer_max && buffer_size_for(509) == 16 << 10);

struct identity {
    bool exists = false;
    bool regular = false;
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
};

bool same_file(const identity &a, const identity &b)
{
    return a.exists && b.exists && a.volume == b.volume && a.index == b.index;
}

identity identity_of(const file_facts &facts)
{
    identity f;
    f.exists = true;
    f.regular = facts.kind == input_kind::regular;
    f.volume = facts.volume;
    f.index = facts.index;
    return f;
}

identity identity_of(file_system &fs, const std::string &name)
{
    file_facts facts;
    int error = 0;
    return fs.look(name.c_str(), true, facts, error) ? identity_of(facts) : identity();
}

identity identity_of(writable_file &file)
{
    file_facts facts;
    int error = 0;
    return file.facts(facts, error) ? identity_of(facts) : identity();
}

bool is_symbolic_link(file_system &fs, const std::string &name)
{
    file_facts facts;
    int error = 0;
    return fs.look(name.c_str(), false, facts, error) && facts.link;
}

// The file's size, or -1.
std::int64_t size_of(writable_file &file)
{
    file_facts facts;
    int error = 0;
    return file.facts(facts, error) ? static_cast<std::int64_t>(facts.size) : -1;
}

// Cuts the file back to keep bytes; never makes it longer, and leaves one
// of that size alone: a truncate to a file's own size makes some file
// systems (ext4) write the whole file out when it is closed. False with
// error (0 for a file shorter than keep).
bool truncate_to(writable_file &file, std::uint64_t keep, int &error)
{
    file_facts facts;
    if (!file.facts(facts, error))
        return false;
    if (facts.size < keep) {
        error = 0;
        return false;
    }
    return facts.size == keep || file.truncate(keep, error);
}

identity identity_of(const input &in)
{
    identity f;
    if (!in.is_open())
        return f;
    f.exists = true;
    f.regular = in.kind() == input_kind::regular;
    f.volume = in.volume();
    f.index = in.index();
    return f;
}

// Why stream file index is refused: it is the input, or the same regular
// file as an earlier stream's; "" when it is not. Devices such as
// /dev/null may take several streams.
std::string refusal(const std::vector<std::string> &names, unsigned index, const identity &name,
                    const identity &in, const identity *earlier)
{
    if (same_file(name, in))
        return "stream file " + names[index] + " is the input";
    for (unsigned j = 0; name.regular && j < index; ++j)
        if (same_file(name, earlier[j]))
            return "stream file " + names[index] + " is stream file " + names[j];
    return "";
}

using stop_test = std::function<bool()>;

// A stream file and its buffer, which takes writes as a fully buffered
// stdio stream does, so that the same sizes of write reach the system: what
// fits is kept; past that the buffer is written out full, then whole
// buffers' worth straight from the caller, the rest kept. A fresh buffer
// has no room until the first write that does not fit.
struct output {
    std::unique_ptr<writable_file> file;
    std::string name;
    std::uint8_t *data = nullptr;   // its buffer
    std::size_t buffer = 0;         // the buffer's size
    std::size_t held = 0;           // bytes in it not yet written
    bool armed = false;             // its room in use
    std::uint64_t written = 0;      // handed to the stream
    std::uint64_t frame_start = 0;  // written when the current frame began
    std::uint64_t flushed = 0;      // written at the last flush that worked for every file
    std::uint64_t pending = 0;      // handed to the stream since then

    // All of length bytes to the file, a write that is short or
    // interrupted tried again: not when the signal asked stop for a stop,
    // which a write blocked on a pipe would otherwise never let through.
    // False with error.
    bool write_all(const std::uint8_t *bytes, std::size_t length, int &error, const stop_test *stop)
    {
        while (length != 0) {
            const long long n = file->write(bytes, length, error);
            if (n < 0 && error == EINTR && !(stop != nullptr && *stop && (*stop)()))
                continue;
            if (n <= 0) {
                // A write of nothing is a full disk that gave no reason.
                if (n == 0)
                    error = ENOSPC;
                return false;
            }
            bytes += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // The buffer written out. It is emptied even when that fails, as
    // stdio's is: what it held may be on the disk in part.
    bool drain(int &error, const stop_test *stop)
    {
        const std::size_t n = held;
        held = 0;
        return n == 0 || write_all(data, n, error, stop);
    }

    bool put(const std::uint8_t *bytes, std::size_t length, int &error, const stop_test *stop)
    {
        const std::size_t room = armed ? buffer - held : 0;
        const std::size_t first = length < room ? length : room;
        std::memcpy(data + held, bytes, first);
        held += first;
        bytes += first;
        length -= first;
        if (length == 0)
            return true;
        armed = true;
        if (!drain(error, stop))
            return false;
        const std::size_t direct = length - length % buffer;
        if (direct != 0 && !write_all(bytes, direct, error, stop))
            return false;
        std::memcpy(data, bytes + direct, length - direct);
        held = length - direct;
        return true;
    }
};

error_kind kind_of(write_step step)
{
    switch (step) {
    case write_step::none:
        return error_kind::none;
    case write_step::refused:
        return error_kind::refused;
    case write_step::create:
        return error_kind::create;
    case write_step::empty:
    case write_step::roll_back:
        return error_kind::truncate;
    case write_step::write:
    case write_step::flush:
        return error_kind::write;
    case write_step::read:
        return error_kind::read;
    case write_step::stop:
        return error_kind::stopped;
    case write_step::close:
        return error_kind::close;
    }
    return error_kind::none;
}

// The failure of a run, kept as the first one met.
struct run_failure : write_failure {
    void set(write_step at, std::string words, int errno_code = 0, std::string file = {})
    {
        step = at;
        kind = kind_of(at);
        what = std::move(words);
        code = errno_code;
        path = std::move(file);
    }
};

} // namespace

std::string prefixed_stream_name(const std::string &prefix, unsigned index)
{
    char suffix[sizeof "_000"];
    (void)std::snprintf(suffix, sizeof suffix, "_%03u", index);
    return prefix + suffix;
}

stream_naming prefix_naming(std::string prefix)
{
    return [prefix = std::move(prefix)](unsigned index) { return prefixed_stream_name(prefix, index); };
}


struct stream_files::impl {
    explicit impl(file_system &system) : fs(system) {}

    file_system &fs;
    std::vector<output> outputs;
    std::uint8_t *buffers = nullptr;  // buffers_size bytes, page-aligned
    std::vector<std::uint8_t> copy;
    bool open = false;
    bool in_frame = false;
    bool write_failed = false;  // what the buffers hold may not be what reaches the files
    std::uint64_t frames = 0;
    std::uint64_t frames_flushed = 0;
    // Where each frame written since the last flush ends in every file,
    // frame after frame: after a write fails, the last frame that every
    // file holds whole on the disk is found among them.
    std::vector<std::uint64_t> frame_ends;
    std::vector<std::string> not_cut;
    run_failure failure;
    // The caller's stop while a frame of the salvage is taken.
    const stop_test *stop_now = nullptr;

    ~impl()
    {
        if (buffers != nullptr)
            ::operator delete(buffers, std::align_val_t(page_size));
    }

    bool fail(write_step step, std::string what, int error, const std::string &file = {})
    {
        failure.set(step, std::move(what), error, file);
        if (step == write_step::write || step == write_step::flush || step == write_step::roll_back)
            write_failed = true;
        cut();
        return false;
    }

    // A call out of turn: told as a refusal unless a failure came first,
    // the files cut back as after any failure.
    bool misuse(std::string what)
    {
        if (!failure)
            failure.set(write_step::refused, std::move(what));
        cut();
        return false;
    }

    // What both ways of creating begin with: the files of an earlier
    // create cut back and let go, the count checked, the names made.
    bool begin_create(unsigned count, const stream_naming &naming, std::vector<std::string> &names)
    {
        cut();
        outputs.clear();
        failure = run_failure();
        not_cut.clear();
        frames = frames_flushed = 0;
        write_failed = false;
        in_frame = false;
        if (count == 0 || count > max_streams) {
            failure.set(write_step::refused, "no stream count from 1 to 509: " + std::to_string(count));
            return false;
        }
        for (unsigned i = 0; i < count; ++i)
            names.push_back(naming(i));
        return true;
    }

    void cut()
    {
        if (!open)
            return;
        open = false;
        // Once a write has failed, what the buffers held may never have
        // reached the files, whatever a later flush says: the boundary kept
        // is the last frame written since the last flush that worked whose
        // bytes every file holds, by its length on the disk, else that flush.
        // Every buffer is written out all the same, as closing a stdio
        // stream would, so that the files hold as many frames as they can.
        bool all = !write_failed;
        for (output &o : outputs) {
            int error = 0;
            if (!o.drain(error, stop_now))
                all = false;
        }
        std::vector<std::int64_t> sizes;
        for (output &o : outputs)
            sizes.push_back(size_of(*o.file));
        const std::size_t count = outputs.size();
        std::size_t held = 0;  // frames since the last flush that every file holds
        if (!all && count != 0) {
            for (std::size_t k = frame_ends.size() / count; k != 0 && held == 0; --k) {
                bool whole = true;
                for (std::size_t i = 0; i < count && whole; ++i)
                    whole = sizes[i] >= 0 && frame_ends[(k - 1) * count + i] <= static_cast<std::uint64_t>(sizes[i]);
                if (whole)
                    held = k;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            output &o = outputs[i];
            const std::uint64_t keep = all ? (in_frame ? o.frame_start : o.written)
                                           : held != 0 ? frame_ends[(held - 1) * count + i] : o.flushed;
            int error = 0;
            const bool done = sizes[i] >= 0 && truncate_to(*o.file, keep, error);
            // A close may report a write that never reached the disk: that
            // file does not hold its frames whole either.
            const bool closed = o.file->close(error);
            o.file.reset();
            o.written = keep;
            if (!closed && !failure)
                failure.set(write_step::close, "fclose " + o.name, error, o.name);
            if (!done || !closed)
                not_cut.push_back(o.name);
        }
        if (!all)
            frames = frames_flushed + held;
        in_frame = false;
        frame_ends.clear();
    }

    // Flushes every file: a frame boundary the files can be cut back to.
    bool flush_point()
    {
        for (output &o : outputs) {
            int error = 0;
            if (!o.drain(error, stop_now))
                return fail(write_step::flush, "fflush " + o.name, error, o.name);
        }
        for (output &o : outputs) {
            o.flushed = o.written;
            o.pending = 0;
        }
        frames_flushed = frames;
        frame_ends.clear();
        return true;
    }

    // Closes every file opened so far and removes those this run created:
    // not a link in a new file's place, which was there before.
    void give_up(const std::vector<bool> &new_file)
    {
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            outputs[k].file.reset();
            int error = 0;
            if (new_file[k] && !is_symbolic_link(fs, outputs[k].name))
                (void)fs.remove(outputs[k].name.c_str(), error);
        }
        outputs.clear();
    }
};

stream_files::stream_files() : impl_(std::make_unique<impl>(native_file_system())) {}

stream_files::stream_files(file_system &system) : impl_(std::make_unique<impl>(system)) {}

stream_files::~stream_files()
{
    impl_->cut();
}

bool stream_files::create(unsigned count, const stream_naming &naming, const input &in,
                          const std::function<void(unsigned, const std::string &)> &created,
                          const std::vector<kept_file> &kept)
{
    impl &m = *impl_;
    std::vector<std::string> names;
    if (!m.begin_create(count, naming, names))
        return false;
    const identity input_file = identity_of(in);
    file_system &fs = m.fs;
    // A kept file that does not exist yet may be reached through a link to
    // a stream file's name: looked at again once each file exists.
    const auto kept_refusal = [&](unsigned index, const identity &name) {
        for (const kept_file &k : kept)
            if (same_file(name, identity_of(fs, k.name)))
                return "stream file " + names[index] + " is " + k.what;
        return std::string();
    };
    // Every name as it is now, before any file is created.
    {
        std::vector<identity> now;
        for (unsigned i = 0; i < count; ++i) {
            now.push_back(identity_of(fs, names[i]));
            std::string why = refusal(names, i, now[i], input_file, now.data());
            if (why.empty())
                why = kept_refusal(i, now[i]);
            if (!why.empty()) {
                m.failure.set(write_step::refused, std::move(why));
                return false;
            }
        }
    }
    if (m.buffers == nullptr)
        m.buffers = static_cast<std::uint8_t *>(::operator new(buffers_size, std::align_val_t(page_size)));
    const std::size_t buffer_size = buffer_size_for(count);
    std::vector<identity> opened;
    std::vector<bool> new_file;
    for (unsigned i = 0; i < count; ++i) {
        output o;
        o.name = names[i];
        // Again as each is created: a link may lead to an earlier stream's
        // file only once that exists.
        const identity before = identity_of(fs, o.name);
        std::string late = refusal(names, i, before, input_file, opened.data());
        if (!late.empty()) {
            m.give_up(new_file);
            m.failure.set(write_step::refused, std::move(late));
            return false;
        }
        // Opened without truncating, emptied once all are open: a name that
        // cannot be opened leaves the files of an earlier run as they were.
        int error = 0;
        o.file = fs.open_write(o.name.c_str(), write_mode::append, 0666, error);
        if (o.file == nullptr) {
            m.give_up(new_file);
            m.failure.set(write_step::create, "fopen output " + o.name, error, o.name);
            return false;
        }
        o.data = m.buffers + i * buffer_size;
        o.buffer = buffer_size;
        opened.push_back(identity_of(*o.file));
        new_file.push_back(!before.exists);
        m.outputs.push_back(std::move(o));
        std::string kept_now = kept_refusal(i, opened.back());
        if (!kept_now.empty()) {
            m.give_up(new_file);
            m.failure.set(write_step::refused, std::move(kept_now));
            return false;
        }
        if (created)
            created(i, m.outputs.back().name);
    }
    for (output &o : m.outputs) {
        int error = 0;
        if (!truncate_to(*o.file, 0, error)) {
            const std::string name = o.name;
            m.give_up(new_file);
            m.failure.set(write_step::empty, "ftruncate " + name, error, name);
            return false;
        }
    }
    m.open = true;
    return true;
}

bool stream_files::create_in_turn(unsigned count, const stream_naming &naming, const input &in)
{
    impl &m = *impl_;
    std::vector<std::string> names;
    if (!m.begin_create(count, naming, names))
        return false;
    const identity input_file = identity_of(in);
    file_system &fs = m.fs;
    if (m.buffers == nullptr)
        m.buffers = static_cast<std::uint8_t *>(::operator new(buffers_size, std::align_val_t(page_size)));
    const std::size_t buffer_size = buffer_size_for(count);
    std::vector<identity> opened;
    // The files opened so far are closed and left as they are.
    const auto stop_here = [&m] {
        for (output &o : m.outputs)
            o.file.reset();
        return false;
    };
    for (unsigned i = 0; i < count; ++i) {
        std::string why = refusal(names, i, identity_of(fs, names[i]), input_file, opened.data());
        if (!why.empty()) {
            m.failure.set(write_step::refused, std::move(why));
            return stop_here();
        }
        output o;
        o.name = names[i];
        int error = 0;
        o.file = fs.open_write(o.name.c_str(), write_mode::append, 0666, error);
        if (o.file == nullptr) {
            m.failure.set(write_step::create, "fopen output " + o.name, error, o.name);
            return stop_here();
        }
        if (!truncate_to(*o.file, 0, error)) {
            m.failure.set(write_step::empty, "ftruncate " + o.name, error, o.name);
            o.file.reset();
            m.outputs.push_back(std::move(o));
            return stop_here();
        }
        o.data = m.buffers + i * buffer_size;
        o.buffer = buffer_size;
        opened.push_back(identity_of(*o.file));
        m.outputs.push_back(std::move(o));
    }
    m.open = true;
    return true;
}

unsigned stream_files::count() const
{
    return static_cast<unsigned>(impl_->outputs.size());
}

bool stream_files::is_open() const
{
    return impl_->open;
}

const std::string &stream_files::name(unsigned stream) const
{
    return impl_->outputs[stream].name;
}

std::uint64_t stream_files::bytes(unsigned stream) const
{
    return impl_->outputs[stream].written;
}

std::uint64_t stream_files::frames() const
{
    return impl_->frames;
}

bool stream_files::begin_frame(const std::uint32_t *chunk_sizes, unsigned whole)
{
    impl &m = *impl_;
    if (!m.open)
        return m.misuse("no stream files are open");
    if (whole > m.outputs.size())
        return m.misuse("a frame of " + std::to_string(whole) + " chunks for " + std::to_string(m.outputs.size()) +
                        " stream files");
    bool before = false;
    for (unsigned i = 0; i < whole && i < m.outputs.size(); ++i)
        before = before || m.outputs[i].pending + chunk_sizes[i] > m.outputs[i].buffer;
    // Else a buffer would be written out halfway through the frame, and a
    // failure then could not be told from one in an earlier frame.
    if (before && !m.flush_point())
        return false;
    for (output &o : m.outputs)
        o.frame_start = o.written;
    m.in_frame = true;
    return true;
}

bool stream_files::write(unsigned stream, const std::uint8_t *data, std::size_t length)
{
    impl &m = *impl_;
    if (!m.open)
        return m.misuse("no stream files are open");
    if (!m.in_frame)
        return m.misuse("no frame begun to write in");
    if (stream >= m.outputs.size())
        return m.misuse("no stream file " + std::to_string(stream) + " of " + std::to_string(m.outputs.size()));
    output &o = m.outputs[stream];
    int error = 0;
    if (!o.put(data, length, error, m.stop_now))
        return m.fail(write_step::write, "fwrite " + o.name, error, o.name);
    o.written += length;
    o.pending += length;
    return true;
}

bool stream_files::end_frame()
{
    impl &m = *impl_;
    if (!m.open)
        return m.misuse("no stream files are open");
    if (!m.in_frame)
        return m.misuse("no frame begun to end");
    m.in_frame = false;
    ++m.frames;
    bool overflow = false;
    for (const output &o : m.outputs) {
        m.frame_ends.push_back(o.written);
        overflow = overflow || o.written - o.frame_start >= o.buffer;
    }
    if (overflow || m.frame_ends.size() >= max_frame_ends)
        return m.flush_point();
    return true;
}

bool stream_files::drop_frame()
{
    impl &m = *impl_;
    if (!m.open)
        return m.misuse("no stream files are open");
    if (!m.in_frame)
        return m.misuse("no frame begun to drop");
    // Every file flushed, a frame boundary they all hold, then cut back to
    // where the frame began.
    if (!m.flush_point())
        return false;
    // The frame's start is the point to go back to for every file before
    // any is cut: a cut that fails then leaves the others cut back too, and
    // the failing file told.
    for (output &o : m.outputs)
        o.flushed = o.frame_start;
    for (output &o : m.outputs) {
        if (o.written == o.frame_start)
            continue;
        // Opened to append: the next write goes where the file now ends.
        int error = 0;
        if (!truncate_to(*o.file, o.frame_start, error))
            return m.fail(write_step::roll_back, "ftruncate " + o.name, error, o.name);
        o.written = o.frame_start;
    }
    m.frame_ends.clear();
    m.in_frame = false;
    return true;
}

frame_kept stream_files::take_frame(const frame &f, unsigned whole, salvage_chunks &chunks,
                                    const std::function<bool()> &stop)
{
    impl &m = *impl_;
    struct asking {
        impl &writer;
        ~asking() { writer.stop_now = nullptr; }
    } asked{m};
    m.stop_now = &stop;
    // Closed files and too few of them are begin_frame's to tell.
    if (m.open && whole <= m.outputs.size() && whole > f.chunk_sizes.size()) {
        m.misuse(std::to_string(whole) + " chunks asked of a frame of " + std::to_string(f.chunk_sizes.size()));
        return frame_kept::failed;
    }
    if (!begin_frame(f.chunk_sizes.data(), whole))
        return frame_kept::failed;
    if (m.copy.empty())
        m.copy.resize(copy_piece);
    for (unsigned i = 0; i < whole; ++i) {
        for (std::uint64_t left = f.chunk_sizes[i]; left != 0;) {
            if (stop && stop()) {
                m.failure.position = chunks.position();
                m.fail(write_step::stop, "", 0);
                return frame_kept::failed;
            }
            const std::size_t n = left < copy_piece ? static_cast<std::size_t>(left) : copy_piece;
            if (!chunks.read(m.copy.data(), n)) {
                const fault &x = chunks.failure();
                if (x.cause == fault_kind::unreadable)
                    return drop_frame() ? frame_kept::unreadable : frame_kept::failed;
                m.failure.input = x;
                m.failure.position = chunks.position();
                m.fail(write_step::read, x.message(), 0);
                return frame_kept::failed;
            }
            if (!write(i, m.copy.data(), n))
                return frame_kept::failed;
            left -= n;
        }
    }
    return end_frame() ? frame_kept::kept : frame_kept::failed;
}

bool stream_files::finish()
{
    impl &m = *impl_;
    if (!m.open)
        return !m.failure;
    // A write error on a buffered stream may only show when it is flushed.
    if (!m.flush_point())
        return false;
    m.open = false;
    bool closed = true;
    for (output &o : m.outputs) {
        int error = 0;
        const bool done = o.file->close(error);
        o.file.reset();
        if (!done && closed) {
            m.failure.set(write_step::close, "fclose " + o.name, error, o.name);
            closed = false;
        }
    }
    return closed;
}

const std::vector<std::string> &stream_files::cut_back()
{
    impl_->cut();
    return impl_->not_cut;
}

const write_failure &stream_files::failure() const
{
    return impl_->failure;
}

stream_files_sink::stream_files_sink(stream_files &files, stream_naming naming, const input &in)
    : files_(files), naming_(std::move(naming)), in_(in)
{
}

void stream_files_sink::stop_when(std::function<bool()> stop)
{
    stop_ = std::move(stop);
}

void stream_files_sink::on_created(std::function<void(unsigned, const std::string &)> created)
{
    created_ = std::move(created);
}

void stream_files_sink::keep_apart(std::vector<kept_file> kept)
{
    kept_ = std::move(kept);
}

void stream_files_sink::start(const salvage_start &found)
{
    found_ = found;
}

frame_kept stream_files_sink::take_frame(const frame &f, unsigned whole, salvage_chunks &chunks)
{
    if (!created_once_) {
        created_once_ = true;
        if (!files_.create(found_.stream_count, naming_, in_, created_, kept_))
            return frame_kept::failed;
    }
    return files_.take_frame(f, whole, chunks, stop_);
}

void stream_files_sink::take_gap(const salvage_gap &g)
{
    ++gaps_;
    skipped_ += g.to - g.from;
    lost_ += g.lost;
}

} // namespace yarnel

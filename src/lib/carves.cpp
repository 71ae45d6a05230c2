// Carves written under a temporary name, flushed, renamed into place and the
// folder flushed, one by one or in batches.
#include <yarnel/carves.h>

#include "paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#ifndef _WIN32
#include <pthread.h>
#endif

namespace yarnel {

namespace {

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

name_facts look(file_system &fs, const std::string &path, bool follow = false)
{
    name_facts f;
    file_facts facts;
    int ignored = 0;
    if (!fs.look(path.c_str(), follow, facts, ignored))
        return f;
    f.exists = true;
    f.link = facts.link;
    f.regular = facts.kind == input_kind::regular;
    f.directory = facts.kind == input_kind::directory;
    f.id = {facts.volume, facts.index};
    return f;
}

using paths::base_name;
using paths::directory_of;
using paths::directory_prefix;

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
    // same names. Atomic: the Python module carves on many threads at once.
    static std::atomic<std::uint64_t> state{0};
    static std::atomic<bool> seeded{false};
    if (!seeded.load()) {
        std::random_device source;
        state.store(static_cast<std::uint64_t>(source()) << 32 ^ source());
        seeded.store(true);
#ifndef _WIN32
        static std::once_flag forks_watched;
        std::call_once(forks_watched, [] { (void)pthread_atfork(nullptr, nullptr, [] { seeded.store(false); }); });
#endif
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 3; ++i) {
        // splitmix64
        std::uint64_t x = state.fetch_add(0x9E3779B97F4A7C15u) + 0x9E3779B97F4A7C15u;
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


// Windows has no call that flushes many files at once: each carve is
// flushed as it ends, and the batch renamed at the commit.
#ifdef _WIN32
constexpr bool flushed_at_end = true;
#else
constexpr bool flushed_at_end = false;
#endif

struct carve_entry {
    std::string target;
    std::string temporary;
    error failure;
    bool renamed = false;
    bool watched = false;
    file_identity id;
    file_identity source;
    std::string key;
    std::unique_ptr<writable_file> file;
};

} // namespace

struct carves::impl {
    impl(std::string dir, carve_mode m, file_system &system)
        : directory(std::move(dir)), prefix(directory_prefix(directory)), mode(m), fs(system)
    {
        const name_facts d = look(fs, directory.empty() ? "." : directory, true);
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
    std::unique_ptr<folder> opened;
    // Tried, and failed, one by one: tried again for the flush.
    bool folder_failed = false;
    std::string batch_directory;
    long name_max = 0;
    error directory_failure;
    error read_failure;

    // Bytes read from an input for the carves that lie in them.
    std::unique_ptr<std::uint8_t[]> buffer;
    const input *copied_in = nullptr;
    std::uint64_t copied_from = 0;
    std::size_t copied_length = 0;

    // One by one, carves settle as they end: the watch's slots are taken
    // again in turn.
    static std::size_t watch_slot(std::size_t slot) { return slot % max_batch_carves; }

    void settle(carve_entry &c, std::size_t slot)
    {
        if (c.watched && watch != nullptr)
            watch->settled(watch_slot(slot));
        c.watched = false;
    }

    // The carve has failed: its file closed and removed.
    void fail(std::size_t slot, const error &why)
    {
        carve_entry &c = batch[slot];
        c.file.reset();
        if (c.watched) {
            int ignored = 0;
            (void)fs.remove(c.temporary.c_str(), ignored);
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
    // One by one, a slot is free again once the carve that had it ended.
    if (slot >= max_batch_carves &&
        (mode == carve_mode::batch || batch[slot - max_batch_carves].watched || batch[slot - max_batch_carves].file)) {
        c.failure = failed(error_kind::create, "stage", EMFILE);
        c.failure.path = c.target;
        return;
    }
    if (!opened && !folder_failed) {
        batch_directory = directory_of(c.target);
        const std::string name = batch_directory.empty() ? "." : batch_directory;
        // Opened now, not at the commit: syncfs then reports the write-back
        // errors of every file written since.
        int code = 0;
        opened = fs.open_folder(name.c_str(), code);
        if (!opened) {
            // One by one, each carve is flushed on its own: the folder is
            // wanted only after the rename, and tried again then.
            if (mode == carve_mode::one_by_one) {
                folder_failed = true;
            } else {
                c.failure = failed(error_kind::open, "open directory " + name, code);
                c.failure.path = name;
                return;
            }
        }
        name_max = opened ? opened->name_limit() : 0;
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
        if (watch != nullptr && !watch->making(watch_slot(slot), name)) {
            c.failure = failed(error_kind::create, "malloc", ENOMEM);
            c.failure.path = c.target;
            return;
        }
        c.watched = true;
        int code = 0;
        c.file = fs.open_write(name.c_str(), write_mode::create_new, exists ? bits : 0666, code);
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
    int code = 0;
    if (exists)
        (void)c.file->set_permissions(bits, code);
    file_facts made;
    if (!c.file->facts(made, code)) {
        fail(slot, failed(error_kind::create, "fstat", code));
        return;
    }
    c.id = {made.volume, made.index};
    pending_files.insert(c.id);
}

void carves::impl::flush_batch()
{
    // Every carve on the disk before any name is: one syncfs writes them
    // all, where a flush of each would wait for the disk once a file. A file
    // system that fails it, or one that says nothing of it, has each file
    // flushed on its own, which also tells which of them failed. (Before
    // Linux 5.8 syncfs told no write-back errors.)
    int code = 0;
    if (opened->sync_files(code))
        return;
    for (std::size_t slot = 0; slot < batch.size(); ++slot) {
        carve_entry &c = batch[slot];
        if (c.failure)
            continue;
        std::unique_ptr<writable_file> again = fs.open_sync(c.temporary.c_str(), code);
        file_facts now;
        if (!again || !again->facts(now, code)) {
            fail(slot, failed(error_kind::sync, "open temporary file to flush it", code));
        } else if (now.volume != c.id.volume || now.index != c.id.index) {
            settle(c, slot);
            c.failure = failed(error_kind::rename, "the temporary file was replaced before the rename");
            c.failure.path = c.target;
        } else if (!again->sync(code)) {
            fail(slot, failed(error_kind::sync, "fsync", code));
        }
    }
}

// Renames the carves of [first, end) that are whole, then flushes the folder.
void carves::impl::put_in_place(std::size_t first, std::size_t end)
{
    bool renamed = false;
    // One by one, the folder's failure is told of the carve just ended.
    if (mode == carve_mode::one_by_one)
        directory_failure = error();
    // Held off once for the renames: each name is let go with its rename.
    if (watch != nullptr)
        watch->hold();
    for (std::size_t slot = first; slot < end; ++slot) {
        carve_entry &c = batch[slot];
        if (c.failure || c.renamed)
            continue;
        int code = 0;
        if (!flushed_at_end) {
            // A temporary file removed or replaced meanwhile is not renamed,
            // and what is there now is not ours to remove.
            file_facts named;
            if (!fs.look(c.temporary.c_str(), false, named, code)) {
                settle(c, slot);
                c.failure = failed(error_kind::rename, "temporary file before the rename", code);
                c.failure.path = c.target;
                continue;
            }
            if (named.volume != c.id.volume || named.index != c.id.index) {
                settle(c, slot);
                c.failure = failed(error_kind::rename, "the temporary file was replaced before the rename");
                c.failure.path = c.target;
                continue;
            }
        }
        if (!fs.rename(c.temporary.c_str(), c.target.c_str(), code)) {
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
    if (!opened)
        opened = fs.open_folder(name.c_str(), code);
    if (!opened) {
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
    const name_facts existing = look(s.fs, out.target);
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
                                    short_read ? 0 : (read ? EIO : in.failure().code));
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
    if (s.mode == carve_mode::one_by_one || flushed_at_end) {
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
        const name_facts f = look(s.fs, folder.empty() ? "." : folder, true);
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
    if (s.mode == carve_mode::batch && !flushed_at_end)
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
    s.folder_failed = false;
    s.bytes = 0;
    s.directory_failure = error();
    s.pending_names.clear();
    s.pending_folded.clear();
    s.pending_files.clear();
    s.pending_beyond_ascii = false;
}

} // namespace yarnel

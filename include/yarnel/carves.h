// Carves: containers written out of an input to DIR/NAME@0xOFFSET.bin.
//
// Each carve is written under a temporary name in DIR (".yarnel-RANDOM.tmp",
// short whatever the target's length), flushed to the disk, renamed over its
// target and the folder flushed, so that a target never holds half a carve.
// One by one (each flushed on its own), or in batches of up to
// max_batch_carves (all flushed at once, then renamed together). A carve is
// refused before anything is written when its target is a symbolic link, a
// file the caller keeps (a file being scanned), anything but a regular file,
// or would take the name of an earlier carve of another file. Failures are
// values; nothing here ends the process or installs a signal handler: a
// caller that removes temporaries on a signal is told of each through a
// temporary_watch.
//
//     yarnel::carves out("out", yarnel::carve_mode::batch);
//     const yarnel::carve_start c = out.begin("disk.img", source, offset);
//     if (c.refusal) ... c.refusal.message() ...
//     else if (out.copy(c.carve, in, offset, end)) out.end(c.carve);
//     ... out.commit(); out.in_place(c.carve), out.failure(c.carve) ...
//     out.clear();
#pragma once

#include <yarnel/error.h>
#include <yarnel/file_system.h>
#include <yarnel/input.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace yarnel {

// Carves in one batch at most; a carve beyond fails ("stage: Too many open
// files"). One by one, the carves begun and not yet ended at most.
inline constexpr std::size_t max_batch_carves = 1024;
// A batch holding this many bytes is full.
inline constexpr std::uint64_t batch_carve_bytes = 64 << 20;
// copy() reads and writes this much at a time.
inline constexpr std::size_t carve_piece = 256 << 10;

// A file by identity: device and inode, or volume serial and file index.
struct file_identity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    auto operator<=>(const file_identity &) const = default;
};

// Told of each temporary file the carves make and let go, so that a cleanup
// run from a signal handler can remove those pending. Slots are 0 to
// max_batch_carves - 1, each one carve's while it is pending (one by one,
// carve index modulo max_batch_carves).
class temporary_watch {
public:
    temporary_watch() = default;
    temporary_watch(const temporary_watch &) = delete;
    temporary_watch &operator=(const temporary_watch &) = delete;
    virtual ~temporary_watch() = default;

    // Before path is created for slot: from now on a cleanup may remove it.
    // False when it cannot be watched (no memory): it is not made.
    virtual bool making(std::size_t slot, const std::string &path) = 0;
    // The file of slot is no longer the carves': removed, renamed into
    // place, or found to be another's.
    virtual void settled(std::size_t slot) = 0;
    // Around the renames of a commit, and each removal: a cleanup held off
    // finds each name whole or not at all.
    virtual void hold() {}
    virtual void release() {}
};

enum class carve_mode {
    one_by_one,  // each carve flushed on its own at its end()
    batch,       // flushed together at commit(): one syncfs where it tells
};

// What begin() gives: the target's name, and a refusal or the carve's index.
struct carve_start {
    std::string target;
    error refusal;           // kind refused: nothing was written
    std::size_t carve = 0;   // else its index until clear()
};

class carves {
public:
    // Carves into directory ("" for the current one) through fs.
    explicit carves(std::string directory, carve_mode mode = carve_mode::batch,
                    file_system &fs = native_file_system());
    // Pending temporaries are removed.
    ~carves();
    carves(const carves &) = delete;
    carves &operator=(const carves &) = delete;

    [[nodiscard]] const std::string &directory() const;
    void watch(temporary_watch *watch);
    // A file no carve may replace (a file being scanned): "carve T is a
    // scanned file".
    void keep(const file_identity &file);

    // The name a carve of offset in path gets: DIR/NAME@0xOFFSET.bin.
    [[nodiscard]] std::string target_of(const char *path, std::uint64_t offset) const;

    // Begins the carve of the container at offset in the file path, whose
    // identity is source: refused, or staged under a temporary name (which
    // may itself have failed: failure(carve)).
    [[nodiscard]] carve_start begin(const char *path, const file_identity &source, std::uint64_t offset);
    // Appends bytes to the carve; false, the carve failed, when they cannot
    // be written.
    [[nodiscard]] bool write(std::size_t carve, const std::uint8_t *data, std::size_t size);
    // Appends [from, to) of in, read through a buffer of the handle's that
    // keeps what a read brought beyond (the bytes of carves that follow).
    // False when it cannot be read (read_failure() says why, the carve
    // failed with it) or written; stop() is asked between pieces and ends
    // the carve failed, kind stopped.
    [[nodiscard]] bool copy(std::size_t carve, input &in, std::uint64_t from, std::uint64_t to,
                            const std::function<bool()> &stop = {});
    // The input copy() last read from is closed, or another now.
    void forget_reads();
    // The carve is whole. In one_by_one mode it is flushed, renamed into
    // place and the folder flushed; in batch mode it is closed, to be put
    // in place by commit(). False when that fails.
    [[nodiscard]] bool end(std::size_t carve);
    // The carve fails for a reason of the caller's; its temporary removed.
    void fail(std::size_t carve, const error &why);

    // Carves staged since the last clear(), and their bytes written.
    [[nodiscard]] std::size_t pending() const;
    [[nodiscard]] std::uint64_t bytes() const;
    // max_batch_carves carves or batch_carve_bytes bytes: time to commit.
    [[nodiscard]] bool full() const;

    // Whether the pending carves must be in place before the file path is
    // read: it may be one of them (it is not there, lies in DIR, or is one
    // by identity), its carves could meet theirs under one name (a base name
    // that is, or a file system may fold to, one of theirs of another file),
    // or it is of size bytes enough to fill the batch.
    [[nodiscard]] bool commit_before(const char *path, bool exists, const file_identity &file, std::uint64_t size);

    // Every carve ended whole and not failed: on the disk, then renamed
    // over its target, then the folder flushed once. Carves not ended fail.
    void commit();
    [[nodiscard]] const std::string &target(std::size_t carve) const;
    [[nodiscard]] bool in_place(std::size_t carve) const;
    [[nodiscard]] const error &failure(std::size_t carve) const;
    // The temporary file's identity, the carve's once in place.
    [[nodiscard]] file_identity identity(std::size_t carve) const;
    // The folder could not be flushed after the renames: the carves are in
    // place, but their names may not survive a crash. One by one, it tells
    // of the carve last put in place by end().
    [[nodiscard]] const error &directory_failure() const;
    // The last read that copy() could not make: kind read with the input's
    // errno, or code 0 for bytes that ended early ("unexpected EOF").
    [[nodiscard]] const error &read_failure() const;
    // Forgets the batch (a carve still pending fails, its temporary
    // removed); the carves put in place are remembered, so that another
    // file of one of their base names is refused.
    void clear();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace yarnel

// An input file read at any position: a regular file, a block device or
// anything else the platform opens, by a UTF-8 name on every platform.
//
// Made for damaged media. After a read that fails with an I/O error the
// input reads on sector by sector to the bad one, tries it alone (tries times)
// and reads on past it. A run of bad sectors is a dead zone: it is skipped in
// growing steps until a read succeeds, and then read back from there to its
// last bad sector, so that the good bytes on both sides are read while its
// inside is not tried (unless scrape asks for every sector). A sector that
// cannot be read, or was not tried, is never read again and reads back as
// zeros, its range kept in unreadable(). Any other failure is an error the
// caller sees. Nothing here ends the process.
//
//     yarnel::input in;
//     if (!in.open(path)) ... in.failure().message() ...
//     std::size_t got;
//     if (!in.read_at(position, buffer, length, got)) ... in.failure() ...
//     if (in.unreadable_in(position, position + got)) ... zeros there ...
#pragma once

#include <yarnel/error.h>
#include <yarnel/file_system.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace yarnel {

// The bytes from `from` up to, not including, `to`.
struct byte_range {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

struct mapfile;

// How hard bad sectors are worked.
struct read_policy {
    // Reads of a bad sector alone before it counts as unreadable.
    unsigned tries = 1;
    // Every sector inside a dead zone tried too, not only its edges.
    bool scrape = false;
    // Every byte read kept in rescued(), for a mapfile of the run.
    bool map = false;
};

class input {
public:
    // The smallest piece a failed read is retried in.
    static constexpr std::size_t sector_size = 512;

    input();
    ~input();
    // Neither copied nor moved: a reader, a search or a scanner keeps a
    // pointer to the input it reads, which must stay where it is, open,
    // for as long as they use it.
    input(const input &) = delete;
    input &operator=(const input &) = delete;
    input(input &&) = delete;
    input &operator=(input &&) = delete;

    // Opens path for reading; a name that is not a regular file or a block
    // device is opened too, without blocking (a FIFO without a writer), for
    // the caller to refuse by kind(). False with error() when it cannot be
    // opened; an input already open is closed first. Through system, which
    // must outlive the input.
    [[nodiscard]] bool open(const char *path, file_system &system = native_file_system());
    void close();
    [[nodiscard]] bool is_open() const;

    [[nodiscard]] input_kind kind() const;
    // Regular files and block devices: their size, fixed at open().
    [[nodiscard]] bool sized() const;
    [[nodiscard]] std::uint64_t size() const;
    // Identity of the open file: device and inode, or volume serial and
    // file index on Windows.
    [[nodiscard]] std::uint64_t volume() const;
    [[nodiscard]] std::uint64_t index() const;

    // Reads up to length bytes at position into buffer; got is less than
    // length only at the end of the input. Unreadable sectors read as zeros
    // and are added to unreadable(). False on any other failure, with
    // error(); got then counts the bytes read before it.
    [[nodiscard]] bool read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length, std::size_t &got);

    // For this input and every later open.
    void set_policy(const read_policy &policy);

    // Called with the position of each read made while a failed read is
    // worked through (bad sectors, a dead zone), so that a progress line can
    // move while one read takes long; empty for none.
    void set_watcher(std::function<void(std::uint64_t position)> watcher);

    // The last failure of open() or read_at(): of kind open ("fopen
    // NAME") or read ("fread NAME", at the position read), its code the
    // errno. Kept until the next failure, or the next open().
    [[nodiscard]] const error &failure() const;

    // Every unreadable range met so far, in order, neighbours merged.
    // Inline: the searches ask before every probe.
    [[nodiscard]] const std::vector<byte_range> &unreadable() const { return *unreadable_; }
    // The first of them that holds a byte of [from, to), if any.
    [[nodiscard]] std::optional<byte_range> unreadable_in(std::uint64_t from, std::uint64_t to) const;

    // After open(): every byte that map does not mark rescued (+), and every
    // byte past its last block, is unreadable from now on, never read.
    void set_mapfile(const mapfile &map);
    // Of unreadable(), the ranges a mapfile gave.
    [[nodiscard]] const std::vector<byte_range> &from_mapfile() const;
    // With read_policy::map: every byte read so far, in order, neighbours
    // merged.
    [[nodiscard]] const std::vector<byte_range> &rescued() const;
    // Of unreadable(), the ranges never tried: the inside of dead zones.
    [[nodiscard]] const std::vector<byte_range> &untried() const;
    // Reads that failed with an I/O error, and reads that got bytes.
    [[nodiscard]] std::uint64_t failed_reads() const;
    [[nodiscard]] std::uint64_t good_reads() const;

    // Where the stretch from position on that earlier reads got whole ends:
    // position itself when no read has got the byte there. Lets a walk pass
    // over bytes already read, as over many candidates' chunks, in time that
    // does not grow with them.
    [[nodiscard]] std::uint64_t read_through(std::uint64_t position) const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
    read_policy policy_;
    std::function<void(std::uint64_t)> watcher_;
    // impl_'s list, which stays where it is while impl_ lives.
    const std::vector<byte_range> *unreadable_ = nullptr;
};

} // namespace yarnel

// The platform calls the library makes on files, behind one small interface
// so that tests can fail them at will: EIO at a given sector, EINTR, short
// reads. The real file system is the default everywhere.
//
//     yarnel::input in;
//     if (!in.open(path, my_file_system)) ...
//
// Reads only for now; writes, syncs, renames and truncations belong here too
// when the writers take the same road.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace yarnel {

// What an input is: only regular files and block devices have a size.
enum class input_kind { regular, block_device, directory, other };

// What an open learns of a file.
struct file_facts {
    input_kind kind = input_kind::other;
    bool sized = false;
    std::uint64_t size = 0;
    // Device and inode, or volume serial and file index on Windows.
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
};

// A file opened for reading; closed when destroyed.
class readable_file {
public:
    readable_file() = default;
    readable_file(const readable_file &) = delete;
    readable_file &operator=(const readable_file &) = delete;
    virtual ~readable_file() = default;

    // One read of up to length bytes at position: the bytes read, which
    // may be fewer than asked (0 only at the end), or -1 with error set:
    // EIO for a sector that cannot be read, EINTR when interrupted (the
    // caller tries again), anything else a failure of the run.
    virtual long long read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length, int &error) = 0;
};

class file_system {
public:
    file_system() = default;
    file_system(const file_system &) = delete;
    file_system &operator=(const file_system &) = delete;
    virtual ~file_system() = default;

    // Opens path (UTF-8) for reading, without blocking on a FIFO: the file
    // with its facts, or null with error set to an errno.
    virtual std::unique_ptr<readable_file> open_read(const char *path, file_facts &facts, int &error) = 0;
};

// The platform's own file system, shared by every input that is given none.
file_system &native_file_system();

} // namespace yarnel

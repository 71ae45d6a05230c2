// The platform calls the library makes on files, behind one small interface
// so that tests can fail them at will: EIO at a given sector, EINTR, short
// reads and writes, a full disk at a given write, a failed sync. The real
// file system is the default everywhere.
//
//     yarnel::input in;
//     if (!in.open(path, my_file_system)) ...
//     yarnel::stream_files files(my_file_system);
//
// Every call reports a failure as an errno; nothing throws or ends the
// process.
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
    // Looked at without following links: the name is a symbolic link, its
    // kind other (on Windows a reparse point, told beside its target's
    // facts).
    bool link = false;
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

// A file opened for writing; closed when destroyed, without a word on a
// failure: close() tells it.
class writable_file {
public:
    writable_file() = default;
    writable_file(const writable_file &) = delete;
    writable_file &operator=(const writable_file &) = delete;
    virtual ~writable_file() = default;

    // One write of up to length bytes, at the end of a file opened to
    // append, else after the bytes written before: the bytes written, which
    // may be fewer than asked (a disk that is nearly full), or -1 with error
    // set: EINTR when interrupted (the caller tries again), ENOSPC, EIO ...
    // A write of nothing where bytes were asked is a full disk that gave no
    // reason.
    virtual long long write(const std::uint8_t *data, std::size_t length, int &error) = 0;

    // What was written on the disk (fsync). False with error.
    virtual bool sync(int &error) = 0;

    // The file cut (or grown) to size bytes. False with error.
    virtual bool truncate(std::uint64_t size, int &error) = 0;

    // The file's facts now: kind, size and identity. False with error.
    virtual bool facts(file_facts &facts, int &error) = 0;

    // Its permissions set to exactly bits, whatever the umask: a replacing
    // output keeps the mode of the file it replaces. Nothing on Windows.
    virtual bool set_permissions(unsigned bits, int &error) = 0;

    // Closes it: false with error when the system reports a failure (a
    // write-back that failed, on some file systems), the file closed all
    // the same. Any call after it fails with EBADF.
    virtual bool close(int &error) = 0;
};

// A folder outputs are renamed into.
class folder {
public:
    folder() = default;
    folder(const folder &) = delete;
    folder &operator=(const folder &) = delete;
    virtual ~folder() = default;

    // Every file written on the folder's file system since the folder was
    // opened put on the disk at once (syncfs): true only when that is sure.
    // False, error 0 where the file system cannot do it or cannot be
    // trusted to (FUSE answers syncfs without asking its server, which
    // alone puts the files on its disk; Windows has no such call), and false
    // with error when it failed: then each file is synced on its own, which
    // also tells which of them failed.
    virtual bool sync_files(int &error) = 0;

    // The folder's own entries (a rename) on the disk. False with error;
    // EINVAL, ENOTSUP or EOPNOTSUPP from a file system that cannot flush a
    // folder at all. True and nothing done on Windows.
    virtual bool sync(int &error) = 0;

    // The longest name the folder takes; 0 where none is told.
    virtual long name_limit() = 0;
};

// How open_write opens a file.
enum class write_mode {
    // Created if missing, else kept as it is and written at its end; the
    // open does not block on a FIFO without a reader (it fails, ENXIO).
    append,
    // Created here or not at all: EEXIST where any file or link has the
    // name. Shared for reading and deletion on Windows, so that a cleanup
    // can remove it while it is open.
    create_new,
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

    // The calls below are the platform's own unless overridden: a file
    // system made for a test of reads writes as the real one does.

    // Opens path (UTF-8) for writing, closed on exec, with permissions bits
    // less the umask for a file it creates: the file, or null with error.
    virtual std::unique_ptr<writable_file> open_write(const char *path, write_mode mode, unsigned permissions,
                                                      int &error);

    // Opens an existing file, never through a symbolic link, only to look
    // at it and sync it (a temporary closed earlier): writes fail with EBADF.
    // On POSIX it is opened read-only, so truncate fails (EINVAL) while
    // set_permissions still works; on Windows both work. Null with error.
    virtual std::unique_ptr<writable_file> open_sync(const char *path, int &error);

    // The facts of what path names, following links or not: false with
    // error (ENOENT where nothing is there).
    virtual bool look(const char *path, bool follow_links, file_facts &facts, int &error);

    // from renamed to to, replacing what to named. False with error.
    virtual bool rename(const char *from, const char *to, int &error);

    // path removed (a file, not a folder). False with error.
    virtual bool remove(const char *path, int &error);

    // Opens a folder (UTF-8; "." for the current one) to flush it later.
    // Null with error.
    virtual std::unique_ptr<folder> open_folder(const char *path, int &error);
};

// The platform's own file system, shared by every input that is given none.
file_system &native_file_system();

} // namespace yarnel

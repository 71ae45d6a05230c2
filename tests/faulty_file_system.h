// The platform's own file system with the write side failing as it is told:
// a full disk at a given write call or at a given byte, short writes, EINTR,
// EIO from a sync, a truncate or a close. It counts what reached each file.
#pragma once

#include <yarnel/file_system.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class faulty_file_system final : public yarnel::file_system {
public:
    // The write call (1 for the first, over all files) that fails with
    // write_error; 0 for none.
    unsigned long fail_write = 0;
    int write_error = ENOSPC;
    // The disk holds this many bytes over all files, then is full: the write
    // that crosses it is short, every one after it fails with ENOSPC. A
    // truncate gives back what it cuts off.
    std::uint64_t room = UINT64_MAX;
    // The one file (by its name) that takes only file_room bytes, as a limit
    // of the file's size would: the write that crosses it is short, every
    // one after it fails with EFBIG.
    std::string limited;
    std::uint64_t file_room = UINT64_MAX;
    // Every write takes at most this many bytes.
    std::size_t most = SIZE_MAX;
    // Every other write call is interrupted before it writes anything, and
    // on_interrupt called, as a signal's handler would be.
    bool interrupt = false;
    std::function<void()> on_interrupt;
    int sync_error = 0;
    int close_error = 0;
    // close_error for this file (by its name) only; every file when empty.
    std::string close_fails;
    // The one file (by its name) whose every truncate fails with truncate_error.
    std::string truncate_fails;
    int truncate_error = EIO;

    // Write calls made, and bytes written to each file by its name.
    unsigned long writes = 0;
    std::map<std::string, std::uint64_t> written;
    // Bytes each file holds on the disk: written, less what truncates cut.
    std::map<std::string, std::uint64_t> held;

    std::unique_ptr<yarnel::readable_file> open_read(const char *path, yarnel::file_facts &facts, int &error) override
    {
        return yarnel::native_file_system().open_read(path, facts, error);
    }

    std::unique_ptr<yarnel::writable_file> open_write(const char *path, yarnel::write_mode mode, unsigned permissions,
                                                      int &error) override
    {
        std::unique_ptr<yarnel::writable_file> file =
            yarnel::native_file_system().open_write(path, mode, permissions, error);
        if (file == nullptr)
            return nullptr;
        return std::make_unique<faulty_file>(*this, path, std::move(file));
    }

private:
    class faulty_file final : public yarnel::writable_file {
    public:
        faulty_file(faulty_file_system &fs, std::string name, std::unique_ptr<yarnel::writable_file> file)
            : fs_(fs), name_(std::move(name)), file_(std::move(file))
        {
        }

        long long write(const std::uint8_t *data, std::size_t length, int &error) override
        {
            const unsigned long call = ++fs_.writes;
            if (fs_.interrupt && call % 2 == 1) {
                if (fs_.on_interrupt)
                    fs_.on_interrupt();
                error = EINTR;
                return -1;
            }
            if (call == fs_.fail_write) {
                error = fs_.write_error;
                return -1;
            }
            std::uint64_t used = 0;
            for (const auto &[name, n] : fs_.held)
                used += n;
            if (used >= fs_.room && length != 0) {
                error = ENOSPC;
                return -1;
            }
            std::size_t n = length < fs_.most ? length : fs_.most;
            if (fs_.room - used < n)
                n = static_cast<std::size_t>(fs_.room - used);
            if (name_ == fs_.limited) {
                const std::uint64_t mine = fs_.held[name_];
                if (mine >= fs_.file_room && length != 0) {
                    error = EFBIG;
                    return -1;
                }
                if (fs_.file_room - mine < n)
                    n = static_cast<std::size_t>(fs_.file_room - mine);
            }
            const long long done = file_->write(data, n, error);
            if (done > 0) {
                fs_.written[name_] += static_cast<std::uint64_t>(done);
                fs_.held[name_] += static_cast<std::uint64_t>(done);
            }
            return done;
        }

        bool sync(int &error) override
        {
            if (fs_.sync_error != 0) {
                error = fs_.sync_error;
                return false;
            }
            return file_->sync(error);
        }

        bool truncate(std::uint64_t size, int &error) override
        {
            if (name_ == fs_.truncate_fails) {
                error = fs_.truncate_error;
                return false;
            }
            if (!file_->truncate(size, error))
                return false;
            // A file made longer holds a hole, which takes no room.
            std::uint64_t &mine = fs_.held[name_];
            if (size < mine)
                mine = size;
            return true;
        }
        bool facts(yarnel::file_facts &facts, int &error) override { return file_->facts(facts, error); }
        bool set_permissions(unsigned bits, int &error) override { return file_->set_permissions(bits, error); }

        bool close(int &error) override
        {
            const bool closed = file_->close(error);
            if (closed && fs_.close_error != 0 && (fs_.close_fails.empty() || name_ == fs_.close_fails)) {
                error = fs_.close_error;
                return false;
            }
            return closed;
        }

    private:
        faulty_file_system &fs_;
        std::string name_;
        std::unique_ptr<yarnel::writable_file> file_;
    };
};

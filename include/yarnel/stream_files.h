// The stream files of a split or a salvage, written frame by frame.
//
// One file per stream, named PREFIX_000 ... or by the caller's naming. No
// file is created before every name has been checked: a name that is the
// input, or the same file as an earlier stream's, is refused. Chunks go
// through a buffer per stream; the files are flushed together, so that
// whenever a write fails, a stop is asked for or the caller gives up, every
// file can be cut back to the last frame that all of them hold whole on the
// disk. Failures are values (failure()); nothing here ends the process.
//
//     yarnel::stream_files files;
//     if (!files.create(count, yarnel::prefix_naming("out"), in)) ... files.failure() ...
//     ... files.take_frame(f, whole, chunks, stop) ...   (or begin_frame, write, end_frame)
//     if (!files.finish()) ... files.failure() ...
//
// stream_files_sink hands a salvage's frames to it.
#pragma once

#include <yarnel/error.h>
#include <yarnel/file_system.h>
#include <yarnel/format.h>
#include <yarnel/input.h>
#include <yarnel/salvage.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace yarnel {

// The name of stream file index, 0 to 508.
using stream_naming = std::function<std::string(unsigned index)>;

// PREFIX_000 to PREFIX_508: underscore and three digits after the prefix.
[[nodiscard]] std::string prefixed_stream_name(const std::string &prefix, unsigned index);
[[nodiscard]] stream_naming prefix_naming(std::string prefix);

// Where writing stream files went wrong.
enum class write_step {
    none,
    refused,    // a name is refused, or a call made out of turn (message)
    create,     // a file could not be opened: "fopen output NAME"
    empty,      // a file there before could not be emptied: "ftruncate NAME"
    write,      // "fwrite NAME"
    flush,      // "fflush NAME"
    roll_back,  // a frame could not be taken back: "ftruncate NAME"
    read,       // a chunk could not be read from the input (input)
    stop,       // stop() said so inside a frame, at byte position
    close,      // "fclose NAME"
};

// As an error: what is the call that failed and on what ("fwrite
// out_001"), a refusal in full ("stream file out_001 is the input") or the
// input's words for a read; path the stream file the failed call was on
// ("" for a refusal, a read or a stop); code the errno it left (0 for a
// refusal, a read or a stop); position, for a stop, where the frame's
// chunks were being read. kind follows step: refused, create, truncate
// (empty, roll_back), write (write, flush), read, stopped, close.
struct write_failure : error {
    write_step step = write_step::none;
    // For step::read: the input's fault.
    fault input;
};

// A file that no stream file may be, by its name now or once the streams'
// files exist: its name, and what it is to the caller ("the mapfile").
struct kept_file {
    std::string name;
    std::string what;
};

class stream_files {
public:
    // Writing through system: the platform's own by default.
    stream_files();
    explicit stream_files(file_system &system);
    // Files still open are cut back to the last whole frame and closed.
    ~stream_files();
    stream_files(const stream_files &) = delete;
    stream_files &operator=(const stream_files &) = delete;

    // Creates count stream files (1 to 509) named by naming, refusing any
    // name that is in's file (in may be closed: nothing is refused for it)
    // or an earlier stream's. Every name is checked before any file is
    // created; files there before are emptied only once all are open, and a
    // failure removes the ones this call created. created(i, name) is
    // called as each is opened. Files of an earlier create() must have been
    // finished or cut back. A name that is one of kept is refused as the
    // input is ("stream file out_000 is the mapfile"). False with failure().
    [[nodiscard]] bool create(unsigned count, const stream_naming &naming, const input &in,
                              const std::function<void(unsigned, const std::string &)> &created = {},
                              const std::vector<kept_file> &kept = {});

    // As a split creates them, one after the other: each name checked as
    // create() checks it and its file emptied as it is opened. A failure
    // closes the files opened before it and leaves them, empty, with their
    // names still told by count() and name(). False with failure().
    [[nodiscard]] bool create_in_turn(unsigned count, const stream_naming &naming, const input &in);

    [[nodiscard]] unsigned count() const;
    [[nodiscard]] bool is_open() const;
    [[nodiscard]] const std::string &name(unsigned stream) const;
    // Bytes written to the stream's file: after a cut back, the bytes kept.
    [[nodiscard]] std::uint64_t bytes(unsigned stream) const;
    // Frames written whole: after a cut back, the frames every file keeps.
    [[nodiscard]] std::uint64_t frames() const;

    // A frame of chunk_sizes[0] ... chunk_sizes[whole - 1] bytes, written
    // stream by stream with write(), then end_frame(); drop_frame() takes
    // it back instead. False with failure(), the files then cut back: a call
    // out of turn (no files open, no frame begun, more chunks than files,
    // a stream past the last) is refused with words that say so.
    [[nodiscard]] bool begin_frame(const std::uint32_t *chunk_sizes, unsigned whole);
    [[nodiscard]] bool write(unsigned stream, const std::uint8_t *data, std::size_t length);
    [[nodiscard]] bool end_frame();
    [[nodiscard]] bool drop_frame();

    // The salvage's frame: its first `whole` chunks read from chunks and
    // written, stop() asked before each piece of 64 KiB. unreadable when a
    // chunk lies in sectors that cannot be read (the frame taken back);
    // failed with failure(), the files then cut back.
    [[nodiscard]] frame_kept take_frame(const frame &f, unsigned whole, salvage_chunks &chunks,
                                        const std::function<bool()> &stop = {});

    // Flushes and closes every file. False with failure(): a failed flush
    // cuts the files back first.
    [[nodiscard]] bool finish();

    // After a failure, a stop or when giving up: every file cut back to the
    // last frame that all hold whole on the disk (where the frame under way
    // began, while every buffer can still be written), and closed. Returns
    // the names of the files that could not be cut back, or whose close
    // reported a failure (failure() then tells it when nothing failed
    // before); the same on a later call. Nothing happens once finished.
    const std::vector<std::string> &cut_back();

    [[nodiscard]] const write_failure &failure() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// A salvage's frames written to stream files, created at the first frame
// (a container with nothing to salvage gets none), with the gaps counted.
// On a failure the sink answers frame_kept::failed and the salvage ends:
// files().failure() tells why.
class stream_files_sink : public salvage_sink {
public:
    // naming and in as for stream_files::create; files stays the caller's.
    stream_files_sink(stream_files &files, stream_naming naming, const input &in);

    // Asked between the pieces of a frame's chunks.
    void stop_when(std::function<bool()> stop);
    // Called as each file is created.
    void on_created(std::function<void(unsigned, const std::string &)> created);
    // Files no stream file may be, as stream_files::create takes them.
    void keep_apart(std::vector<kept_file> kept);

    void start(const salvage_start &found) override;
    frame_kept take_frame(const frame &f, unsigned whole, salvage_chunks &chunks) override;
    void take_gap(const salvage_gap &g) override;

    [[nodiscard]] const salvage_start &found() const { return found_; }
    [[nodiscard]] stream_files &files() { return files_; }
    [[nodiscard]] std::uint64_t gaps() const { return gaps_; }
    [[nodiscard]] std::uint64_t bytes_skipped() const { return skipped_; }
    [[nodiscard]] std::uint64_t frames_lost() const { return lost_; }

private:
    stream_files &files_;
    stream_naming naming_;
    const input &in_;
    std::function<bool()> stop_;
    std::function<void(unsigned, const std::string &)> created_;
    std::vector<kept_file> kept_;
    salvage_start found_;
    std::uint64_t gaps_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t lost_ = 0;
    bool created_once_ = false;
};

} // namespace yarnel

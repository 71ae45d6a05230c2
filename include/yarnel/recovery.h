// The recovery of every container in disk images: each image scanned once,
// its complete containers split as the splitter splits them, its broken
// candidates salvaged, each into a folder of its own under one output
// directory.
//
//     yarnel::recovery r;
//     if (!r.open({"disk.img"}, "out", {})) ... r.failure().message() ...
//     const bool done = r.run();
//     ... r.report().images[0].containers ...
//     if (!done) ... r.failure().message() ...
//
// A container's folder is NAME@0xOFFSET (NAME the image's base name, OFFSET
// in lower-case hex) and holds stream_000, stream_001, ... A salvage never
// takes a frame at or past the start of the next complete container, and a
// candidate inside the frames an earlier salvage kept is not salvaged
// again. Nothing here ends the process.
#pragma once

#include <yarnel/format.h>
#include <yarnel/input.h>
#include <yarnel/mapfile.h>
#include <yarnel/salvage.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yarnel {

enum class recovery_status {
    complete,       // split whole, as the splitter splits it
    salvaged,       // broken, and some of its frames kept
    unrecoverable,  // broken, and no frame kept
};

// "complete", "salvaged", "unrecoverable".
[[nodiscard]] const char *recovery_status_name(recovery_status status);

struct recovered_file {
    std::string name;  // within the container's folder: "stream_000"
    std::uint64_t bytes = 0;
    // What its first bytes are, for a caller that tells kinds; else none.
    std::optional<std::string> kind;
    std::optional<std::string> mime;
};

struct recovered_container {
    std::uint64_t offset = 0;
    recovery_status status = recovery_status::unrecoverable;
    unsigned streams = 0;  // 0: not known
    std::uint64_t frames = 0;
    std::uint64_t frames_lost = 0;
    // Bytes of the image from offset to the end of the last frame kept.
    std::uint64_t length = 0;
    // The complete container whose span holds it (with nested).
    std::optional<std::uint64_t> inside;
    // The complete container it starts in and ends past, when complete: the
    // two share bytes.
    std::optional<std::uint64_t> overlaps;
    std::vector<salvage_gap> gaps;
    // Its folder's name under the output directory; "" when it has none.
    std::string folder;
    std::vector<recovered_file> files;
    // Where the scan found it broken: the splitter's words, frame, position.
    fault broken;
    // The run stopped while it was written: its files hold the frames
    // before that.
    bool interrupted = false;
};

struct recovered_image {
    std::string path;
    // Its base name, which names its folders.
    std::string name;
    std::uint64_t size = 0;
    // What could not be read, in order; of it, what the mapfile gave.
    std::vector<byte_range> unreadable;
    std::vector<byte_range> from_mapfile;
    std::vector<recovered_container> containers;
    // Why the image could not be scanned to its end; "" when it was.
    std::string error;
};

struct recovery_report {
    std::vector<recovered_image> images;
    // Why the run ended early ("interrupted", "fwrite ...: No space left on
    // device"); "" when it did not.
    std::string stopped;
};

// How far a run has come, for a progress line.
struct recovery_progress {
    std::size_t image = 0;  // index among the images
    bool scanning = true;   // else recovering
    std::uint64_t position = 0;
    std::uint64_t size = 0;
    std::uint64_t containers = 0;  // found so far in this image
};

struct recovery_options {
    // Complete containers inside complete ones are recovered too.
    bool nested = false;
    // How hard bad sectors are read (map is always set: the run's own
    // mapfile is kept for read_map()).
    read_policy reading;
    // ddrescue's mapfile of the one image: what it did not rescue is
    // unreadable, never read.
    std::optional<mapfile> map;
    // Asked between blocks of a scan, between frames and between pieces of
    // their chunks: once it returns true the run ends, the container under
    // way cut back to whole frames (failure() of step stopped).
    std::function<bool()> stop;
    std::function<void(const recovery_progress &)> progress;
    // Each container once it is done, in order.
    std::function<void(const recovered_image &, const recovered_container &)> recovered;
};

// Why open() refused or run() ended early: a yarnel::error with the step.
// For an image or directory the system refused, code is its errno and path
// the file; code is 0 for a refusal of the recovery's own (not empty, not
// a file, ...). message() as Yarnel-recover prints it.
struct recovery_failure : error {
    enum class step {
        none,
        image,      // an image cannot be opened or is not a file or a device
        directory,  // the output directory is not empty or cannot be made
        write,      // a folder or a stream file could not be written
        stopped,    // recovery_options::stop said so
    };
    step where = step::none;
};

class recovery {
public:
    recovery();
    ~recovery();
    recovery(const recovery &) = delete;
    recovery &operator=(const recovery &) = delete;

    // Opens every image and makes the output directory ready: created when
    // it is not there, else it must be an empty directory. Two images of one
    // base name would share folders, and a mapfile is of one image: refused.
    // False with failure(), nothing written.
    [[nodiscard]] bool open(const std::vector<std::string> &images, const std::string &directory,
                            const recovery_options &options);

    // Scans each image once and recovers what it holds. False with
    // failure() when the run ended early; report() holds what was done.
    [[nodiscard]] bool run();

    [[nodiscard]] const recovery_report &report() const;
    // What the run read of report().images[image] (+), found unreadable (-)
    // and did not try (?), as a mapfile; the mapfile given keeps its
    // statuses where it did not mark bytes rescued.
    [[nodiscard]] mapfile read_map(std::size_t image) const;
    [[nodiscard]] const recovery_failure &failure() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

} // namespace yarnel

// The recovery of every container in disk images, on the scanner, the
// splitter's walk, the salvage and the stream files.
#include <yarnel/recovery.h>

#include "paths.h"

#include <yarnel/reader.h>
#include <yarnel/scan.h>
#include <yarnel/stream_files.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace yarnel {

namespace {

// Read buffer size, 1 MiB, given both to the splitter's walk and to the salvage.
constexpr std::size_t walk_buffer = 1 << 20;
// The most that split() moves between two looks at the stop request: a larger piece means a later
// answer to an interrupt.
constexpr std::size_t copy_piece = 64 << 10;
// A split tells its progress this often.
constexpr std::uint64_t progress_bytes = 1 << 20;

#ifdef _WIN32

// The -1 makes the system count the terminating null too, so "ab" gives a length of 3 and the
// result is cut back to 2. A failed conversion gives an empty string.
std::wstring widen(const std::string &text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (length <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    (void)MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length);
    wide.resize(static_cast<std::size_t>(length - 1));
    return wide;
}

// 1: an empty directory, 0: not there, -1: anything else (errno).
int directory_state(const std::string &path)
{
    // Win32 reports through GetLastError(), while open() reads errno after a -1, so each failing
    // path here sets errno by hand.
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return 0;
        errno = EACCES;
        return -1;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        errno = ENOTDIR;
        return -1;
    }
    WIN32_FIND_DATAW found;
    // The search also lists "." and "..", which an empty directory can hold; the loop ends at the
    // first other name.
    const HANDLE search = FindFirstFileW(widen(path + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        errno = EACCES;
        return -1;
    }
    bool empty = true;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            empty = false;
    } while (empty && FindNextFileW(search, &found));
    FindClose(search);
    if (!empty) {
        errno = ENOTEMPTY;
        return -1;
    }
    return 1;
}

// Leaves the cause in errno, as mkdir does, so that callers can report it the same way on both
// systems.
bool make_directory(const std::string &path)
{
    if (CreateDirectoryW(widen(path).c_str(), nullptr))
        return true;
    errno = GetLastError() == ERROR_ALREADY_EXISTS ? EEXIST : GetLastError() == ERROR_DISK_FULL ? ENOSPC : EACCES;
    return false;
}

void remove_file(const std::string &path)
{
    (void)DeleteFileW(widen(path).c_str());
}

void remove_directory(const std::string &path)
{
    (void)RemoveDirectoryW(widen(path).c_str());
}

#else

// Gives the same results as the Windows variant; here stat and opendir set errno themselves, and
// only the two refusals made by this code set it by hand.
int directory_state(const std::string &path)
{
    struct stat status;
    // stat follows links, so a dangling link looks missing to it. lstat still finds the link
    // itself, and the answer is then -1 rather than 0: the name is taken, and mkdir on it would
    // fail.
    if (stat(path.c_str(), &status) != 0)
        return errno == ENOENT && lstat(path.c_str(), &status) != 0 ? 0 : -1;
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return -1;
    bool empty = true;
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            empty = false;
    (void)closedir(d);
    // errno is set after closedir, which could otherwise overwrite it; open() tells ENOTEMPTY from
    // the other errors by this value.
    if (!empty) {
        errno = ENOTEMPTY;
        return -1;
    }
    return 1;
}

bool make_directory(const std::string &path)
{
    // The process's umask narrows these permissions.
    return mkdir(path.c_str(), 0777) == 0;
}

// Best effort, as is remove_directory(): the result is dropped, since both only tidy up after a
// salvage that kept nothing.
void remove_file(const std::string &path)
{
    (void)unlink(path.c_str());
}

// rmdir takes only an empty directory, so the files must go first, and a folder that still holds
// anything stays.
void remove_directory(const std::string &path)
{
    (void)rmdir(path.c_str());
}

#endif

using paths::base_name;

// The lowercase form used in folder names and messages: 4096 gives "0x1000". The longest result,
// 0x with 16 digits and the null, takes 19 of the 24 bytes.
std::string hex(std::uint64_t value)
{
    char text[24];
    (void)std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// The 3 is a least width, not a limit: 7 gives "stream_007" and 1000 gives "stream_1000". The
// array is sized by the largest 32-bit index.
std::string stream_name(unsigned index)
{
    char name[sizeof "stream_4294967295"];
    (void)std::snprintf(name, sizeof name, "stream_%03u", index);
    return name;
}

// The salvage's frames into a container's folder, made at the first frame;
// no frame at or past bound is taken.
class bounded_sink : public stream_files_sink {
public:
    // The naming function holds its own copy of folder. folder_made stays a reference to the
    // caller's flag, so that the caller learns whether a folder was made and a folder left by an
    // earlier split() is not made twice.
    bounded_sink(stream_files &files, const std::string &folder, const input &in, std::uint64_t bound,
                 bool &folder_made)
        : stream_files_sink(files, [folder](unsigned i) { return folder + "/" + stream_name(i); }, in),
          folder_(folder), bound_(bound), folder_made_(folder_made)
    {
    }

    frame_kept take_frame(const frame &f, unsigned whole, salvage_chunks &chunks) override
    {
        // Refusing the frame ends the salvage with a sink failure; reached_bound lets
        // salvage_one() tell this expected end from a real write failure.
        if (f.position >= bound_) {
            reached_bound = true;
            return frame_kept::failed;
        }
        attempted = true;
        if (!folder_made_) {
            if (!make_directory(folder_)) {
                // errno is kept at once, for salvage_one() to report after the salvage has
                // returned.
                folder_error = errno;
                return frame_kept::failed;
            }
            folder_made_ = true;
        }
        const frame_kept kept = stream_files_sink::take_frame(f, whole, chunks);
        if (kept == frame_kept::kept)
            ends.push_back(f.position + f.size());
        return kept;
    }

    void take_gap(const salvage_gap &g) override
    {
        stream_files_sink::take_gap(g);
        gaps.push_back(g);
    }

    bool reached_bound = false;
    // The files are this salvage's: a frame came to be written.
    bool attempted = false;
    // Not 0 when the folder could not be made, in which case the sink's failure is this one and
    // not the files'.
    int folder_error = 0;
    // Where each frame kept ends in the image.
    std::vector<std::uint64_t> ends;
    // Kept here as well as passed on, because the report lists them per container.
    std::vector<salvage_gap> gaps;

private:
    std::string folder_;
    std::uint64_t bound_;
    bool &folder_made_;
};

} // namespace

const char *recovery_status_name(recovery_status status)
{
    // There is no default case; unrecoverable shares the final return with any value outside the
    // enumeration.
    switch (status) {
    case recovery_status::complete:
        return "complete";
    case recovery_status::salvaged:
        return "salvaged";
    case recovery_status::unrecoverable:
        break;
    }
    return "unrecoverable";
}

// Works through one image at a time: recover_image() first scans the whole image for candidates,
// then hands each complete one to split(), and each broken one, or one whose walk met a fault, to
// salvage_one(). Both fill the same recovered_container and write through the same files. Their
// bool result says whether the run may go on, not whether the container was recovered: damage in a
// container goes into rc, while a stop request or a write failure goes through fail() and ends the
// run.
struct recovery::impl {
    recovery_options options;
    std::string prefix;  // the output directory and a separator
    // inputs, paths and names run in parallel, one entry per image in the order given to open().
    // run() takes them in that order, so report.images has the same indices.
    std::vector<std::unique_ptr<input>> inputs;
    std::vector<std::string> paths;
    std::vector<std::string> names;  // base names
    recovery_report report;
    recovery_failure failure;
    // One writer for all containers in turn: its counts speak of the container it was last used
    // for, so they must be read before the next one starts.
    stream_files files;
    // split()'s copy buffer, sized at its first use and kept for later containers.
    std::vector<std::uint8_t> copy;
    // Set by an open() that succeeds and cleared by run(), so each open() allows one run.
    bool opened = false;

    bool stop_asked() const { return options.stop && options.stop(); }

    // what and the errno give message(); path where the system refused it.
    bool fail(recovery_failure::step where, error_kind kind, std::string what, int code = 0, std::string path = {})
    {
        failure.where = where;
        failure.kind = kind;
        failure.what = std::move(what);
        failure.code = code;
        failure.path = std::move(path);
        // Only what ends a run under way is noted in the report; refusals by open() concern the
        // image or directory step and stay in failure alone.
        if (where == recovery_failure::step::stopped || where == recovery_failure::step::write)
            report.stopped = failure.message();
        return false;
    }
    bool stopped() { return fail(recovery_failure::step::stopped, error_kind::stopped, "interrupted"); }

    // The files' failure as the run's.
    bool files_failed(recovered_container &rc)
    {
        // The container is marked interrupted whatever the step, since each of these failures ends
        // the run partway through it.
        rc.interrupted = true;
        const write_failure &w = files.failure();
        if (w.step == write_step::stop)
            return stopped();
        // The writer can also fail on reading the image; the input's own kind and code are then
        // passed on, so that the message blames the image rather than an output file.
        if (w.step == write_step::read)
            return fail(recovery_failure::step::write, w.input.kind, "reading the image: " + w.input.what,
                        w.input.code);
        return fail(recovery_failure::step::write, error_kind::write, w.what, w.code, w.path);
    }

    void list_files(recovered_container &rc)
    {
        // Cleared first because a container can be listed twice: by split() when its walk meets a
        // fault, then by salvage_one().
        rc.files.clear();
        for (unsigned i = 0; i < files.count(); ++i)
            rc.files.push_back({stream_name(i), files.bytes(i), std::nullopt, std::nullopt});
    }

    // The splitter's walk of a complete container into its folder. False
    // when the run must end; walked false when the walk met a fault, the
    // files then taken back, for the salvage to try.
    bool split(input &in, const candidate &c, const std::string &folder, bool &folder_made,
               recovered_container &rc, bool &walked)
    {
        walked = false;
        frame_reader reader;
        // A container that cannot even be opened is no reason to end the run: walked stays false,
        // and the caller turns to the salvage.
        if (!reader.open(in, c.offset, walk_buffer)) {
            rc.broken = reader.failure();
            return true;
        }
        // Cut short by the run, not by the container: it stays what the
        // scan found it, complete, with the frames its files hold.
        const auto short_of_files = [&] {
            rc.status = recovery_status::complete;
            rc.streams = reader.stream_count();
            rc.interrupted = true;
        };
        if (!folder_made) {
            if (!make_directory(folder)) {
                // errno is saved before the report is filled and the message built, as either
                // could change it.
                const int error = errno;
                short_of_files();
                return fail(recovery_failure::step::write, error_kind::create, "mkdir " + folder, error, folder);
            }
            folder_made = true;
        }
        const auto naming = [&folder](unsigned i) { return folder + "/" + stream_name(i); };
        if (!files.create(reader.stream_count(), naming, in)) {
            short_of_files();
            return files_failed(rc);
        }
        if (copy.empty())
            copy.resize(copy_piece);
        frame f;
        // Starts at the container's own offset and moves to the end of each frame written, so that
        // the length at the end covers the whole chain.
        std::uint64_t last_end = c.offset;
        std::vector<std::uint64_t> ends;
        // The files are cut back first, because the frame count and the sizes are then read from
        // them. The length comes from the end of the last frame left: with offset 4096, ends of
        // 5000 and 7000 and two frames left, it is 7000 - 4096 = 2904.
        const auto cut = [&] {
            (void)files.cut_back();
            rc.frames = files.frames();
            rc.length = rc.frames == 0 ? 0 : ends[static_cast<std::size_t>(rc.frames - 1)] - c.offset;
            list_files(rc);
        };
        std::uint64_t told = c.offset;
        while (reader.next(f)) {
            // Also between frames: a chain of empty chunks has no pieces.
            if (stop_asked()) {
                cut();
                short_of_files();
                return stopped();
            }
            // Measured between frame starts: after a report at told, a frame 1048575 bytes on is
            // silent and one 1048576 bytes on reports. A single large frame therefore gives no
            // progress while it is copied.
            if (options.progress && f.position - told >= progress_bytes) {
                told = f.position;
                options.progress({report.images.size() - 1, false, f.position, in.size(), 0});
            }
            if (!files.begin_frame(f.chunk_sizes.data(), static_cast<unsigned>(f.chunk_sizes.size()))) {
                cut();
                short_of_files();
                return files_failed(rc);
            }
            for (unsigned i = 0; i < f.chunk_sizes.size(); ++i) {
                // A chunk goes over in pieces of at most 65536 bytes: one of 150000 takes 65536,
                // 65536 and 18928. An empty chunk skips the loop.
                for (std::uint64_t left = f.chunk_sizes[i]; left != 0;) {
                    if (stop_asked()) {
                        cut();
                        short_of_files();
                        return stopped();
                    }
                    const std::size_t n = left < copy_piece ? static_cast<std::size_t>(left) : copy_piece;
                    // A read fault here belongs to the container, so the run goes on and the
                    // salvage tries next; a failed write below ends the run instead.
                    if (!reader.read(copy.data(), n)) {
                        cut();
                        rc.broken = reader.failure();
                        return true;
                    }
                    if (!files.write(i, copy.data(), n)) {
                        cut();
                        short_of_files();
                        return files_failed(rc);
                    }
                    left -= n;
                }
            }
            if (!files.end_frame()) {
                cut();
                short_of_files();
                return files_failed(rc);
            }
            last_end = f.position + f.size();
            // Added only once end_frame() has succeeded, so that entry i is the end of the frame
            // numbered i in the files, which cut() relies on.
            ends.push_back(last_end);
        }
        // next() returns false both after the last frame and on a fault; only finished() tells
        // them apart.
        if (!reader.finished()) {
            cut();
            rc.broken = reader.failure();
            return true;
        }
        // Finishing can still fail after the last frame was written, so the container counts as
        // walked only below this.
        if (!files.finish()) {
            cut();
            short_of_files();
            return files_failed(rc);
        }
        walked = true;
        rc.status = recovery_status::complete;
        rc.streams = reader.stream_count();
        rc.frames = files.frames();
        rc.length = last_end - c.offset;
        list_files(rc);
        return true;
    }

    // A salvage of the candidate at start, taking no frame at or past bound.
    bool salvage_one(input &in, std::uint64_t start, std::uint64_t bound, const std::string &folder,
                     bool &folder_made, recovered_container &rc)
    {
        // The sink may find the files used already by a split() that met a fault; folder_made then
        // tells it that the folder exists.
        bounded_sink sink(files, folder, in, bound, folder_made);
        sink.stop_when(options.stop);
        bool past_bound = false;
        bool asked = false;
        salvage_options so;
        so.start = start;
        so.end = bound;
        so.buffer_size = walk_buffer;
        // A search that runs past the bound can find nothing to take.
        so.stop = [&] {
            // asked holds the answer of the latest call, so that afterwards a stop wanted by the
            // user can be told from one caused by passing the bound.
            asked = stop_asked();
            return asked || past_bound;
        };
        so.progress = [&](const salvage_progress &p) {
            // Once set, past_bound stays set, and the next call of so.stop ends the search.
            past_bound = past_bound || p.position >= bound;
            if (options.progress)
                options.progress({report.images.size() - 1, false, p.position, in.size(), 0});
        };
        const salvage_summary summary = yarnel::salvage(in, so, sink);
        rc.streams = sink.found().stream_count;
        rc.gaps = sink.gaps;
        rc.frames_lost = sink.frames_lost();
        bool go_on = true;
        // Three endings are sorted here: a real sink failure ends the run, a stop the user asked
        // for interrupts it, and reaching the bound does neither.
        if (summary.failure.step == salvage_step::sink && !sink.reached_bound) {
            if (sink.folder_error != 0)
                go_on = fail(recovery_failure::step::write, error_kind::create, "mkdir " + folder, sink.folder_error,
                             folder);
            else
                go_on = files_failed(rc);
        } else if ((summary.failure.step == salvage_step::stop || summary.failure.step == salvage_step::search) &&
                   asked) {
            rc.interrupted = true;
            go_on = stopped();
        }
        // Files still open must be closed one way or the other: cut back when the run is ending,
        // finished otherwise. A failure to finish ends the run as well.
        if (files.is_open()) {
            if (!go_on)
                (void)files.cut_back();
            else if (!files.finish())
                go_on = files_failed(rc);
        }
        // Without an attempt the files' count may still be that of an earlier use, so it is not
        // read.
        rc.frames = sink.attempted ? files.frames() : 0;
        if (rc.frames > sink.ends.size())
            rc.frames = sink.ends.size();
        // A last frame that the end of the image cuts short spans what is there.
        rc.length = rc.frames == 0 ? 0
                                   : std::min(sink.ends[static_cast<std::size_t>(rc.frames - 1)], in.size()) - start;
        // One frame is enough for salvaged.
        rc.status = rc.frames != 0 ? recovery_status::salvaged : recovery_status::unrecoverable;
        if (sink.attempted)
            list_files(rc);
        // One that keeps no frame leaves nothing behind.
        if (rc.frames == 0 && folder_made && go_on) {
            for (const recovered_file &f : rc.files)
                remove_file(folder + "/" + f.name);
            remove_directory(folder);
            folder_made = false;
            rc.files.clear();
        }
        return go_on;
    }

    // Copies what the input knows at the moment of the call, so it belongs after the reading of an
    // image, not before.
    static void note_unreadable(recovered_image &image, const input &in)
    {
        image.unreadable = in.unreadable();
        image.from_mapfile = in.from_mapfile();
    }

    // False when the run must end. A scan that breaks off on a read error does not end it: the
    // error is noted for the image, and the candidates found up to there are still recovered.
    bool recover_image(std::size_t index)
    {
        input &in = *inputs[index];
        report.images.push_back({paths[index], names[index], in.size(), {}, {}, {}, ""});
        const std::size_t image = report.images.size() - 1;
        scanner sc;
        scan_options so;
        so.nested = options.nested;
        so.stop = options.stop;
        if (options.progress)
            so.progress = [&](const scan_progress &p) {
                options.progress({image, true, p.position, p.size, p.candidates});
            };
        sc.start(in, so);
        // All candidates are gathered before any is recovered, because the bound of a broken one
        // depends on those after it.
        std::vector<candidate> found;
        while (const std::optional<candidate> c = sc.next())
            found.push_back(*c);
        const scan_failure &scanned = sc.failure();
        if (scanned.where == scan_failure::step::stopped) {
            note_unreadable(report.images[image], in);
            return stopped();
        }
        if (scanned.where == scan_failure::step::search)
            report.images[image].error = "fread at byte " + std::to_string(scanned.position) + ": " +
                                         std::strerror(scanned.code);
        else if (scanned.where == scan_failure::step::candidate)
            report.images[image].error = "the candidate at " + hex(scanned.position) +
                                         " cannot be read: " + std::strerror(scanned.code);
        // The next complete container after each candidate.
        std::vector<std::size_t> next_complete(found.size(), SIZE_MAX);
        // Filled from the back, each entry taking next before its own candidate can become it. For
        // broken, complete, broken, complete the result is 1, 3, 3, SIZE_MAX. The test comes
        // before the decrement, so an empty list is left alone.
        for (std::size_t k = found.size(), next = SIZE_MAX; k-- != 0;) {
            next_complete[k] = next;
            if (found[k].complete)
                next = k;
        }
        // With no complete container to follow, the bound is UINT64_MAX, that is, none.
        const auto offset_of = [&found](std::size_t k) { return k == SIZE_MAX ? UINT64_MAX : found[k].offset; };
        std::uint64_t kept_from = 0, kept_to = 0;  // the span the last salvage kept
        for (std::size_t k = 0; k < found.size(); ++k) {
            const candidate &c = found[k];
            // Broken candidates are passed over when they lie inside another or start in the span
            // the last salvage kept, whose frames already hold those bytes. A span from 1000 to
            // 5000 drops a broken one at 4999 but not one at 5000. Complete ones are always taken.
            if (!c.complete && (c.inside || (c.offset >= kept_from && c.offset < kept_to)))
                continue;
            if (stop_asked())
                return stopped();
            recovered_container rc;
            rc.offset = c.offset;
            rc.inside = c.inside;
            rc.overlaps = c.overlaps;
            rc.streams = c.streams;
            if (!c.complete)
                rc.broken = c.failure;
            // For an image named disk.img and offset 4096 this is "disk.img@0x1000". open()
            // refuses images that share a base name, so two images cannot meet in one folder.
            const std::string folder_name = names[index] + "@" + hex(c.offset);
            const std::string folder = prefix + folder_name;
            bool folder_made = false;
            bool go_on = true;
            bool walked = false;
            if (c.complete)
                go_on = split(in, c, folder, folder_made, rc, walked);
            if (go_on && !walked) {
                // Broken, or found so by the walk now: bounded by the next
                // complete container, or by its own end.
                // A complete container that lies wholly in the frames the
                // walk read whole before the fault is their chunks' data,
                // nested there, not where this one ends.
                std::size_t next = c.complete ? SIZE_MAX : next_complete[k];
                // With a fault at 5000, a complete container ending at 3000 is passed over, and
                // the next one ending past 5000 becomes the bound. When frame 0 itself failed, no
                // frame was read whole and the nearest one stands.
                if (!c.complete && c.failure.frame > 0)
                    while (next != SIZE_MAX && found[next].end <= c.failure.position)
                        next = next_complete[next];
                go_on = salvage_one(in, c.offset, c.complete ? c.end : offset_of(next), folder, folder_made, rc);
                // Only a broken container sets the span, and one that kept no frame leaves the
                // earlier span in force.
                if (!c.complete && rc.frames != 0) {
                    kept_from = c.offset;
                    kept_to = c.offset + rc.length;
                }
            }
            // Asked after the salvage, which clears the flag when it removes an empty folder. The
            // name is relative to the output directory.
            if (folder_made)
                rc.folder = folder_name;
            // Added even when the run is about to end, so that the report shows what the
            // interrupted container's files hold.
            report.images[image].containers.push_back(rc);
            if (options.recovered)
                options.recovered(report.images[image], report.images[image].containers.back());
            if (!go_on) {
                note_unreadable(report.images[image], in);
                return false;
            }
        }
        note_unreadable(report.images[image], in);
        return true;
    }
};

recovery::recovery() : impl_(std::make_unique<impl>()) {}

// Defaulted here, where impl is a complete type, as the unique_ptr needs to delete it.
recovery::~recovery() = default;

// Every image is opened and checked before the output directory is looked at, so a refused image
// leaves no new directory behind. All state of an earlier open() or run() is dropped first, and
// opened is set only at the very end.
bool recovery::open(const std::vector<std::string> &images, const std::string &directory,
                    const recovery_options &options)
{
    impl &m = *impl_;
    m.options = options;
    m.failure = recovery_failure();
    m.report = recovery_report();
    m.inputs.clear();
    m.paths.clear();
    m.names.clear();
    m.opened = false;
    if (images.empty())
        return m.fail(recovery_failure::step::image, error_kind::refused, "no image");
    if (options.map && images.size() != 1)
        return m.fail(recovery_failure::step::image, error_kind::refused,
                      "a mapfile is of one image, not of " + std::to_string(images.size()));
    read_policy reading = options.reading;
    // Forced on whatever the caller's policy says; the rest of the policy is taken as given.
    reading.map = true;
    for (const std::string &path : images) {
        auto in = std::make_unique<input>();
        in->set_policy(reading);
        if (!in->open(path.c_str()))
            return m.fail(recovery_failure::step::image, error_kind::open, path, in->failure().code, path);
        if (options.map)
            in->set_mapfile(*options.map);
        // A block device must also have a known size, since progress and lengths are reckoned
        // against in->size(). Pipes and other kinds are refused.
        if (in->kind() != input_kind::regular && (in->kind() != input_kind::block_device || !in->sized()))
            return m.fail(recovery_failure::step::image, error_kind::open, path + ": not a regular file or a block device");
        const std::string name = base_name(path);
        if (name.empty() || name == "." || name == "..")
            return m.fail(recovery_failure::step::image, error_kind::refused, path + ": no file name to name its folders by");
        // Folders are named by base name alone: a/disk.img and b/disk.img would both write to
        // disk.img@ folders.
        for (std::size_t k = 0; k < m.names.size(); ++k)
            if (m.names[k] == name)
                return m.fail(recovery_failure::step::image, error_kind::refused,
                              m.paths[k] + " and " + path + " have one name: their folders would be one");
        m.inputs.push_back(std::move(in));
        m.paths.push_back(path);
        m.names.push_back(name);
    }
    if (directory.empty())
        return m.fail(recovery_failure::step::directory, error_kind::refused, "an empty output directory name");
    const int state = directory_state(directory);
    // Saved before the messages are built, which could change errno. It means something only when
    // state is negative.
    const int state_error = errno;
    if (state < 0 && state_error == ENOTEMPTY)
        return m.fail(recovery_failure::step::directory, error_kind::refused, directory + ": not empty");
    if (state < 0)
        return m.fail(recovery_failure::step::directory, error_kind::open, directory, state_error, directory);
    // Only the last part of the path is made; a missing parent is a failure.
    if (state == 0 && !make_directory(directory)) {
        const int error = errno;
        return m.fail(recovery_failure::step::directory, error_kind::create, "mkdir " + directory, error, directory);
    }
    m.prefix = directory;
#ifdef _WIN32
    // A name ending in a colon, such as "C:", gets no separator: "C:/" would mean the drive's root
    // instead of its current directory. back() is valid because an empty name was refused above.
    if (m.prefix.back() != '/' && m.prefix.back() != '\\' && m.prefix.back() != ':')
#else
    if (m.prefix.back() != '/')
#endif
        m.prefix += '/';
    m.opened = true;
    return true;
}

// Needs a successful open() before each call; without one it returns false and leaves failure() as
// it was. The first image that ends the run keeps the later ones from being started.
bool recovery::run()
{
    impl &m = *impl_;
    if (!m.opened)
        return false;
    m.opened = false;
    for (std::size_t i = 0; i < m.inputs.size(); ++i)
        if (!m.recover_image(i))
            return false;
    return true;
}

// The reference is to the recovery's own report, which the next open() empties: copy it to keep it
// longer.
const recovery_report &recovery::report() const
{
    return impl_->report;
}

// An index is good only for an image the run has started on, as report.images grows image by
// image; for others the map is empty. The caller's own mapfile is passed along when open() was
// given one.
mapfile recovery::read_map(std::size_t image) const
{
    const impl &m = *impl_;
    if (image >= m.report.images.size() || image >= m.inputs.size())
        return mapfile();
    return mapfile_of(*m.inputs[image], m.options.map ? &*m.options.map : nullptr);
}

const recovery_failure &recovery::failure() const
{
    return impl_->failure;
}

} // namespace yarnel

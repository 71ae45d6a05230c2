// Yarnel-recover's reports: a line per container, the summary line, and the
// JSON document of DIR/report.json.
#pragma once

#include <yarnel/recovery.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// "disk.img: 0x2000 complete: 3 streams, 5 frames, 1234 bytes -> out/disk.img@0x2000"
[[nodiscard]] std::string recovered_line(const yarnel::recovered_image &image, const yarnel::recovered_container &c,
                                         const std::string &directory);

// "2 images, 12 containers: 9 complete, 2 salvaged (14 frames lost), 1
// unrecoverable; 3 unreadable ranges (12 KiB); 57 stream files, 1.2 GiB"
[[nodiscard]] std::string recovery_summary(const yarnel::recovery_report &report);

// The whole report as one JSON document; stopped says why the run ended
// early, "" when it did not.
[[nodiscard]] std::string recovery_json(const yarnel::recovery_report &report, const std::string &stopped);

// The image's unreadable ranges as report.json lists them: cut where what a
// mapfile gave (second: true) meets what reads found.
[[nodiscard]] std::vector<std::pair<yarnel::byte_range, bool>> unreadable_pieces(
    const yarnel::recovered_image &image);

// "12 KiB", "1.2 GiB", "512 bytes".
[[nodiscard]] std::string size_text(std::uint64_t bytes);

// Takes room for report.json at path before the stream files are written,
// so that a disk they fill still has it: under a name of its own beside
// path, so that report.json is never a file of blanks, even after a crash.
// False with errno, and nothing left.
[[nodiscard]] bool reserve_report(const std::string &path);
// Writes text over that room, cut to its length, and renames it to path.
// False with errno, and the room removed.
[[nodiscard]] bool write_report(const std::string &path, const std::string &text);
// Writes text to a new file at path. False with errno.
[[nodiscard]] bool write_file(const std::string &path, const std::string &text);

} // namespace cli

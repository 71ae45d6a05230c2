// Yarnel-recover's maps: DIR/domain.map, a ddrescue domain mapfile of where
// the containers lie, and DIR/map.svg, a picture of each image.
#pragma once

#include <yarnel/recovery.h>

#include <string>

namespace cli {

// The image's containers' spans finished (+), the rest non-tried (?), in
// ddrescue's mapfile format, so that ddrescue --domain-mapfile retries bad
// sectors only where containers lie.
[[nodiscard]] std::string domain_map(const yarnel::recovered_image &image);

// Each image as rows of a fixed byte span, complete, salvaged and
// unrecoverable containers, unreadable ranges and the rest in colours of
// their own, with a legend and each image's name and size. Each container
// is a shape of at least a pixel with a title; neighbours of one status
// that share a pixel are one shape.
[[nodiscard]] std::string map_svg(const yarnel::recovery_report &report);

// Writes the domain mapfile (with several images, NAME.domain.map for each:
// a mapfile describes one device) and map.svg into the directory that
// prefix names with its separator. False with errno and the file's name in
// failed.
[[nodiscard]] bool write_maps(const std::string &prefix, const yarnel::recovery_report &report,
                              std::string &failed);

// Writes what the run read of each image, found unreadable and did not try
// as a mapfile: read.map (NAME.read.map for each of several images), as
// --write-mapfile writes one. False with errno and the file's name in
// failed.
[[nodiscard]] bool write_read_maps(const std::string &prefix, const yarnel::recovery &r, std::string &failed);

} // namespace cli

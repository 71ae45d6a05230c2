// ddrescue mapfiles on the command line: --mapfile and --write-mapfile.
#pragma once

#include "cli/options.h"

#include <yarnel/input.h>
#include <yarnel/mapfile.h>

namespace cli {

// For a program's option table: --mapfile MAPFILE ('m') and --write-mapfile
// FILE ('w').
inline constexpr ::option mapfile_options[2] = {
    {"mapfile", required_argument, nullptr, 'm'},
    {"write-mapfile", required_argument, nullptr, 'w'},
};

// Reads the mapfile at path; one that cannot be read or is not a mapfile is
// a usage error, made before any output.
void load_mapfile(const program &p, const char *path, yarnel::mapfile &map);

// --write-mapfile path over the input itself would destroy it: a usage
// error, made before any output.
void refuse_mapfile_over_input(const program &p, const char *path, const char *input);

// A mapfile, read (option "--mapfile") or written ("--write-mapfile"), that
// stream file stem_000 to stem_(count - 1) would replace or be replaced by, by
// name or by identity: a usage error, made before any output.
void refuse_mapfile_over_streams(const program &p, const char *option, const char *path, const char *stem,
                                 unsigned count);

// A mapfile that lies in carve_directory under a name that a carve of file
// takes (NAME@0x...bin): a usage error, made before any output.
void refuse_mapfile_over_carves(const program &p, const char *option, const char *path,
                                const char *carve_directory, const char *file);

// Writes what the run did with in to path as a mapfile (given: the run's own
// mapfile, or null). False with error (an errno) when it cannot be written.
[[nodiscard]] bool write_run_mapfile(const char *path, const yarnel::input &in, const yarnel::mapfile *given,
                                     int &error);

} // namespace cli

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

// Writes what the run did with in to path as a mapfile (given: the run's own
// mapfile, or null). False with error (an errno) when it cannot be written.
[[nodiscard]] bool write_run_mapfile(const char *path, const yarnel::input &in, const yarnel::mapfile *given,
                                     int &error);

} // namespace cli

// ddrescue mapfiles on the command line.
#include "cli/mapfiles.h"

#include "cli/files.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace cli {

void load_mapfile(const program &p, const char *path, yarnel::mapfile &map)
{
    if (!yarnel::read_mapfile(path, map))
        usage_error(p, std::string("--mapfile ") + path + ": " + map.problem);
}

void refuse_mapfile_over_input(const program &p, const char *path, const char *input)
{
    if (same_file(facts_of(path), facts_of(input)))
        usage_error(p, std::string("--write-mapfile ") + path + ": that is the input itself");
}

bool write_run_mapfile(const char *path, const yarnel::input &in, const yarnel::mapfile *given, int &error)
{
    const std::string text = yarnel::mapfile_text(yarnel::mapfile_of(in, given));
    std::FILE *f = open_file(path, "wb");
    if (f == nullptr) {
        error = errno;
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    error = errno;
    if (std::fclose(f) != 0 && written)
        error = errno;
    else if (written)
        return true;
    return false;
}

} // namespace cli

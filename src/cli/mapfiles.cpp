// ddrescue mapfiles on the command line.
#include "cli/mapfiles.h"

#include "cli/files.h"
#include "cli/staging.h"

#include <yarnel/stream_files.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

namespace {

// A name as the directory it lies in and its last part, links followed: two
// names are one place when both are, though neither file exists yet.
struct place {
    file_facts directory;
    std::string name;
};

place place_of(const std::string &path)
{
    const std::string final = final_name(path);
    const std::string directory = directory_of(final);
    return {facts_of(directory.empty() ? "." : directory.c_str()), final.substr(directory.size())};
}

bool same_place(const place &a, const place &b)
{
    return a.name == b.name && same_file(a.directory, b.directory);
}

std::string last_part(const std::string &path)
{
    return path.substr(directory_of(path).size());
}

} // namespace

void refuse_mapfile_over_streams(const program &p, const char *option, const char *path, const char *stem,
                                 unsigned count)
{
    const place at = place_of(path);
    const file_facts facts = facts_of(path);
    for (unsigned i = 0; i < count; ++i) {
        const std::string name = yarnel::prefixed_stream_name(stem, i);
        if (same_place(at, place_of(name)) || same_file(facts, facts_of(name.c_str())))
            usage_error(p, std::string(option) + " " + path + ": that is stream file " + name);
    }
}

void refuse_mapfile_over_carves(const program &p, const char *option, const char *path,
                                const char *carve_directory, const char *file)
{
    const place at = place_of(path);
    if (!same_file(at.directory, facts_of(carve_directory)))
        return;
    // Carves are named FILE@0x, lower-case hexadecimal digits, then .bin.
    const std::string head = last_part(file) + "@0x", tail = ".bin";
    const std::string &name = at.name;
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return;
    for (std::size_t i = head.size(); i < name.size() - tail.size(); ++i)
        if (std::strchr("0123456789abcdef", name[i]) == nullptr)
            return;
    usage_error(p, std::string(option) + " " + path + ": that is a carve's name in " + carve_directory);
}

bool write_run_mapfile(const char *path, const yarnel::input &in, const yarnel::mapfile *given, int &error)
{
    // Never cut short: the mapfile may be the run's own --mapfile, updated
    // as ddrescue updates its own.
    if (replace_whole(path, yarnel::mapfile_text(yarnel::mapfile_of(in, given))))
        return true;
    error = errno;
    return false;
}

} // namespace cli

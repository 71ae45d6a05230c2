// Stream files as Yarnel names them, and the names it refuses.
#include "cli/stream_files.h"

#include <cstdio>
#include <string>

namespace cli {

std::string stream_file_name(const char *path, unsigned index)
{
    // The array size counts the terminating null, so the text has room for exactly four
    // characters. An index must stay below 1000, because snprintf cuts a fourth digit off.
    char suffix[sizeof "_000"];
    (void)std::snprintf(suffix, sizeof suffix, "_%03u", index);
    return std::string(path) + suffix;
}

std::string stream_file_refusal(const char *path, unsigned index, const file_facts &name, const file_facts &input,
                                const file_facts *earlier)
{
    if (same_file(name, input))
        return "stream file " + stream_file_name(path, index) + " is the input";
    // Only a regular file is compared with the earlier ones; for anything else the loop ends
    // before its first pass.
    for (unsigned j = 0; name.regular && j < index; ++j)
        if (same_file(name, earlier[j]))
            return "stream file " + stream_file_name(path, index) + " is stream file " + stream_file_name(path, j);
    return "";
}

std::string stream_names_refusal(const char *path, unsigned count, const file_facts &input)
{
    std::vector<file_facts> names;
    for (unsigned i = 0; i < count; ++i) {
        // Entry i goes in before the check, which reads just the i entries ahead of it.
        names.push_back(facts_of(stream_file_name(path, i).c_str()));
        std::string refusal = stream_file_refusal(path, i, names[i], input, names.data());
        if (!refusal.empty())
            return refusal;
    }
    return "";
}

} // namespace cli

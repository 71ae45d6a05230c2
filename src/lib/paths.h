// The parts of a path by name alone, as the writers build names in a folder.
// Private to the library.
#pragma once

#include <cstddef>
#include <string>

namespace yarnel::paths {

// directory with a separator after it, ready for a name; a bare drive such
// as "Z:" stays as it is.
inline std::string directory_prefix(const std::string &directory)
{
    std::string prefix = directory;
    if (prefix.empty())
        return prefix;
    const char last = prefix.back();
#ifdef _WIN32
    const bool drive = prefix.size() == 2 && last == ':';
    if (last != '/' && last != '\\' && !drive)
#else
    if (last != '/')
#endif
        prefix += '/';
    return prefix;
}

inline std::size_t last_separator(const std::string &path)
{
#ifdef _WIN32
    return path.find_last_of("/\\:");
#else
    return path.rfind('/');
#endif
}

// The directory part of path, with its separator, or "" for the current one.
inline std::string directory_of(const std::string &path)
{
    const std::size_t cut = last_separator(path);
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The part of path after its last separator.
inline std::string base_name(const std::string &path)
{
    const std::size_t cut = last_separator(path);
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

} // namespace yarnel::paths

// One error type for the library's engines and writers, in the manner of a
// status value: what failed, the errno the system gave, where in the input,
// and the words a report prints. Engines and writers keep the first error
// of a run; a default-made error is no error.
//
//     const yarnel::error &e = files.failure();
//     if (e) std::fprintf(stderr, "%s\n", e.message().c_str());
#pragma once

#include <cstdint>
#include <string>

namespace yarnel {

enum class error_kind {
    none,
    open,        // a file could not be opened, or is not one the call takes
    read,        // a read or a positioning failed
    unreadable,  // bytes lie in sectors that cannot be read
    broken,      // a container is broken (header, type, size, count, its end)
    refused,     // a name or a file refused before anything was written
    create,      // an output could not be created
    write,       // a write failed
    sync,        // a flush to the disk failed
    rename,      // an output could not be put in place
    truncate,    // an output could not be emptied or cut back
    close,       // an output could not be closed
    stopped,     // the caller's stop said so
};

struct error {
    error_kind kind = error_kind::none;
    // The errno the system gave; 0 for a refusal, a broken container or a
    // stop.
    int code = 0;
    // The byte of the input where it was met; 0 where none applies.
    std::uint64_t position = 0;
    // The call and what it was on ("fwrite out_001"), a refusal in full
    // ("stream file out_001 is the input"), or the splitter's words for a
    // broken container ("bad intro").
    std::string what;
    // The file it concerns, where there is one.
    std::string path;

    [[nodiscard]] explicit operator bool() const noexcept { return kind != error_kind::none; }
    // As a report prints it: what, then ": " and the system's words for
    // code when there is one.
    [[nodiscard]] std::string message() const;
};

} // namespace yarnel

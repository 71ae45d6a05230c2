// Lists the containers found inside a file with the library's scanner, one
// line a candidate: offset, status, streams, frames and length in decimal,
// "-" where there is none.
//
//     scan_file [--nested] FILE
#include <yarnel/input.h>
#include <yarnel/scan.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

// Candidates are printed as the scanner yields them, so a scan that fails midway has already
// listed what it found before returning 2. A broken container is a result like another and leaves
// the status 0.
int main(int argc, char *argv[])
{
    // The option counts only before a file name: a lone "--nested" is taken as the file to scan.
    const bool nested = argc == 3 && std::strcmp(argv[1], "--nested") == 0;
    if (argc != 2 && !nested) {
        std::fprintf(stderr, "usage: scan_file [--nested] FILE\n");
        return 2;
    }
    const char *path = argv[argc - 1];
    yarnel::input in;
    if (!in.open(path)) {
        std::fprintf(stderr, "%s\n", in.failure().message().c_str());
        return 2;
    }
    if (!in.sized()) {
        std::fprintf(stderr, "%s: not a regular file or a block device\n", path);
        return 2;
    }
    yarnel::scan_options options;
    options.nested = nested;
    yarnel::scanner scanner;
    scanner.start(in, options);
    while (const std::optional<yarnel::candidate> c = scanner.next()) {
        // Room for the widest value and its terminator: a 64-bit length takes up to 20 digits.
        char streams[16] = "-";
        char length[24] = "-";
        if (c->streams != 0)
            std::snprintf(streams, sizeof streams, "%u", c->streams);
        if (c->complete)
            std::snprintf(length, sizeof length, "%" PRIu64, c->end - c->offset);
        std::printf("%" PRIu64 " %s %s %" PRIu64 " %s\n", c->offset, c->complete ? "complete" : "broken", streams,
                    c->frames, length);
    }
    // next() comes back empty at the end and on a failure alike; only this tells them apart.
    if (const yarnel::error &e = scanner.failure()) {
        std::fprintf(stderr, "%s: at byte %" PRIu64 ": %s\n", path, e.position, e.message().c_str());
        return 2;
    }
    return 0;
}

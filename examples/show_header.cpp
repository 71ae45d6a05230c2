// Prints a container's header words and its stream count with the checked
// I/O library: every read either succeeds or ends the program with a report
// that says where and why, so the code has no error paths of its own.
//
//     show_header FILE [OFFSET]
#include <yarnel/container.h>
#include <yarnel/util.h>

#include <cinttypes>
#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 2 && argc != 3)
        yarnel::fatal_check(YARNEL_HERE, "usage: show_header FILE [OFFSET]");
    std::FILE *file = std::fopen(argv[1], "rb");
    if (file == nullptr)
        yarnel::fatal_call(YARNEL_HERE, "fopen");
    const long offset = argc == 3 ? yarnel::read_long(argv[2]) : 0;

    for (const yarnel::header_check &check : yarnel::header_checks) {
        const std::uint32_t value = yarnel::get_32_be_seek(offset + static_cast<long>(check.offset), file);
        std::printf("0x%02x %08" PRIx32 " %s\n", check.offset, value, value == check.required ? "ok" : check.message);
    }
    const std::uint32_t first_next_size =
        yarnel::get_32_be_seek(offset + static_cast<long>(yarnel::header_size) + 4, file);
    std::printf("streams: %u\n", yarnel::stream_count_from(first_next_size));
    return 0;
}

// Lists each frame of a container with its chunk sizes, using the frame
// reader: a broken container is described, never a reason to stop abruptly.
//
//     list_frames FILE [OFFSET]
#include <yarnel/format.h>
#include <yarnel/reader.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: list_frames FILE [OFFSET]\n");
        return 2;
    }
    std::FILE *file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 2;
    }
    const std::uint64_t offset = argc == 3 ? std::strtoull(argv[2], nullptr, 0) : 0;

    yarnel::frame_reader reader;
    yarnel::frame frame;
    if (reader.open(file, offset)) {
        std::printf("%u streams\n", reader.stream_count());
        while (reader.next(frame)) {
            std::printf("frame %" PRIu64 " at %" PRIu64 ":", frame.index, frame.position);
            for (const std::uint32_t size : frame.chunk_sizes)
                std::printf(" %" PRIu32, size);
            std::printf("\n");
        }
    }
    const yarnel::fault &fault = reader.failure();
    if (fault) {
        std::printf("broken at frame %" PRId64 " (byte %" PRIu64 "): %s\n", fault.frame, fault.position,
                    fault.message().c_str());
        return 1;
    }
    std::printf("complete: %" PRIu64 " bytes\n", reader.end() - offset);
    return 0;
}

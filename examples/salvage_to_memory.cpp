// Salvages a damaged container into memory with the library's salvage, and
// prints each stream's length and 64-bit FNV-1a hash, the gaps and the
// status that Yarnel-salvage would end with (0 nothing wrong, 3 salvaged
// with damage, 1 nothing salvaged or a failure).
//
//     salvage_to_memory FILE [OFFSET]
#include <yarnel/input.h>
#include <yarnel/salvage.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Keeps the chunks of every frame; a frame that cannot be read whole is
// dropped, as Yarnel-salvage cuts its files back.
class memory_sink : public yarnel::salvage_sink {
public:
    std::vector<std::vector<std::uint8_t>> streams;

    void start(const yarnel::salvage_start &found) override { streams.resize(found.stream_count); }

    yarnel::frame_kept take_frame(const yarnel::frame &f, unsigned whole, yarnel::salvage_chunks &chunks) override
    {
        std::vector<std::size_t> before;
        for (const std::vector<std::uint8_t> &s : streams)
            before.push_back(s.size());
        for (unsigned i = 0; i < whole; ++i) {
            std::vector<std::uint8_t> &s = streams[i];
            const std::size_t at = s.size();
            s.resize(at + f.chunk_sizes[i]);
            if (f.chunk_sizes[i] != 0 && !chunks.read(s.data() + at, f.chunk_sizes[i])) {
                for (std::size_t k = 0; k < streams.size(); ++k)
                    streams[k].resize(before[k]);
                return chunks.failure().kind == yarnel::error_kind::unreadable ? yarnel::frame_kept::unreadable
                                                                           : yarnel::frame_kept::failed;
            }
        }
        return yarnel::frame_kept::kept;
    }

    void take_gap(const yarnel::salvage_gap &) override {}
};

std::uint64_t fnv1a_64(const std::vector<std::uint8_t> &data)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const std::uint8_t byte : data) {
        hash ^= byte;
        hash *= 0x100000001b3u;
    }
    return hash;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: salvage_to_memory FILE [OFFSET]\n");
        return 2;
    }
    yarnel::input in;
    if (!in.open(argv[1])) {
        std::fprintf(stderr, "%s\n", in.failure().message().c_str());
        return 2;
    }
    yarnel::salvage_options options;
    options.start = argc == 3 ? std::strtoull(argv[2], nullptr, 0) : 0;
    memory_sink sink;
    const yarnel::salvage_summary summary = yarnel::salvage(in, options, sink);
    // Stream files exist once a frame is kept.
    if (summary.frames_kept != 0)
        for (std::size_t i = 0; i < sink.streams.size(); ++i)
            std::printf("stream %zu %zu %016" PRIx64 "\n", i, sink.streams[i].size(), fnv1a_64(sink.streams[i]));
    std::printf("gaps %" PRIu64 "\n", summary.gaps);
    const bool failed = summary.failure || summary.frames_kept == 0;
    std::printf("status %d\n", failed ? 1 : summary.clean() ? 0 : 3);
    return 0;
}

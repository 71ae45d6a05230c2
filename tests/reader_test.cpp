// The frame reader: a walk in the splitter's order, faults as values; and
// the library's own probes and searches, through its private headers.
#include "container_builder.h"
#include "lib/reader_impl.h"
#include "lib/search.h"
#include "stream_helpers.h"
#include <yarnel/format.h>
#include <yarnel/reader.h>
#include <yarnel/file_system.h>
#include <yarnel/input.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#ifndef _WIN32
#include <unistd.h>
#endif

using namespace yarnel;

namespace {

// One file held in memory; with error set, every read of it fails so.
class memory_disk final : public file_system {
public:
    bytes data;
    int error = 0;

    // The name and the error argument go unused: opening succeeds even with error set, so a
    // failing disk first shows itself in read_at.
    std::unique_ptr<readable_file> open_read(const char *, file_facts &facts, int &) override
    {
        facts = file_facts{};
        facts.kind = input_kind::regular;
        facts.sized = true;
        facts.size = data.size();
        struct handle final : readable_file {
            explicit handle(const memory_disk &d) : d_(d) {}
            long long read_at(std::uint64_t position, std::uint8_t *buffer, std::size_t length, int &failure) override
            {
                // Tested before the position, so a failing disk fails at the end of the data too,
                // where a sound one would report the end with 0.
                if (d_.error != 0) {
                    failure = d_.error;
                    return -1;
                }
                if (position >= d_.data.size())
                    return 0;
                // Clips the read to what is left: with 7157 bytes of data, 100 bytes asked for at
                // 7153 give 4. The minimum is taken in 64 bits, as position may exceed what size_t
                // holds.
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, d_.data.size() - position));
                std::copy_n(d_.data.begin() + static_cast<std::ptrdiff_t>(position), n, buffer);
                return static_cast<long long>(n);
            }
            // A reference, not a copy: the disk must outlive every handle it gives out and must
            // not move meanwhile.
            const memory_disk &d_;
        };
        return std::make_unique<handle>(*this);
    }
};

// frame_search on an input of data.
class search_on {
public:
    explicit search_on(const bytes &data, int error = 0)
    {
        disk_.data = data;
        disk_.error = error;
        // Holds with an error set too, since open_read itself reads nothing; the error is met by
        // the probe that reads.
        EXPECT_TRUE(in_.open("disk", disk_));
        search_ = frame_search(in_);
    }
    // Lets a test call the search's own methods with an arrow, also on a temporary, which lives to
    // the end of the full expression.
    frame_search *operator->() { return &search_; }

private:
    // The order of these members matters: they are destroyed in reverse, so the disk goes last,
    // after the input whose handle refers to it.
    memory_disk disk_;
    input in_;
    frame_search search_;
};

// What a walk leaves behind once its reader is gone. streams[i] joins chunk i of each frame in
// frame order, and frames also holds a frame whose chunks could not all be read.
struct walk_result {
    std::vector<frame> frames;
    std::vector<bytes> streams;
    fault failure;
    bool finished = false;
    std::uint64_t end = 0;
};

// Opens at offset and reads every chunk of every frame into its stream.
walk_result walk(const bytes &data, std::uint64_t offset = 0)
{
    walk_result r;
    std::FILE *s = stream_with(data);
    frame_reader reader;
    frame f;
    if (reader.open(s, offset)) {
        // One slot for each stream before any chunk arrives; next gives one chunk size for each
        // stream, so i below stays within it.
        r.streams.resize(reader.stream_count());
        while (reader.next(f)) {
            r.frames.push_back(f);
            for (std::size_t i = 0; i < f.chunk_sizes.size(); ++i) {
                bytes chunk(f.chunk_sizes[i]);
                // An empty chunk is not read, as data() of an empty vector may be null. The break
                // leaves the chunk loop alone; the outer loop ends because next returns false once
                // the reader holds a fault.
                if (!chunk.empty() && !reader.read(chunk.data(), chunk.size()))
                    break;
                r.streams[i].insert(r.streams[i].end(), chunk.begin(), chunk.end());
            }
        }
    }
    // Taken on every path, also when open fails: then frames and streams are empty and the fault
    // tells why.
    r.failure = reader.failure();
    r.finished = reader.finished();
    r.end = reader.end();
    std::fclose(s);
    return r;
}

TEST(Reader, WalksEveryFrameAndChunk)
{
    const bytes data = build(three_streams());
    const walk_result r = walk(data);
    ASSERT_FALSE(r.failure) << r.failure.message();
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.end, data.size());
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[1].index, 1u);
    EXPECT_EQ(r.frames[0].position, 40u);
    // The first frame takes 20 bytes of header, 8 fixed and 4 for each of three streams, and 8
    // bytes of chunks, so the second starts at 68.
    EXPECT_EQ(r.frames[1].position, 40u + 20 + 8);
    EXPECT_EQ(r.frames[1].chunk_sizes, (std::vector<std::uint32_t>{2000, 48, 0}));
    // A frame announces the full size of the one after it, header included: 20 + 5001 = 5021. The
    // last frame announces 0, which is what ends the walk.
    EXPECT_EQ(r.frames[1].next_size, 8u + 12 + 5001);
    EXPECT_EQ(r.frames[2].next_size, 0u);
    EXPECT_EQ(r.frames[2].size(), 8u + 12 + 5001);
    ASSERT_EQ(r.streams.size(), 3u);
    // Stream 0 gets a piece from each frame: 5 counted bytes, 2000 ones, then a single 7, which is
    // 2006 bytes in all.
    bytes first = counting(5);
    first.insert(first.end(), 2000, 1);
    first.push_back(7);
    EXPECT_EQ(r.streams[0], first);
    EXPECT_EQ(r.streams[2], bytes(5000, 9));
}

TEST(Reader, AtAnOffsetWhereverTheStreamStands)
{
    bytes data(333, 0x02);
    const bytes c = build(three_streams());
    data.insert(data.end(), c.begin(), c.end());
    // Bytes after the container make its end differ from the file's: the walk must stop at 333 +
    // 7157 = 7490 while the data runs to 7500.
    data.insert(data.end(), 10, 0xff);
    const walk_result r = walk(data, 333);
    ASSERT_FALSE(r.failure) << r.failure.message();
    EXPECT_EQ(r.frames[0].position, 333u + 40);
    EXPECT_EQ(r.end, 333u + c.size());
    EXPECT_EQ(r.streams[2], bytes(5000, 9));

    // With start::here the caller has put the stream there already.
    std::FILE *s = stream_with(data);
    std::fseek(s, 333, SEEK_SET);
    frame_reader reader;
    ASSERT_TRUE(reader.open(s, 333, frame_reader::start::here));
    EXPECT_EQ(reader.stream_count(), 3u);
    frame f;
    // No chunk is read here, so each call of next has to pass over the chunks of the frame before
    // by itself.
    int frames = 0;
    while (reader.next(f))
        ++frames;
    EXPECT_EQ(frames, 3);
    EXPECT_TRUE(reader.finished());
    std::fclose(s);
}

// One damaged container and the fault expected of it. A frame of -1 means the fault lies before
// the frames; otherwise position is where the faulty frame starts, not the byte that failed.
struct fault_case {
    const char *name;
    bytes data;
    fault_kind kind;
    std::string message;
    std::int64_t frame;
    std::uint64_t position;
    std::string part;
};

bytes with_word(bytes data, std::size_t at, std::uint32_t value)
{
    // Writes the highest byte first, as the container's words are: 0x03000000 at 40 becomes 03 00
    // 00 00, where a good type word reads 00 00 00 03. All four bytes must lie within data.
    for (int i = 0; i < 4; ++i)
        data[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    return data;
}

bytes cut(bytes data, std::size_t length)
{
    // Shortens the copy it was given. A length beyond the data would pad it with zeros instead, so
    // callers keep to the size or below.
    data.resize(length);
    return data;
}

TEST(Reader, EachFaultInTheSplittersWordsAndPlace)
{
    const bytes good = build(three_streams());
    const std::uint64_t second = 40 + 20 + 8;
    const std::uint64_t third = second + 20 + 2048;
    std::vector<test_frame> lying = three_streams();
    // Frame 1 announces 4242 bytes where frame 2 takes 5021. Frame 1 itself is whole, so the fault
    // belongs to frame 2, where the two sizes are first compared.
    lying[1].next_size = 4242;
    std::vector<test_frame> other_type = three_streams();
    other_type[2].type = 2;
    std::vector<test_frame> no_count = three_streams();
    // 0x808 is 2048 + 8: past the 8 fixed bytes nothing is left for a size table, so no stream
    // count follows from it.
    no_count[0].next_size = 0x808;
    // The good container is 7157 bytes, with frames at 40, 68 and 2136. Each cut falls inside the
    // part it names: 2142 leaves 6 of the 8 fixed bytes of the last frame, 2149 leaves 5 of its 12
    // table bytes, and 2098 leaves stream 0's 2000 bytes and 10 of stream 1's 48. In the case with
    // two bad words the one at 0x18 is reported, which pins the order of the checks.
    const fault_case cases[] = {
        {"empty", bytes(), fault_kind::truncated, "fread header: unexpected EOF", -1, 0, "header"},
        {"39 bytes", cut(good, 39), fault_kind::truncated, "fread header: unexpected EOF", -1, 0, "header"},
        {"intro", with_word(good, 0, 0x02230009), fault_kind::header, "bad intro", -1, 0, "header"},
        {"0x18 before 0x24", with_word(with_word(good, 0x24, 7), 0x18, 1), fault_kind::header,
         "expected 0 at 0x18", -1, 0, "header"},
        {"header only", cut(good, 40), fault_kind::truncated, "fread: unexpected EOF", 0, 40, "frame header"},
        {"first type", with_word(good, 40, 0x03000000), fault_kind::bad_type, "bad frame type", 0, 40,
         "frame header"},
        {"no count", build(no_count), fault_kind::stream_count, "can't deduce stream count from first next size ", 0,
         40, "frame header"},
        {"later type", build(other_type), fault_kind::bad_type, "expected 0x03 chunk", 2, third, "frame header"},
        {"size chain", build(lying), fault_kind::bad_size, "size doesn't match calculated", 2, third, "size table"},
        {"in a frame header", cut(good, third + 6), fault_kind::truncated, "fread: unexpected EOF", 2, third,
         "frame header"},
        {"in a size table", cut(good, third + 8 + 5), fault_kind::truncated, "fread: unexpected EOF", 2, third,
         "size table"},
        {"in the second stream's chunk", cut(good, second + 20 + 2000 + 10), fault_kind::truncated,
         "fread: unexpected EOF", 1, second, "chunk of stream 1"},
        {"in a chunk after an empty one", cut(good, third + 20 + 1 + 4999), fault_kind::truncated,
         "fread: unexpected EOF", 2, third, "chunk of stream 2"},
    };
    for (const fault_case &c : cases) {
        SCOPED_TRACE(c.name);
        const walk_result r = walk(c.data);
        EXPECT_EQ(r.failure.cause, c.kind);
        // Compared whole, so the wording is part of what the reader promises, down to the blank
        // that ends the stream count message.
        EXPECT_EQ(r.failure.message(), c.message);
        EXPECT_EQ(r.failure.frame, c.frame);
        EXPECT_EQ(r.failure.position, c.position);
        EXPECT_EQ(r.failure.part, c.part);
        EXPECT_FALSE(r.finished);
    }
    // Before the frames a fault lies at the container start, wherever that is.
    bytes embedded(333, 0);
    embedded.insert(embedded.end(), good.begin(), good.end());
    // std::pair deduces const char * for both literals, so the two pairs share a type although the
    // texts differ in length; the range needs that.
    for (const auto &[data, message] : {std::pair{with_word(embedded, 333 + 0x24, 3), "expected 2 at 0x24"},
                                        std::pair{cut(embedded, 333 + 20), "fread header: unexpected EOF"}}) {
        const walk_result at = walk(data, 333);
        EXPECT_EQ(at.failure.message(), message);
        EXPECT_EQ(at.failure.frame, -1);
        EXPECT_EQ(at.failure.position, 333u);
    }
    const walk_result chunk = walk(cut(embedded, 333 + second + 20 + 2000 + 10), 333);
    // The bytes run out inside stream 1's chunk, yet the position is the start of its frame, 333 +
    // 68 = 401; the stream number tells which chunk it was.
    EXPECT_EQ(chunk.failure.position, 333 + second);
    EXPECT_EQ(chunk.failure.stream, 1);

    const walk_result r = walk(build(lying));
    // expected is what the frame before announced and found is what the size table adds up to. No
    // chunk is at fault here, so stream stays -1.
    EXPECT_EQ(r.failure.expected, 4242u);
    EXPECT_EQ(r.failure.stream, -1);
    EXPECT_EQ(r.failure.found, 8u + 12 + 5001);
    // The frames before the fault were read whole.
    EXPECT_EQ(r.frames.size(), 2u);
}

TEST(Reader, SkipsChunksWithoutReadingThemAndFindsOnesPastTheEnd)
{
    const bytes good = build(three_streams());
    // The last chunk starts at 2157, so cutting 1 byte leaves 4999 of it and cutting 4999 leaves a
    // single one. Both are short in stream 2, and both must be found though nothing reads the
    // chunk.
    for (const std::size_t length : {good.size(), good.size() - 1, good.size() - 4999}) {
        SCOPED_TRACE(length);
        std::FILE *s = stream_with(cut(good, length));
        frame_reader reader;
        frame f;
        ASSERT_TRUE(reader.open(s, 0));
        EXPECT_TRUE(reader.sized());
        int frames = 0;
        while (reader.next(f))
            ++frames;
        if (length == good.size()) {
            EXPECT_FALSE(reader.failure());
            EXPECT_EQ(frames, 3);
        } else {
            EXPECT_EQ(reader.failure().message(), "fread: unexpected EOF");
            EXPECT_EQ(reader.failure().frame, 2);
            EXPECT_EQ(reader.failure().part, "chunk of stream 2");
        }
        std::fclose(s);
    }
}

TEST(Reader, StreamThatCannotSeekFailsAsTheSplitterDoes)
{
#ifdef _WIN32
    GTEST_SKIP() << "no pipe of this kind here";
#else
    const bytes good = build(three_streams());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Nothing reads the pipe while this runs, so the whole container has to fit in its buffer, or
    // the write would block for good.
    ASSERT_EQ(write(ends[1], good.data(), good.size()), static_cast<ssize_t>(good.size()));
    // With the write end closed, a reader that goes past the container meets the end of the stream
    // instead of waiting for more.
    close(ends[1]);
    // The stream takes over the descriptor, so the fclose at the end closes this end of the pipe
    // too.
    std::FILE *s = fdopen(ends[0], "rb");
    frame_reader reader;
    // The header and the first frame's start are read; the rewind fails.
    EXPECT_FALSE(reader.open(s, 0, frame_reader::start::here));
    EXPECT_EQ(reader.failure().cause, fault_kind::seek);
    // The text after the prefix comes from the system and may differ between platforms, so just
    // the start is compared.
    EXPECT_EQ(reader.failure().message().rfind("fseek: ", 0), 0u);
    EXPECT_EQ(reader.stream_count(), 3u);
    EXPECT_NE(reader.header(), nullptr);
    // Its size is not known: no chunk can be said to be whole.
    EXPECT_FALSE(reader.sized());
    EXPECT_EQ(reader.whole_chunks(), 0u);
    std::fclose(s);
#endif
}

TEST(Format, HeaderChecksAndCountRule)
{
    const bytes h = good_header();
    EXPECT_EQ(header_fault(h.data()), nullptr);
    // The changed header is a temporary that lives to the end of this statement, long enough for
    // the check to read it through the pointer.
    EXPECT_STREQ(header_fault(with_word(h, 4, 0x28000000).data())->message, "bad header size");
    // A size gives a count through its remainder by 2048, less the 8 fixed bytes, in words of 4.
    // So 12 gives 1, and 0x1000 + 20 leaves 20, then 12 bytes of table, then 3. The highest count
    // is 509, from 2044; one stream more would reach 2048 and leave nothing.
    EXPECT_EQ(stream_count_from(12), 1u);
    EXPECT_EQ(stream_count_from(8 + 4 * 509), 509u);
    EXPECT_EQ(stream_count_from(0x1000 + 20), 3u);
    // 0 and 0x1000 leave less than the 8 fixed bytes, 8 and 0x808 leave an empty table, and 10
    // leaves 2 bytes, which is no whole word. 0 stands for no count.
    for (const std::uint32_t bad : {0u, 8u, 10u, 0x808u, 0x1000u})
        EXPECT_EQ(stream_count_from(bad), 0u) << bad;
    EXPECT_EQ(frame_header_bytes(3), 20u);
}

// Positions of the three frames of three_streams() in build()'s container.
constexpr std::uint64_t first_frame = 40;
constexpr std::uint64_t second_frame = 40 + 20 + 8;
constexpr std::uint64_t third_frame = second_frame + 20 + 2048;

TEST(Reader, ResumesAnywhereWithOrWithoutAnAnnouncedSize)
{
    std::vector<test_frame> lying = three_streams();
    lying[1].next_size = 4242;
    const bytes data = build(lying);
    std::FILE *s = stream_with(data);
    frame_reader reader;
    frame f;
    ASSERT_TRUE(reader.open(s, 0));
    // Runs into the size fault at the last frame, so that the resume below starts from a reader
    // that has failed.
    while (reader.next(f))
        ;
    ASSERT_EQ(reader.failure().cause, fault_kind::bad_size);

    // Without an announcement the frame there is taken as a first frame is.
    ASSERT_TRUE(reader.resume(third_frame, 3, 2));
    // resume clears the fault of the walk before; otherwise next would go on refusing.
    EXPECT_FALSE(reader.failure());
    ASSERT_TRUE(reader.next(f));
    EXPECT_EQ(f.index, 2u);
    EXPECT_EQ(f.position, third_frame);
    EXPECT_EQ(f.chunk_sizes, (std::vector<std::uint32_t>{1, 0, 5000}));
    // One read may span chunks: 5001 bytes take stream 0's single byte, pass the empty chunk of
    // stream 1 and end with the last 9 of stream 2.
    bytes chunk(5001);
    ASSERT_TRUE(reader.read(chunk.data(), chunk.size()));
    EXPECT_EQ(chunk.back(), 9);
    // next returns false both at the end and on a fault; finished is what tells them apart.
    EXPECT_FALSE(reader.next(f));
    EXPECT_TRUE(reader.finished());

    // With one, it is checked; a finished walk can be resumed too.
    ASSERT_TRUE(reader.resume(third_frame, 3, 7, 4242u));
    // The frame takes 5021 bytes, not the 4242 announced. The index 7 is the caller's word, and
    // the fault repeats it rather than working one out.
    EXPECT_FALSE(reader.next(f));
    EXPECT_EQ(reader.failure().cause, fault_kind::bad_size);
    EXPECT_EQ(reader.failure().frame, 7);
    EXPECT_EQ(reader.failure().expected, 4242u);
    // 20 + 2048 is the true size of the second frame, so it passes. It announces 4242 itself, and
    // the next call fails at the frame after it.
    ASSERT_TRUE(reader.resume(second_frame, 3, 1, 20u + 2048));
    ASSERT_TRUE(reader.next(f));
    // The chain is checked again from there on.
    EXPECT_FALSE(reader.next(f));
    EXPECT_EQ(reader.failure().cause, fault_kind::bad_size);
    EXPECT_EQ(reader.failure().position, third_frame);

    // A wrong type is the splitter's first-frame fault at index 0 only.
    bytes other = data;
    // The lowest byte of the second frame's type word, which turns 3 into 2.
    other[second_frame + 3] = 2;
    std::FILE *t = stream_with(other);
    frame_reader typed;
    (void)typed.open(t, 0);
    for (const auto &[index, message] : {std::pair{0, "bad frame type"}, std::pair{5, "expected 0x03 chunk"}}) {
        ASSERT_TRUE(typed.resume(second_frame, 3, static_cast<std::uint64_t>(index)));
        EXPECT_FALSE(typed.next(f));
        EXPECT_EQ(typed.failure().cause, fault_kind::bad_type);
        EXPECT_EQ(typed.failure().message(), message);
    }
    // The count must be from 1 to 509, the range stream_count_from can give; resume refuses 0 and
    // 510 at once, before any next.
    EXPECT_FALSE(typed.resume(second_frame, 0, 0));
    EXPECT_FALSE(typed.resume(second_frame, 510, 0));
    std::fclose(t);
    std::fclose(s);
}

TEST(Reader, ResumesAfterAHeaderFault)
{
    bytes data = build(three_streams());
    data[0] = 0x12;
    std::FILE *s = stream_with(data);
    frame_reader reader;
    // A failed open still leaves the reader with its stream, which is what allows the resume below
    // without opening again.
    EXPECT_FALSE(reader.open(s, 0));
    EXPECT_EQ(reader.failure().message(), "bad intro");
    frame f;
    // With 0 streams frame_at reads the type and next_size and no size table, which is all there
    // is to go by before the count is known. Here next_size is 2068, which leaves 20 by 2048 and
    // so gives 3 streams.
    ASSERT_TRUE(search_on(data)->frame_at(first_frame, 0, f));
    EXPECT_EQ(stream_count_from(f.next_size), 3u);
    ASSERT_TRUE(reader.resume(first_frame, 3, 0));
    int frames = 0;
    while (reader.next(f))
        ++frames;
    EXPECT_EQ(frames, 3);
    EXPECT_TRUE(reader.finished());
    EXPECT_FALSE(reader.failure());
    std::fclose(s);
}

TEST(Reader, TellsSoundFramesFromOthers)
{
    const bytes good = build(three_streams());
    std::vector<test_frame> lying = three_streams();
    lying[1].next_size = 4242;
    std::vector<test_frame> other_type = three_streams();
    other_type[2].type = 4;
    struct sound_case {
        const char *name;
        bytes data;
        std::uint64_t position;
        unsigned streams;
        bool sound;
    };
    // A frame is sound if the next one starts where its chunks end, has type 3 and is of the
    // announced size, or if it announces 0 and ends within the file. Read with 2 streams, the
    // first frame has a 16 byte header and chunks of 5 and 3, so its next would be sought at 64,
    // not 68. The last case leaves 19 bytes where a header takes 20.
    const sound_case cases[] = {
        {"first frame", good, first_frame, 3, true},
        {"second frame", good, second_frame, 3, true},
        {"last frame, ending within the file", good, third_frame, 3, true},
        {"last frame, cut short", cut(good, good.size() - 1), third_frame, 3, false},
        {"inside the chunks", good, second_frame + 20, 3, false},
        {"one byte off", good, second_frame + 1, 3, false},
        {"another stream count", good, first_frame, 2, false},
        {"next_size that is not the next frame's size", build(lying), second_frame, 3, false},
        {"followed by a frame of another type", build(other_type), second_frame, 3, false},
        {"past the end", good, good.size() + 100, 3, false},
        {"no room for a size table", good, good.size() - 19, 3, false},
    };
    for (const sound_case &c : cases) {
        SCOPED_TRACE(c.name);
        search_on search(c.data);
        const std::optional<std::uint32_t> next_size = search->sound_at(c.position, c.streams);
        // Asks whether there is a value, not what it is: a sound last frame gives 0, which must
        // not pass for unsound.
        EXPECT_EQ(next_size.has_value(), c.sound);
        // Running past the end of the file makes a frame unsound but is no fault; faults are kept
        // for reads that fail.
        EXPECT_FALSE(search->failure());
    }
    // It tells a last frame by its next_size.
    search_on search(good);
    EXPECT_EQ(search->sound_at(second_frame, 3), std::optional<std::uint32_t>(20 + 5001));
    EXPECT_EQ(search->sound_at(third_frame, 3), std::optional<std::uint32_t>(0));
}

// Bytes that hold no 00 00 00 03 anywhere, so no frame can start in them.
bytes noise(std::size_t length, std::uint32_t seed)
{
    bytes out(length);
    for (std::uint8_t &b : out) {
        // The same seed gives the same bytes on every run, as unsigned arithmetic wraps by rule. A
        // byte is taken from the middle of the word.
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 16);
        // Without any 3 in the noise, a type word cannot end in it, not even where zeros at its
        // end run into the frame that follows.
        if (b == 3)
            b = 4;
    }
    return out;
}

// Each probe from each start, on a container after noise: its frames lie
// at 540, 568 and 2636, and its first size table holds a 3 at 552.
TEST(FrameSearch, ProbesFromAnyStart)
{
    const bytes container = build(three_streams());
    bytes data = good_header();
    const bytes filler = noise(500, 7);
    data.insert(data.end(), filler.begin(), filler.end());
    data.insert(data.end(), container.begin() + static_cast<std::ptrdiff_t>(first_frame), container.end());
    search_on search(data);
    using at = std::optional<std::uint64_t>;
    // The answers expected from one start: chained is a sound frame with another after it, last a
    // sound one that announces 0, and typed counts the type words met on the way.
    struct start_case {
        std::uint64_t from;
        at chained;
        at last;
        std::uint64_t typed;
        std::optional<std::uint32_t> sound;
        std::vector<unsigned> fits;
    };
    const std::optional<std::uint32_t> no;
    // From 541 two type words are met, the 3 in the size table at 552 and the frame at 568. The
    // one at 552 would announce 0, stream 2's size, but the empty last shows that it does not pass
    // as a last frame. From 600 only the frame at 2636 is left, and it has no next one to be
    // chained to.
    for (const start_case &c : {start_case{0, 540, {}, 1, no, {}}, start_case{41, 540, {}, 1, no, {}},
                                start_case{540, 540, {}, 1, 20 + 2048, {3}}, start_case{541, 568, {}, 2, no, {}},
                                start_case{600, {}, 2636, 1, no, {}}}) {
        SCOPED_TRACE(c.from);
        const sound_frames found = search->find_sound(c.from, 3);
        EXPECT_EQ(found.chained, c.chained);
        EXPECT_EQ(found.last, c.last);
        EXPECT_EQ(found.typed, c.typed);
        EXPECT_EQ(search->sound_at(c.from, 3), c.sound);
        EXPECT_EQ(search->fitting_stream_counts(c.from), c.fits);
    }
    EXPECT_FALSE(search->failure());
    EXPECT_FALSE(search->interrupted());
}

TEST(Reader, FindsTheFirstSoundFrameAcrossBlocks)
{
    const bytes container = build(three_streams());
    const bytes tail(container.begin() + static_cast<std::ptrdiff_t>(first_frame), container.end());
    // A frame of type 3 whose next frame does not match: a decoy to pass by.
    bytes decoy;
    // Seven words: a frame of 20 bytes with empty chunks that announces 99, and right behind it
    // the start of another frame of type 3. The type word alone would let it pass; the size is
    // what gives it away.
    append_32(decoy, 3);
    append_32(decoy, 99);
    for (int i = 0; i < 3; ++i)
        append_32(decoy, 0);
    append_32(decoy, 3);
    append_32(decoy, 0);
    // Searches from 41 read blocks of 256 KiB from there, as the reader does,
    // and pass over windows of 64 bytes from each block's start.
    constexpr std::size_t from = 41;
    constexpr std::size_t edge = from + (256 << 10);
    // Where the sound frame lies: at both ends of a window and across them,
    // across the first block's end in every way, and in a later block.
    for (const std::size_t at : {std::size_t{100}, from + 63, from + 64, from + 65, from + 126, from + 127,
                                 edge - 4, edge - 3, edge - 2, edge - 1, edge, edge + 9, 3 * edge}) {
        // The first window covers 41 to 104, so from + 63 puts the type word's first byte last in
        // it and from + 64 starts the second window. At edge - 1 one byte of the word lies in the
        // first block and three in the next.
        SCOPED_TRACE(at);
        bytes data = good_header();
        const bytes filler = noise(at - data.size(), static_cast<std::uint32_t>(at));
        data.insert(data.end(), filler.begin(), filler.end());
        data.insert(data.end(), tail.begin(), tail.end());
        // The decoy takes bytes 140 to 167. With the frame at 168 or before it would lie over the
        // real frames or touch them, so it is left out there.
        if (at > 200)
            std::copy(decoy.begin(), decoy.end(), data.begin() + 140);
        search_on search(data);
        EXPECT_EQ(search->find_sound(from, 3).chained, std::optional<std::uint64_t>(at));
        // The start of a search is included: a frame at that very byte is found.
        EXPECT_EQ(search->find_sound(at, 3).chained, std::optional<std::uint64_t>(at));
        // Past it, the next sound frame is the one after it; the last frame
        // after that is no frame of a chain, and is only kept.
        const std::uint64_t second = at + (second_frame - first_frame);
        const std::uint64_t third = at + (third_frame - first_frame);
        EXPECT_EQ(search->find_sound(at + 1, 3).chained, std::optional<std::uint64_t>(second));
        const sound_frames end = search->find_sound(second + 1, 3);
        EXPECT_EQ(end.chained, std::nullopt);
        EXPECT_EQ(end.last, std::optional<std::uint64_t>(third));
        // Neither, and no read error: there is none.
        const sound_frames none = search->find_sound(third + 1, 3);
        EXPECT_FALSE(none.chained || none.last);
        EXPECT_FALSE(search->failure());
        // A search stops short of `to`.
        EXPECT_EQ(search->find_sound(from, 3, at).chained, std::nullopt);
        EXPECT_EQ(search->find_sound(from, 3, at + 1).chained, std::optional<std::uint64_t>(at));
    }

    // The smallest sound frame there is, at the very end: empty and last.
    bytes data = good_header();
    const bytes filler = noise(60, 1);
    data.insert(data.end(), filler.begin(), filler.end());
    // Type 3, no next frame and three empty chunks, 20 bytes from 100 to the end of the file at
    // 120. Ending exactly there still counts as within it.
    for (const std::uint32_t word : {3u, 0u, 0u, 0u, 0u})
        append_32(data, word);
    search_on search(data);
    EXPECT_EQ(search->find_sound(from, 3).last, std::optional<std::uint64_t>(100));
}

TEST(Reader, PassesLastFramesForAChainedOne)
{
    // A zero run with a lone 0x03 in it reads as an empty last frame; the
    // sound frames after it are what a search is for.
    bytes data = good_header();
    const bytes quiet(200, 0);
    data.insert(data.end(), quiet.begin(), quiet.end());
    // The zeros run from 40 to 239, so the bytes 90 to 93 read 00 00 00 03 and the zeros after
    // them as next_size 0 and three empty chunks.
    data[40 + 50 + 3] = 3;
    const bytes container = build(three_streams());
    data.insert(data.end(), container.begin() + static_cast<std::ptrdiff_t>(first_frame), container.end());
    search_on search(data);
    const sound_frames found = search->find_sound(41, 3);
    // Both are reported: a last frame is remembered while the search goes on, and does not end it.
    EXPECT_EQ(found.last, std::optional<std::uint64_t>(90));
    EXPECT_EQ(found.chained, std::optional<std::uint64_t>(240));
}

TEST(Reader, TakesTheFirstSoundFrameWhereverItsNextLies)
{
    // In the first block: decoys whose next frame lies in the next block,
    // of type 3 but not of the size they announce; then at 5000 a sound
    // frame whose next lies there too; then at 9000 a sound pair of its
    // own. The one at 5000 comes first, though it is known last.
    const std::uint32_t far_chunk = 300 << 10;
    bytes data = good_header();
    // Room for the furthest frame below: the decoy at 3980 has its next at 315180, and the data
    // ends at 316700.
    data.resize(9000 + 400 + far_chunk + 100, 0);
    const auto put = [&](std::size_t at, std::initializer_list<std::uint32_t> words) {
        bytes w;
        for (const std::uint32_t word : words)
            append_32(w, word);
        std::copy(w.begin(), w.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    };
    for (std::size_t at = 100; at < 4000; at += 20) {
        // Each decoy gets a chunk of its own length, which places the next frames 40 bytes apart,
        // so that the 20 byte headers do not overlap.
        const std::uint32_t chunk = far_chunk + static_cast<std::uint32_t>(at);
        // Announces 99 while the frame put at its end takes 21, so just reading that far place
        // shows it to be unsound.
        put(at, {3, 99, chunk, 0, 0});
        put(at + 20 + chunk, {3, 0, 1, 0, 0});
    }
    put(5000, {3, 20 + 7, far_chunk, 0, 0});
    // Must come after the loop: the decoy at 2500 has its next frame at this same place, 312220,
    // and this one has to replace it. The frame at 5000 then meets the 27 bytes it announces,
    // while that decoy still announces 99.
    put(5000 + 20 + far_chunk, {3, 0, 7, 0, 0});
    put(9000, {3, 20 + 3, 0, 0, 0});
    put(9020, {3, 0, 3, 0, 0});
    search_on search(data);
    EXPECT_EQ(search->find_sound(41, 3).chained, std::optional<std::uint64_t>(5000));
    EXPECT_EQ(search->find_sound(5001, 3).chained, std::optional<std::uint64_t>(9000));
    // `to` equal to the frame's start leaves it out, and the decoys before it are no answer.
    EXPECT_EQ(search->find_sound(41, 3, 5000).chained, std::nullopt);
    EXPECT_FALSE(search->failure());
}

TEST(Reader, TakesTheFirstOfTwoSoundFramesInABlock)
{
    // Two sound frames of three streams in the first block, at 1000 and
    // 3000: each next frame near (its chunk small) or far (past the block,
    // the far ones in either order of their next frames). The one at 1000
    // is found whatever the other is.
    constexpr std::uint32_t far_chunk = 300 << 10;
    struct layout {
        const char *name;
        std::uint32_t first_chunk;
        std::uint32_t second_chunk;
    };
    // The far next frames start at 308220 and 320220 in the fourth layout, and at 318220 and
    // 310220 in the last, where the second frame could be confirmed before the first. The near
    // ones start at 1030 and 3040.
    for (const layout &l : {layout{"near, near", 10, 20}, layout{"near, far", 10, far_chunk},
                            layout{"far, near", far_chunk, 20}, layout{"far, far", far_chunk, far_chunk + 10000},
                            layout{"far, far, the first's next further", far_chunk + 10000, far_chunk}}) {
        SCOPED_TRACE(l.name);
        bytes data = good_header();
        // Enough for the furthest next frame, which starts at 320220 and ends at 320245; the data
        // ends at 320320.
        data.resize(3000 + 20 + far_chunk + 10000 + 100, 0);
        const auto put = [&](std::size_t at, std::initializer_list<std::uint32_t> words) {
            bytes w;
            for (const std::uint32_t word : words)
                append_32(w, word);
            std::copy(w.begin(), w.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
        };
        for (const auto &[at, chunk] : {std::pair<std::size_t, std::uint32_t>{1000, l.first_chunk},
                                        std::pair<std::size_t, std::uint32_t>{3000, l.second_chunk}}) {
            // Announces 25 bytes, and the frame put at the end of its chunk has a header of 20 and
            // a chunk of 5. That one announces 0, so it is a last frame and is not taken for a
            // chained one.
            put(at, {3, 20 + 5, chunk, 0, 0});
            put(at + 20 + chunk, {3, 0, 5, 0, 0});
        }
        search_on search(data);
        EXPECT_EQ(search->find_sound(41, 3).chained, std::optional<std::uint64_t>(1000));
        EXPECT_EQ(search->find_sound(1001, 3).chained, std::optional<std::uint64_t>(3000));
        EXPECT_FALSE(search->failure());
    }
}

TEST(Reader, FindsWhereACountFits)
{
    // The first frame's place holds noise; three frames follow it.
    std::vector<test_frame> no_count = three_streams();
    // 0x809 leaves 9 by 2048, one byte past the fixed 8, so next_size gives no count, nor is it
    // the next frame's size. The count has to come from where the following frame lies.
    no_count[0].next_size = 0x809;
    const bytes container = build(no_count);
    bytes data = good_header();
    const bytes filler = noise(333, 5);
    data.insert(data.end(), filler.begin(), filler.end());
    data.insert(data.end(), container.begin() + static_cast<std::ptrdiff_t>(first_frame), container.end());
    search_on search(data);
    EXPECT_TRUE(search->fitting_stream_counts(first_frame).empty());
    const std::optional<fitting> found = search->find_fitting(first_frame + 1, data.size());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->position, 40u + 333);
    EXPECT_EQ(found->counts, std::vector<unsigned>{3});
    // The end of the range is excluded, so a search up to 373 does not report the frame that
    // starts there.
    EXPECT_FALSE(search->find_fitting(first_frame + 1, 40 + 333));
    EXPECT_FALSE(search->failure());
}

TEST(Reader, TriesEveryStreamCount)
{
    std::vector<test_frame> no_count = three_streams();
    no_count[0].next_size = 0x809;
    struct count_case {
        const char *name;
        bytes data;
        std::vector<unsigned> fits;
    };
    // With 3 streams the next frame is found at 68. Cut at 78, only 10 bytes of that frame are
    // left, too few for its header, and no count fits.
    const count_case cases[] = {
        {"first next_size damaged", build(no_count), {3}},
        {"cut after the first frame", cut(build(no_count), second_frame + 10), {}},
        {"header only", cut(build(no_count), 40), {}},
    };
    for (const count_case &c : cases) {
        SCOPED_TRACE(c.name);
        search_on search(c.data);
        EXPECT_EQ(search->fitting_stream_counts(first_frame), c.fits);
    }
}

TEST(Reader, ReadsTheFieldsOfAFrameAndCountsItsWholeChunks)
{
    const bytes good = build(three_streams());
    std::FILE *s = stream_with(good);
    frame_reader reader;
    ASSERT_TRUE(reader.open(s, 0));
    // Nothing read yet, nothing whole.
    EXPECT_EQ(reader.whole_chunks(), 0u);
    search_on search(good);
    frame f;
    // A value frame_at must overwrite: it does not know which frame it is looking at, and sets the
    // index to 0.
    f.index = 9;
    ASSERT_TRUE(search->frame_at(third_frame, 3, f));
    EXPECT_EQ(f.index, 0u);
    EXPECT_EQ(f.position, third_frame);
    EXPECT_EQ(f.type, 3u);
    EXPECT_EQ(f.next_size, 0u);
    EXPECT_EQ(f.chunk_sizes, (std::vector<std::uint32_t>{1, 0, 5000}));
    ASSERT_TRUE(search->frame_at(first_frame, 0, f));
    EXPECT_EQ(f.next_size, 20u + 2048);
    // The sizes from the call before are gone, so a frame can be used again without clearing it.
    EXPECT_TRUE(f.chunk_sizes.empty());
    EXPECT_FALSE(search->frame_at(good.size() - 4, 0, f));
    EXPECT_FALSE(reader.failure());
    bytes tail(4);
    ASSERT_TRUE(search->read_at(good.size() - 4, tail.data(), tail.size()));
    EXPECT_EQ(tail, bytes(good.end() - 4, good.end()));
    // A read that cannot be met in full is refused, even with 3 of the 4 bytes there, and that is
    // no fault.
    EXPECT_FALSE(search->read_at(good.size() - 3, tail.data(), tail.size()));
    EXPECT_FALSE(search->failure());
    // The probes in between have not moved the reader: its walk still begins at the first frame.
    ASSERT_TRUE(reader.next(f));
    EXPECT_EQ(f.position, first_frame);
    EXPECT_EQ(reader.whole_chunks(), 3u);
    std::fclose(s);

    // The last frame cut inside its third chunk, then inside its first: the
    // empty chunk after a whole one is whole, one after the cut is not.
    using cut_case = std::pair<std::uint64_t, unsigned>;
    // Of the chunks of 1, 0 and 5000 bytes, a cut by one byte leaves the first two. At 2156 the
    // header is whole but no chunk byte is there, so none counts; one byte more completes the
    // first and with it the empty second.
    for (const auto &[length, whole] : {cut_case{good.size() - 1, 2}, cut_case{third_frame + 20, 0},
                                        cut_case{third_frame + 21, 2}}) {
        SCOPED_TRACE(length);
        std::FILE *t = stream_with(cut(good, static_cast<std::size_t>(length)));
        frame_reader r;
        ASSERT_TRUE(r.open(t, 0));
        ASSERT_TRUE(r.next(f));
        ASSERT_TRUE(r.next(f));
        // The third call succeeds on the cut frame too, as its header is whole; next does not look
        // at the chunks of the frame it returns.
        ASSERT_TRUE(r.next(f));
        EXPECT_EQ(r.whole_chunks(), whole);
        std::fclose(t);
    }
}

TEST(Reader, ProbesReportReadErrors)
{
    // Reading a stream opened for writing only fails with an error, not EOF.
    const char *name = "reader_test_write_only.tmp";
    std::FILE *w = std::fopen(name, "wb");
    ASSERT_NE(w, nullptr);
    const bytes good = build(three_streams());
    std::fwrite(good.data(), 1, good.size(), w);
    // Puts the whole container in the file, so that a short file cannot be the cause of the
    // failure expected below.
    std::fflush(w);
    frame_reader reader;
    EXPECT_FALSE(reader.open(w, 0));
    EXPECT_EQ(reader.failure().cause, fault_kind::read_error);
    // Closed before it is removed, as Windows does not delete a file that is open.
    std::fclose(w);
    std::remove(name);

    // The search's probes on a disk whose every read fails.
    search_on search(good, EBADF);
    EXPECT_FALSE(search->sound_at(first_frame, 3));
    // Looked at before the next search runs, since that one reports a fault of its own.
    const fault &probe = search->failure();
    EXPECT_EQ(probe.cause, fault_kind::read_error);
    EXPECT_EQ(probe.message().rfind("fread: fread: ", 0), 0u);
    EXPECT_EQ(probe.position, first_frame);
    EXPECT_EQ(probe.code, EBADF);
    EXPECT_EQ(probe.stream, -1);
    // A search that finds nothing for a read error says so.
    const sound_frames found = search->find_sound(first_frame, 3);
    // An empty result alone does not say that there is no frame; a caller has to ask failure to
    // tell a read error from a search that found nothing.
    EXPECT_FALSE(found.chained || found.last);
    EXPECT_EQ(search->failure().cause, fault_kind::read_error);
    EXPECT_FALSE(search->find_fitting(first_frame, good.size()));
    EXPECT_EQ(search->failure().cause, fault_kind::read_error);
}

// Walks as walk() does, on an input, with the caller's bytes [from, from +
// held.size()) of it.
walk_result walk_held(input &in, std::uint64_t offset, const bytes &held, std::uint64_t from)
{
    walk_result r;
    frame_reader reader;
    frame f;
    // With nothing held, a null pointer and a length of 0 are passed, and the walk reads
    // everything from the input. The input stays open, so one can serve several walks.
    if (reader.open(in, offset, held.empty() ? nullptr : held.data(), from, held.size())) {
        r.streams.resize(reader.stream_count());
        while (reader.next(f)) {
            r.frames.push_back(f);
            for (std::size_t i = 0; i < f.chunk_sizes.size(); ++i) {
                bytes chunk(f.chunk_sizes[i]);
                if (!chunk.empty() && !reader.read(chunk.data(), chunk.size()))
                    break;
                r.streams[i].insert(r.streams[i].end(), chunk.begin(), chunk.end());
            }
        }
    }
    r.failure = reader.failure();
    r.finished = reader.finished();
    r.end = reader.end();
    return r;
}

TEST(Reader, OnAnInputTakesTheBytesTheCallerHolds)
{
    bytes data(333, 0x02);
    const bytes c = build(three_streams());
    data.insert(data.end(), c.begin(), c.end());
    const char *name = "reader_test_held.tmp";
    std::FILE *w = std::fopen(name, "wb");
    ASSERT_NE(w, nullptr);
    std::fwrite(data.data(), 1, data.size(), w);
    std::fclose(w);
    input in;
    ASSERT_TRUE(in.open(name));
    // The walk without held bytes is the measure: whatever the caller holds, the frames, streams
    // and end must come out the same.
    const walk_result plain = walk_held(in, 333, bytes(), 0);
    ASSERT_FALSE(plain.failure) << plain.failure.message();
    ASSERT_TRUE(plain.finished);
    // Frame 1 starts at 333 + 40 + 28; its chunk of stream 0 20 bytes on.
    const std::size_t chunk_1 = 333 + 40 + 28 + 20;
    // The held bytes end in turn inside the header, inside the first size table (381 to 392), one
    // byte into the chunk at 421, further on in that chunk, at the container's end, and at that
    // same end with the bytes before the container held as well.
    const struct {
        std::size_t from, to;
    } cuts[] = {{0, 350}, {300, 390}, {333, chunk_1 + 1}, {0, 1000}, {333, data.size()}, {0, data.size()}};
    for (const auto &cut : cuts) {
        SCOPED_TRACE(std::to_string(cut.from) + " to " + std::to_string(cut.to));
        bytes held(data.begin() + static_cast<std::ptrdiff_t>(cut.from), data.begin() + static_cast<std::ptrdiff_t>(cut.to));
        walk_result r = walk_held(in, 333, held, cut.from);
        EXPECT_FALSE(r.failure) << r.failure.message();
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.end, plain.end);
        EXPECT_EQ(r.frames.size(), plain.frames.size());
        EXPECT_EQ(r.streams, plain.streams);
        // A held byte is taken as held, not read again; the file's own bytes
        // follow the held ones.
        if (cut.to > chunk_1) {
            // Changes the copy and leaves the file alone, so 0x55 can come from the held bytes
            // only. It is byte 5 of stream 0, after the 5 bytes of frame 0. Where the held bytes
            // end at 422, the 1 after it is read from the file.
            held[chunk_1 - cut.from] = 0x55;
            r = walk_held(in, 333, held, cut.from);
            ASSERT_EQ(r.streams.size(), 3u);
            ASSERT_GT(r.streams[0].size(), 6u);
            EXPECT_EQ(r.streams[0][5], 0x55);
            EXPECT_EQ(r.streams[0][6], 1);
        }
    }
    in.close();
    std::remove(name);
}

} // namespace

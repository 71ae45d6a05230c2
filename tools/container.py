#!/usr/bin/env python3
"""Builds Yarnel containers: small ones for the tests, synthetic ones for the
sample and the benchmark.

Independent of Yarnel's own code on purpose, so that a codec fault cannot hide
on both sides. All integers are unsigned 32-bit big-endian.

    container.py sample OUT      writes a small three-stream sample container
"""
import hashlib
import random
import struct
import sys

INTRO = 0x02230008
HEADER_SIZE = 40
FRAME_TYPE = 3


def u32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def header(intro=INTRO, size=HEADER_SIZE, free=bytes(16), at18=0, at1c=0, at20=0x50000000, at24=2):
    """The 40-byte container header; each field can be overridden."""
    assert len(free) == 16
    return u32(intro) + u32(size) + free + u32(at18) + u32(at1c) + u32(at20) + u32(at24)


def frame(chunks, next_size=None, type=FRAME_TYPE, sizes=None):
    """One frame: a chunk per stream. next_size and sizes default to the
    truth (container() fills next_size in); set them to build a broken file."""
    return {"chunks": [bytes(c) for c in chunks], "next_size": next_size, "type": type, "sizes": sizes}


def frame_bytes(f, next_size):
    sizes = f["sizes"] if f["sizes"] is not None else [len(c) for c in f["chunks"]]
    return u32(f["type"]) + u32(next_size) + b"".join(u32(s) for s in sizes) + b"".join(f["chunks"])


def frame_size(f):
    return 8 + 4 * len(f["chunks"]) + sum(len(c) for c in f["chunks"])


def container(frames, head=None):
    """Header plus frames; each next_size not set is the following frame's
    true size, and 0 for the last frame."""
    out = [header() if head is None else head]
    for i, f in enumerate(frames):
        if f["next_size"] is not None:
            next_size = f["next_size"]
        elif i + 1 < len(frames):
            next_size = frame_size(frames[i + 1])
        else:
            next_size = 0
        out.append(frame_bytes(f, next_size))
    return b"".join(out)


def streams(frames):
    """What the split must give: each stream's chunks concatenated."""
    count = len(frames[0]["chunks"])
    return [b"".join(f["chunks"][i] for f in frames) for i in range(count)]


def valid_frames(chunk_sizes, seed=1):
    """Frames with random bytes for the given per-frame chunk sizes."""
    rng = random.Random(seed)
    return [frame([rng.randbytes(n) for n in sizes]) for sizes in chunk_sizes]


def plan(stream_count, payload, chunk_min, chunk_max, seed=1):
    """Per-frame chunk sizes for about `payload` bytes in all. The second
    frame's chunks are padded so that their sum is a multiple of 2048, since
    only then does the first frame's next_size give the stream count."""
    rng = random.Random(seed)
    total = 0
    index = 0
    while index < 2 or total < payload:
        sizes = [rng.randint(chunk_min, chunk_max) for _ in range(stream_count)]
        if index == 1:
            missing = -sum(sizes) % 2048
            for i in range(stream_count):
                sizes[i] += missing // stream_count + (1 if i < missing % stream_count else 0)
        total += sum(sizes)
        index += 1
        yield sizes


def write_synthetic(path, stream_count, payload, chunk_min, chunk_max, seed=1):
    """Streams a synthetic container to path without holding it in memory.
    Returns (per-stream lengths, per-stream SHA-256 hex digests)."""
    rng = random.Random(seed)
    pool = rng.randbytes(1 << 20)
    position = 0
    lengths = [0] * stream_count
    digests = [hashlib.sha256() for _ in range(stream_count)]

    def take(n):
        nonlocal position
        if position + n > len(pool):
            position = rng.randrange(0, 4096)
        piece = pool[position:position + n]
        position += n
        return piece

    with open(path, "wb") as out:
        out.write(header())
        pending = None
        for sizes in plan(stream_count, payload, chunk_min, chunk_max, seed):
            if pending is not None:
                out.write(frame_bytes(pending, 8 + 4 * stream_count + sum(sizes)))
            chunks = [take(n) for n in sizes]
            for i, c in enumerate(chunks):
                lengths[i] += len(c)
                digests[i].update(c)
            pending = frame(chunks)
        out.write(frame_bytes(pending, 0))
    return lengths, [d.hexdigest() for d in digests]


def main(argv):
    if len(argv) == 3 and argv[1] == "sample":
        frames = valid_frames([[700, 1500, 300], [1000, 548, 500], [4000, 0, 123]], seed=7)
        with open(argv[2], "wb") as out:
            out.write(container(frames))
        return 0
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""End-to-end tests of Yarnel-salvage on the real binary (Yarnel is found
beside it), on damaged containers from the builder:

- each damage of the table, its stream files against the true streams, its
  exit status, and its report as text and as JSON;
- the damage sweep's files: every frame Yarnel copies whole is in the
  salvage's stream files at the same place, and the status agrees;
- the refusals Yarnel makes before a stream file is created, and usage.

    salvage.py --binary PATH/Yarnel-salvage [--prefix 'EMULATOR ARGS'] [--target windows]
"""
import fcntl
import json
import os
import random
import re
import signal
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

import harness
from harness import Case, in_fresh_directory, link, parse_args, run_all, walk
from container import container, frame, frame_bytes, frame_size, header, streams, u32, valid_frames  # noqa: E402
import damage_sweep  # noqa: E402

BANNER = "Yarnel-salvage 0.0\n"
USAGE = ("usage: Yarnel-salvage [--json] [--streams N] [--prefix PREFIX] [--end OFFSET] [--[no-]progress] [--retries N] "
         "[--scrape] [--mapfile MAPFILE] [--write-mapfile FILE] infile [offset]\n")
SIZE = "size doesn't match calculated"
TYPE = "expected 0x03 chunk"
EOF = "fread: unexpected EOF"
ZERO = "next_size 0, but a sound frame follows"

# Ten frames of three streams; the second frame's chunks add up to 2048, so
# the first next_size gives the count.
FRAMES = valid_frames([[700, 1341, 300], [1000, 548, 500], [4000, 0, 123], [5, 5000, 2], [10, 20, 30],
                       [300, 300, 300], [0, 2048, 0], [77, 0, 1], [1500, 1500, 1500], [9, 8, 7]], seed=21)
GOOD = container(FRAMES)
NAMES = [f"in.bin_{i:03d}" for i in range(3)]


def start(k):
    """Where frame k begins in GOOD."""
    return 40 + sum(frame_size(f) for f in FRAMES[:k])


def kept(*indices, extra=None, frames=FRAMES):
    """The true streams of the frames with these indices, in order, then
    extra bytes per stream."""
    out = [b"".join(frames[k]["chunks"][i] for k in indices) for i in range(len(frames[0]["chunks"]))]
    if extra:
        out = [o + e for o, e in zip(out, extra)]
    return out


def read(directory, path):
    with open(os.path.join(directory, path), "rb") as f:
        return f.read()


def listed(names):
    return BANNER + "".join(f"{i}: {n}\n" for i, n in enumerate(names))


def replaced(data, at, new):
    return data[:at] + new + data[at + len(new):]


def flipped(data, at, bit):
    return replaced(data, at, bytes([data[at] ^ bit]))


def hint_line(count):
    return f"the frames fit {count} streams: try --streams {count}"


BOUNDS = {"next container": "the next container's header", "end": "the given end"}


def text_report(names, gaps, salvaged, header_fault=None, count_line=None, trailing=0, hint=None, stopped=None):
    """Standard output without --json, from the expected facts."""
    out = listed(names)
    if header_fault:
        out += f"header fault: {header_fault}\n"
    if count_line:
        out += count_line + "\n"
    if hint:
        out += hint_line(hint) + "\n"
    for after, first, end, fault, _ in gaps:
        where = "before frame 0" if after is None else f"after frame {after}"
        out += f"gap {where}: {end - first} bytes from {first} to {end}: {fault}\n"
    if trailing:
        out += f"{trailing} bytes after the last frame\n"
    if stopped:
        out += f"stopped at {hex(stopped[0])}: {BOUNDS[stopped[1]]}\n"
    out += (f"frames salvaged: {salvaged}\nframes lost: {sum(g[4] for g in gaps)}\ngaps: {len(gaps)}\n"
            f"bytes skipped: {sum(g[2] - g[1] for g in gaps)}\n")
    return out


class Salvage:
    """A damaged file and what its salvage must give: the status, the stream
    files, and the gaps as (after_frame, from, to, fault, frames lost)."""

    def __init__(self, name, data, status, expected=None, gaps=(), salvaged=None, args=(), header_fault=None,
                 count_from="first next_size", count_line=None, path="in.bin", offset=None, trailing=0,
                 against_yarnel=True, hint=None, stopped=None):
        self.name, self.data, self.status, self.expected = name, data, status, expected
        self.hint, self.stopped = hint, stopped
        self.gaps, self.args, self.header_fault = list(gaps), list(args), header_fault
        self.salvaged, self.count_from, self.count_line, self.path = salvaged, count_from, count_line, path
        self.offset, self.trailing, self.against_yarnel = offset, trailing, against_yarnel
        # Where GOOD lies in a sparse file, for data too large to build.
        self.sparse_at = None


def check_salvage(t, target, case):
    directory_of = os.path.dirname(case.path)
    names = [f"{case.path}_{i:03d}" for i in range(len(case.expected))]

    def check(directory, before):
        problems = []
        yarnel = {}
        if case.status == 0 and case.against_yarnel:
            # Nothing was wrong: the files must be Yarnel's own.
            split_args = [case.path] + ([case.offset] if case.offset else [])
            status, _, err = harness.run(t["Yarnel"] + split_args, directory, target)
            if status != 0:
                problems.append(f"Yarnel failed {status}: {err!r}")
            yarnel = {n: read(directory, n) for n in names if os.path.isfile(os.path.join(directory, n))}
            for n in yarnel:
                os.remove(os.path.join(directory, n))
        for mode in ("text", "json"):
            args = (["--json"] if mode == "json" else []) + case.args + [case.path]
            args += [case.offset] if case.offset else []
            status, out, err = harness.run(t["Yarnel-salvage"] + args, directory, target)
            if status != case.status:
                problems.append(f"{mode}: status {status}, expected {case.status}: {err[-300:]!r}")
            if err:
                problems.append(f"{mode}: stderr {err[-300:]!r}")
            for i, data in enumerate(case.expected):
                try:
                    got = read(directory, names[i])
                except FileNotFoundError:
                    problems.append(f"{mode}: no stream file {i}")
                    continue
                if got != data:
                    problems.append(f"{mode}: stream {i}: {len(got)} bytes differ from the expected {len(data)}")
                if case.status == 0 and case.against_yarnel and got != yarnel.get(names[i]):
                    problems.append(f"{mode}: stream {i} differs from Yarnel's")
            left = set(walk(directory)) - before - {os.path.normpath(n) for n in names}
            if left:
                problems.append(f"{mode}: unexpected files {sorted(left)}")
            if mode == "text":
                expected = text_report(names, case.gaps, case.salvaged, case.header_fault, case.count_line,
                                       case.trailing, case.hint, case.stopped)
                if out != expected.encode("utf-8"):
                    problems.append(f"text: stdout {out[-600:]!r}, expected {expected[-600:]!r}")
                continue
            try:
                facts = json.loads(out.decode("utf-8"))
            except ValueError:
                return problems + [f"json: not JSON: {out[:200]!r}"]
            gaps = [(g["after_frame"], g["from"], g["to"], g["fault"], g["frames_lost"]) for g in facts["gaps"]]
            want = {
                "file": case.path, "container_start": int(case.offset or "0", 0), "header_fault": case.header_fault,
                "stream_count": len(case.expected), "stream_count_from": case.count_from,
                "stream_count_note": case.count_line, "stream_count_hint": case.hint,
                "frames_salvaged": case.salvaged,
                "bytes_after_last_frame": case.trailing, "stopped": None,
                "stopped_at": case.stopped and case.stopped[0], "stopped_by": case.stopped and case.stopped[1],
                "frames_lost": sum(g[4] for g in case.gaps), "bytes_skipped": sum(g[2] - g[1] for g in case.gaps),
                "streams": [{"name": n, "bytes_written": len(d)} for n, d in zip(names, case.expected)],
            }
            for key, value in want.items():
                if facts.get(key) != value:
                    problems.append(f"json: {key} {facts.get(key)!r}, expected {value!r}")
            if gaps != [tuple(g) for g in case.gaps]:
                problems.append(f"json: gaps {gaps}, expected {case.gaps}")
        return problems

    dirs = [directory_of] if directory_of else []
    if case.sparse_at is not None:
        def sparse(directory):
            with open(os.path.join(directory, case.path), "wb") as f:
                f.seek(case.sparse_at)
                f.write(GOOD)
        return in_fresh_directory({}, check, dirs=dirs, setup=sparse)
    return in_fresh_directory({case.path: case.data}, check, dirs=dirs)


def damage_cases():
    rng = random.Random(20261222)
    every = list(range(10))
    cases = [Salvage("intact", GOOD, 0, kept(*every), salvaged=10)]
    cases.append(Salvage("intact at an offset", bytes(range(256)) * 2 + GOOD, 0, kept(*every), salvaged=10,
                         offset="0x200"))

    # 20 -> 16 in frame 4's second chunk size: frame 4 is lost, no other.
    cases.append(Salvage("a flipped bit in a chunk size of a middle frame", flipped(GOOD, start(4) + 8 + 4 + 3, 0x04),
                         3, kept(0, 1, 2, 3, 5, 6, 7, 8, 9), [(3, start(4), start(5), SIZE, 1)], salvaged=9))

    # The chain says where frame 7 begins.
    cases.append(Salvage("a wrong type in frame 6", replaced(GOOD, start(6), u32(2)), 3,
                         kept(0, 1, 2, 3, 4, 5, 7, 8, 9), [(5, start(6), start(7), TYPE, 1)], salvaged=9))

    # Frame 6's second chunk holds a sound frame pair of its own. With the
    # type of frame 6 broken, the chain's place for frame 7 wins over it.
    pair = u32(3) + u32(20) + bytes(12) + u32(3) + bytes(16)
    nested = [dict(f) for f in FRAMES]
    nested[6] = frame([b"", replaced(FRAMES[6]["chunks"][1], 100, pair), b""])
    cases.append(Salvage("a wrong type in a frame whose chunk holds sound frames", replaced(container(nested), start(6),
                                                                                         u32(0)),
                         3, kept(0, 1, 2, 3, 4, 5, 7, 8, 9), [(5, start(6), start(7), TYPE, 1)], salvaged=9))

    # Nothing vouches for a first frame's size: one that runs past the end
    # is dropped for the sound frame after it.
    cases.append(Salvage("a first frame whose chunk size runs past the end", replaced(GOOD, 40 + 12, u32(0x7F000000)),
                         3, kept(*range(1, 10)), [(None, 40, start(1), EOF, 1)], salvaged=9))

    inserted = GOOD[:start(5)] + rng.randbytes(3000) + GOOD[start(5):]
    cases.append(Salvage("random bytes inserted between two frames", inserted, 3, kept(*every),
                         [(4, start(5), start(5) + 3000, TYPE, 0)], salvaged=10))

    # Cut from inside frame 2's first chunk to inside frame 5's. Frame 2's
    # fields are whole and its chunks lie within the file, so it is copied
    # as it now reads, as Yarnel copies it; the frame after it would begin
    # inside frame 8, so the walk goes on at frame 9, the first sound one.
    a, b = start(2) + 20 + 500, start(5) + 25
    cut = GOOD[:a] + GOOD[b:]
    chunks, at = [], start(2) + 20
    for c in FRAMES[2]["chunks"]:
        chunks.append(cut[at:at + len(c)])
        at += len(c)
    after_frame_2 = start(2) + frame_size(FRAMES[2])
    cases.append(Salvage("a byte range cut out across several frames", cut, 3,
                         [x + y + z for x, y, z in zip(kept(0, 1), chunks, kept(9))],
                         [(2, after_frame_2, start(9) - (b - a), TYPE, 1)], salvaged=4))

    # Random bytes over frames 3 to 5 and the start of 6: the walk goes on
    # at frame 7, the first sound one. Frames lost is an estimate: the 8095
    # bytes skipped at the 5027 announced for frame 3 make two.
    over = replaced(GOOD, start(3), rng.randbytes(start(6) + 100 - start(3)))
    cases.append(Salvage("random bytes over a range of frames", over, 3, kept(0, 1, 2, 7, 8, 9),
                         [(2, start(3), start(7), TYPE, 2)], salvaged=6))

    # 0x814 -> 0x815 gives no count; trying finds 3. Frame 1 then fails the
    # size check but is itself sound: a gap of nothing.
    no_count = flipped(GOOD, 47, 0x01)
    cases.append(Salvage("damage in the first next_size: the count found by trying", no_count, 3, kept(*every),
                         [(0, start(1), start(1), SIZE, 0)], salvaged=10, count_from="trial",
                         count_line="stream count: 3, found by trying every count"))
    cases.append(Salvage("--streams where the first next_size gives none", no_count, 3, kept(*every),
                         [(0, start(1), start(1), SIZE, 0)], salvaged=10, args=["--streams", "3"],
                         count_from="--streams", count_line="stream count: 3, as given"))
    # 0x814 -> 0x81c gives 5 streams: only the user knows better.
    five = replaced(GOOD, 44, u32(0x81C))
    cases.append(Salvage("--streams=3 wins over a wrong count", five, 3, kept(*every),
                         [(0, start(1), start(1), SIZE, 0)], salvaged=10, args=["--streams=3"], count_from="--streams",
                         count_line="stream count: 3, as given; the first next_size gives 5"))
    cases.append(Salvage("--streams with the count the first next_size gives", GOOD, 0, kept(*every), salvaged=10,
                         args=["--streams", "3"], count_from="--streams"))

    # Cut inside frame 8's second chunk: its first is kept, as in a
    # truncated last frame.
    cases.append(Salvage("a truncated file", GOOD[:start(8) + 20 + 1500 + 700], 3,
                         kept(*range(8), extra=[FRAMES[8]["chunks"][0], b"", b""]),
                         [(8, start(8) + 20 + 1500, start(8) + 20 + 1500 + 700, EOF, 0)], salvaged=9))
    cases.append(Salvage("a file cut inside a frame header", GOOD[:start(8) + 5], 3, kept(*range(8)),
                         [(7, start(8), start(8) + 5, EOF, 1)], salvaged=8))

    two = replaced(flipped(GOOD, start(2) + 8 + 3, 0x01), start(6), u32(0x03000000))
    cases.append(Salvage("two gaps", two, 3, kept(0, 1, 3, 4, 5, 7, 8, 9),
                         [(1, start(2), start(3), SIZE, 1), (4, start(6), start(7), TYPE, 1)], salvaged=8))

    cases.append(Salvage("damage in the header", header(intro=0x02230009) + GOOD[40:], 3, kept(*every),
                         salvaged=10, header_fault="bad intro"))
    cases.append(Salvage("every header field wrong", header(intro=0, size=0, at18=1, at1c=1, at20=1, at24=1) + GOOD[40:],
                         3, kept(*every), salvaged=10, header_fault="bad intro"))

    # Names in other scripts, outside the Basic Multilingual Plane too, in a
    # directory whose name is not ASCII either.
    cases.append(Salvage("names in any language", GOOD, 0, kept(*every), salvaged=10,
                         path="δοκιμή/ムービー café 😀.bin"))
    cases += second_round_cases() + guessed_count_cases()
    one, _ = two_counts()
    cases.append(Salvage("--streams where two counts fit", one, 3, [b"".join(f["chunks"][0] for f in two_counts()[1])],
                         [(0, 152, 152, SIZE, 0)], salvaged=4, args=["--streams", "1"], count_from="--streams",
                         count_line="stream count: 1, as given"))
    return cases


def second_round_cases():
    """Damage that the first version of the salvage got wrong."""
    every = list(range(10))
    cases = []
    # A next_size of 0 in the middle of the chain: the frames after it are
    # back to back with it, so it is damage, not the end.
    cases.append(Salvage("a next_size flipped to 0", replaced(GOOD, start(3) + 4, u32(0)), 3, kept(*every),
                         [(3, start(4), start(4), ZERO, 0)], salvaged=10))
    # A zero sector just after frame 5's type reads as an empty last frame
    # there; the chain's place for frame 6 is sound and wins over it.
    zeroed = replaced(GOOD, start(5) + 4, bytes(512))
    cases.append(Salvage("a zero sector over a frame's fields", zeroed, 3, kept(0, 1, 2, 3, 4, 6, 7, 8, 9),
                         [(4, start(5), start(6), SIZE, 1)], salvaged=9))
    # Frame 5's chunk is silence with a lone 3 in it, and the types of
    # frames 5 and 6 are gone: the search passes the empty last frame the
    # silence reads as, for frame 7. 2988 bytes at the 920 announced make 3.
    quiet = [dict(f) for f in FRAMES]
    quiet[5] = frame([bytes(300), bytes(100) + b"\x03" + bytes(199), bytes(300)])
    silent = replaced(replaced(container(quiet), start(5), u32(0xFFFFFFFF)), start(6), u32(0xFFFFFFFF))
    cases.append(Salvage("silence in a chunk, then two broken types", silent, 3, kept(0, 1, 2, 3, 4, 7, 8, 9),
                         [(4, start(5), start(7), TYPE, 2)], salvaged=8))
    # Bytes after a genuine last frame are told, and change nothing else.
    cases.append(Salvage("bytes after the last frame", GOOD + b"tail", 0, kept(*every), salvaged=10, trailing=4))
    # A container inside a chunk of a frame that is lost: the next container
    # begins there, and the salvage ends at its header.
    inner = container(valid_frames([[10, 20, 30], [1000, 1048, 0], [5, 6, 7]], seed=4))
    nest = [dict(f) for f in FRAMES]
    nest[2] = frame([FRAMES[2]["chunks"][0][:50] + inner + FRAMES[2]["chunks"][0][50 + len(inner):], b"",
                     FRAMES[2]["chunks"][2]])
    # Frame 1's next_size is scratched too, so the chain cannot help.
    nested = replaced(replaced(container(nest), start(2), u32(0x55555555)), start(1) + 4, u32(0xAAAAAAAA))
    inner_at = start(2) + 20 + 50 + 40
    inner_frames = valid_frames([[10, 20, 30], [1000, 1048, 0], [5, 6, 7]], seed=4)
    cases.append(Salvage("a container in a chunk, found after a broken type", nested, 3, kept(0, 1),
                         [(1, start(2), inner_at - 40, TYPE, 1)], salvaged=2, stopped=(inner_at - 40, "next container")))
    # The first frame cut short, and in its first chunk silence that reads
    # as an empty last frame: that is no reason to drop the chunk.
    cut_first = [dict(f) for f in FRAMES]
    cut_first[0] = frame([bytes(100) + b"\x03" + bytes(299) + FRAMES[0]["chunks"][0][400:]] + FRAMES[0]["chunks"][1:])
    short = container(cut_first)[:40 + 20 + 700 + 100]
    cases.append(Salvage("a first frame cut short, with silence in it", short, 3,
                         [cut_first[0]["chunks"][0], b"", b""], [(0, 40 + 20 + 700, len(short), EOF, 0)], salvaged=1))
    # 0x814 -> 0x81c: the first next_size says 5 streams, with which frame 0
    # runs past the end of the file; 3 fit, and the chain's size fault at
    # frame 1 is the wrong next_size.
    cases.append(Salvage("a first next_size that gives a wrong count", replaced(GOOD, 44, u32(0x81C)), 3, kept(*every),
                         [(0, start(1), start(1), SIZE, 0)], salvaged=10, count_from="trial",
                         count_line="stream count: 3, found by trying every count; the first next_size gives 5, "
                                    "with which frame 0 runs past the end of the file"))
    # The header twice: "frame 0" is the second header, whose size field
    # gives 8 streams; 3 fit where the true first frame lies.
    cases.append(Salvage("a header written twice", GOOD[:40] + GOOD, 3, kept(*every),
                         [(None, 40, 80, "bad frame type", 0)], salvaged=10, count_from="trial",
                         count_line="stream count: 3, found by trying every count at byte 80; the first next_size "
                                    "gives 8, with which frame 0 is not of type 3"))
    # Bit 31 of two chunk sizes of frame 5: the sum is the same modulo 2^32,
    # so the size check passes, but the chunks run past the end.
    wrapped = flipped(flipped(GOOD, start(5) + 8, 0x80), start(5) + 12, 0x80)
    cases.append(Salvage("chunk sizes that wrap at 32 bits", wrapped, 3, kept(0, 1, 2, 3, 4, 6, 7, 8, 9),
                         [(4, start(5), start(6), EOF, 1)], salvaged=9))
    # Frame 3 twice: the copy is part of the gap, not a frame of its own.
    twice = GOOD[:start(4)] + GOOD[start(3):start(4)] + GOOD[start(4):]
    cases.append(Salvage("a frame written twice", twice, 3, kept(*every),
                         [(3, start(4), start(4) + frame_size(FRAMES[3]), SIZE, 0)], salvaged=10))
    # Frames of one size, three of them overwritten: three lost.
    even = valid_frames([[1000, 1000, 48]] * 12, seed=8)
    size = frame_size(even[0])
    overwritten = replaced(container(even), 40 + 3 * size, random.Random(1).randbytes(3 * size))
    cases.append(Salvage("frames of one size overwritten", overwritten, 3, kept(0, 1, 2, *range(6, 12), frames=even),
                         [(2, 40 + 3 * size, 40 + 6 * size, TYPE, 3)], salvaged=9))
    # Cut inside frame 8's first chunk: nothing of it is whole, so it is no
    # frame salvaged; the gap takes all of it.
    cases.append(Salvage("a truncated frame with no whole chunk", GOOD[:start(8) + 20 + 10], 3, kept(*range(8)),
                         [(7, start(8), start(8) + 30, EOF, 1)], salvaged=8))
    # Past 2 GiB, which a 32-bit long cannot reach; the file is sparse.
    far = 0x90000000
    cases.append(Salvage("a container past 2 GiB", None, 0, kept(*every), salvaged=10, offset=hex(far),
                         against_yarnel=False))
    cases[-1].sparse_at = far
    return cases


def hinted():
    """509 streams whose second frame's chunks add up to 1288 past a multiple
    of 2048: the first next_size gives 319, with which Yarnel copies the first
    frame whole, but only 509 makes a chain of the frames."""
    rng = random.Random(509)
    sizes = [[rng.randrange(4) for _ in range(509)] for _ in range(4)]
    sizes[1] = [2] * 508 + [1288 - 2 * 508]
    return valid_frames(sizes, seed=509)


def guessed_count_cases():
    """Intact files whose stream count was not read from the file: a walk
    without a fault is no proof then, and the status is 3."""
    # The second frame's chunks add up to 1000 and to 2049: the first
    # next_size gives 253 streams, with which frame 0 runs past the end, or
    # none.
    cases = []
    for label, second, deduced in [("a wrong count", [400, 500, 100], 253), ("no count", [1000, 1000, 49], None)]:
        frames = valid_frames([[100, 200, 300], second, [7, 8, 9], [1, 2, 3]], seed=5)
        every = range(len(frames))
        trial = "stream count: 3, found by trying every count"
        given = "stream count: 3, as given"
        if deduced:
            trial += f"; the first next_size gives {deduced}, with which frame 0 runs past the end of the file"
            given += f"; the first next_size gives {deduced}"
        cases.append(Salvage(f"an intact file whose first next_size gives {label}: the count found by trying",
                             container(frames), 3, kept(*every, frames=frames), salvaged=len(frames),
                             count_from="trial", count_line=trial))
        cases.append(Salvage(f"an intact file whose first next_size gives {label}: --streams", container(frames), 3,
                             kept(*every, frames=frames), salvaged=len(frames), args=["--streams", "3"],
                             count_from="--streams", count_line=given))
    frames = hinted()
    cases.append(Salvage("an intact file whose first next_size gives 319 of 509 streams: --streams 509",
                         container(frames), 3, streams(frames), salvaged=len(frames), args=["--streams", "509"],
                         count_from="--streams", count_line="stream count: 509, as given; the first next_size gives 319"))
    # Frame 5 announces 4 bytes, fewer than a frame's header, and frame 6,
    # whose type is broken, is lost: the 12 bytes hold one frame, though
    # the 4 announced and the 12 of the frames before it make two.
    small = valid_frames([[1], [2048]] + [[0]] * 70, seed=6)
    at = [40 + sum(frame_size(f) for f in small[:k]) for k in range(len(small) + 1)]
    cases.append(Salvage("a small announced size, then a broken type", replaced(replaced(
        container(small), at[5] + 4, u32(4)), at[6], u32(2)), 3, kept(*range(6), *range(7, 72), frames=small),
        [(5, at[6], at[7], TYPE, 1)], salvaged=71))
    # Frame 4's type broken, and where the chain puts frame 5 a sound last
    # frame of garbage: the real chain from frame 6 on wins over it.
    fake = replaced(replaced(GOOD, start(4), u32(2)), start(5), u32(3) + u32(0) + u32(1) + u32(1) + u32(1))
    cases.append(Salvage("a fake last frame where the chain points, a real chain further on", fake, 3,
                         kept(0, 1, 2, 3, 6, 7, 8, 9), [(3, start(4), start(6), TYPE, 1)], salvaged=8))
    # A last frame, then a copy of it: bytes after the last frame, not a
    # damaged next_size.
    cases.append(Salvage("a last frame followed by a copy of itself", GOOD + GOOD[start(9):], 0, kept(*range(10)),
                         salvaged=10, trailing=frame_size(FRAMES[9])))
    return cases


def two_counts():
    """A one-stream container whose first next_size gives no count, and
    whose first frame, read with two streams, ends where a sound frame pair
    lies in a later chunk: the counts 1 and 2 both fit."""
    rng = random.Random(7)
    third_chunk = 40 + (12 + 100) + (12 + 2048) + 12
    # The first chunk's first word is the second chunk size of a two-stream
    # reading.
    first = u32(third_chunk + 500 - (40 + 16 + 100)) + rng.randbytes(96)
    pair = u32(3) + u32(16) + bytes(8) + u32(3) + bytes(12)
    frames = [frame([first]), frame([rng.randbytes(2048)]), frame([replaced(rng.randbytes(3000), 500, pair)]),
              frame([rng.randbytes(50)])]
    return replaced(container(frames), 44, u32(12 + 2048 + 1)), frames


def noise_after(sizes):
    """A header, a first frame's type and next_size (3 streams), the given
    chunk sizes, then 100,000 random bytes."""
    return header() + u32(3) + u32(0x814) + sizes + random.Random(3).randbytes(100000)


def failure_cases(t, target):
    """Runs that salvage nothing, or stop before a stream file is made."""
    every_type_wrong = b"".join([GOOD[:40]] + [u32(2) + GOOD[start(k) + 4:start(k + 1)] for k in range(10)])
    single = container(valid_frames([[5, 6, 7]]))
    report = r"Yarnel-salvage\.cpp:\d+:main"
    # (name, args, files, status, stdout, stderr pattern, files left, setup, dirs)
    table = [
        ("no sound frame at all", ["in.bin"], {"in.bin": every_type_wrong}, 1, BANNER,
         report + ": nothing to salvage: bad frame type at byte 40, and no sound frame of 3 streams after it\n", {}),
        ("no stream count", ["in.bin"], {"in.bin": single}, 1, BANNER,
         report.replace("main", "find_stream_count") + ": no stream count: the first next_size gives none, and none "
         "of 1 to 509 fits at byte 40 or in the MiB after it; give --streams N\n", {}),
        ("two stream counts fit", ["in.bin"], {"in.bin": two_counts()[0]}, 1, BANNER,
         report.replace("main", "find_stream_count") +
         ": no stream count: the first next_size gives none, and 2 fit at byte 40: 1 2; give --streams N\n", {}),
        # A first frame cut short is no sound frame; with none after it,
        # nothing can be vouched for.
        ("a file cut inside the first frame", ["in.bin"], {"in.bin": GOOD[:40 + 20 + 800]}, 1, BANNER,
         report + ": nothing to salvage: fread: unexpected EOF at byte 40, and no sound frame of 3 streams after it\n",
         {}),
        # A header, then a plausible start of a first frame, then noise.
        ("a header and noise", ["in.bin"], {"in.bin": noise_after(u32(0xF0000000) + u32(5) + u32(6))}, 1, BANNER,
         report + ": nothing to salvage: fread: unexpected EOF at byte 40, and no sound frame of 3 streams after it\n",
         {}),
        ("a first frame whose chunks are noise", ["in.bin"],
         {"in.bin": noise_after(u32(60000) + u32(30000) + u32(0xF0000000))}, 1, BANNER,
         report + ": nothing to salvage: fread: unexpected EOF at byte 40, and no sound frame of 3 streams after it\n",
         {}),
        # A bound that cuts the search: its own position, and nothing said
        # of what lies past it.
        ("nothing before the next container", ["in.bin"], {"in.bin": GOOD[:100] + GOOD}, 1, BANNER,
         report + ": nothing to salvage: the next container's header at byte 100\n", {}),
        ("nothing before --end", ["--end", "90", "in.bin"], {"in.bin": GOOD}, 1, BANNER,
         report + ": nothing to salvage: the given end at byte 90\n", {}),
        ("a header cut short", ["in.bin"], {"in.bin": GOOD[:39]}, 1, BANNER,
         report + ":fread header: unexpected EOF\n", {}),
        ("missing input", ["none.bin"], {}, 1, BANNER, report + r":fopen input: [^\n]+\n", {}),
        ("a negative offset, after --", ["--", "in.bin", "-1"], {"in.bin": GOOD}, 1, BANNER, report + r":fseek: [^\n]+\n", {}),
        # An operand, as for Yarnel, wherever it stands among the options.
        ("a negative offset, before an option", ["in.bin", "-1", "--json"], {"in.bin": GOOD}, 1, "",
         report + r":fseek: [^\n]+\n", {}),
        ("nothing to salvage, with --json", ["--json", "in.bin"], {"in.bin": every_type_wrong}, 1, "",
         report + ": nothing to salvage: [^\n]+\n", {}),
        ("a stream file that cannot be created", ["in.bin"], {"in.bin": GOOD}, 1, BANNER + "0: in.bin_000\n",
         report.replace("main", "create_stream_files") + r":fopen output in\.bin_001: [^\n]+\n", {},
         None, ["in.bin_001"]),
    ]
    if target == "posix":
        table.append(("an input that is not a regular file", ["sub"], {}, 1, BANNER,
                      report + ": input sub is not a regular file or a block device\n", {}, None, ["sub"]))

    # Every name is checked before any file is created or truncated: a
    # refusal leaves every file as it was.
    refusal = report.replace("main", "create_stream_files")
    for kind in ("symbolic", "hard"):
        for index in (0, 2):
            name = NAMES[index]
            table.append((f"a {kind} link to the input at stream {index}", ["in.bin"], {"in.bin": GOOD}, 1,
                          BANNER, refusal + f": stream file {re.escape(name)} is the input\n", {},
                          link(kind, name, "in.bin")))

    def precious(directory):
        with open(os.path.join(directory, "in.bin_000"), "wb") as f:
            f.write(b"precious")
        os.link(os.path.join(directory, "in.bin"), os.path.join(directory, "in.bin_001"))
    table.append(("a stream name that is the input, after one of an old file", ["in.bin"], {"in.bin": GOOD}, 1,
                  BANNER, refusal + r": stream file in\.bin_001 is the input\n", {"in.bin_000": b"precious"},
                  precious))

    def hard_pair(directory):
        with open(os.path.join(directory, "in.bin_000"), "wb") as f:
            f.write(b"old")
        os.link(os.path.join(directory, "in.bin_000"), os.path.join(directory, "in.bin_002"))
    table.append(("two stream names, hard links to one file", ["in.bin"], {"in.bin": GOOD}, 1,
                  BANNER, refusal + r": stream file in\.bin_002 is stream file in\.bin_000\n",
                  {"in.bin_000": b"old"}, hard_pair))
    # The refusal comes once the first file exists; the file this run made
    # for it goes again, the link stays.
    table.append(("two stream names, one a symbolic link to the other", ["in.bin"], {"in.bin": GOOD}, 1,
                  listed(NAMES[:1]), refusal + r": stream file in\.bin_001 is stream file in\.bin_000\n",
                  {}, link("symbolic", "in.bin_001", "in.bin_000")))

    # Named by --prefix, the stream files get the same refusals.
    pref = [f"s_{i:03d}" for i in range(3)]

    def linked_pair(directory):
        with open(os.path.join(directory, "s_000"), "wb") as f:
            f.write(b"old")
        os.link(os.path.join(directory, "s_000"), os.path.join(directory, "s_002"))
    table += [
        ("--prefix: a stream file that is the input", ["--prefix", "s", "s_001"], {"s_001": GOOD}, 1, BANNER,
         refusal + r": stream file s_001 is the input\n", {}),
        ("--prefix: a symbolic link to the input", ["--prefix", "s", "in.bin"], {"in.bin": GOOD}, 1, BANNER,
         refusal + r": stream file s_002 is the input\n", {}, link("symbolic", "s_002", "in.bin")),
        ("--prefix: two stream names, hard links to one file", ["--prefix", "s", "in.bin"], {"in.bin": GOOD}, 1,
         BANNER, refusal + r": stream file s_002 is stream file s_000\n", {"s_000": b"old"}, linked_pair),
        ("--prefix: a directory in the way", ["--prefix", "s", "in.bin"], {"in.bin": GOOD}, 1,
         listed(pref[:1]), refusal + r":fopen output s_001: [^\n]+\n", {}, None, [pref[1]]),
        ("--prefix: a directory in the way, an earlier run's first file kept", ["--prefix", "s", "in.bin"],
         {"in.bin": GOOD, "s_000": b"KEEP"}, 1, listed(pref[:1]), refusal + r":fopen output s_001: [^\n]+\n", {},
         None, [pref[1]]),
        ("--prefix in a missing directory", ["--prefix", "none/s", "in.bin"], {"in.bin": GOOD}, 1, BANNER,
         refusal + r":fopen output none/s_000: [^\n]+\n", {}),
    ]

    cases = []
    for row in table:
        name, args, files, status, out, err, left = row[:7]
        setup = row[7] if len(row) > 7 else None
        dirs = row[8] if len(row) > 8 else ()

        def run(args=args, files=files, status=status, out=out, err=err, left=left, setup=setup, dirs=dirs):
            def check(directory, before):
                got, stdout, stderr = harness.run(t["Yarnel-salvage"] + args, directory, target)
                problems = [] if got == status else [f"status {got}, expected {status}"]
                if stdout != out.encode():
                    problems.append(f"stdout {stdout!r}, expected {out!r}")
                if not re.fullmatch(err.encode(), stderr):
                    problems.append(f"stderr {stderr!r} does not match {err!r}")
                for path in sorted(set(walk(directory)) - before - set(left)):
                    problems.append(f"unexpected file {path}")
                for path, data in {**left, **files}.items():
                    if not os.path.isfile(os.path.join(directory, path)):
                        problems.append(f"no {path}")
                    elif read(directory, path) != data:
                        problems.append(f"{path} holds {len(read(directory, path))} bytes, not {len(data)}")
                return problems
            return in_fresh_directory(files, check, dirs, setup)
        cases.append(Case(f"salvage refuses: {name}", run))
    return cases


def estimate_cases(t, target):
    """What the salvage tells of what it could not read from the file: a
    count hint, frames lost."""
    def hint():
        # Yarnel copies frame 0 whole with 319 streams, but only 509 chain.
        def check(directory, _before):
            problems = []
            names = [f"in.bin_{i:03d}" for i in range(319)]
            status, out, _ = harness.run(t["Yarnel-salvage"] + ["in.bin"], directory, target)
            if status != 3 or not out.startswith((listed(names) + hint_line(509) + "\n").encode()):
                problems.append(f"text: status {status}, stdout {out[:100]!r} ... {out[-400:]!r}")
            status, out, _ = harness.run(t["Yarnel-salvage"] + ["--json", "in.bin"], directory, target)
            facts = json.loads(out.decode("utf-8"))
            got = {k: facts.get(k) for k in ("stream_count", "stream_count_from", "stream_count_note",
                                             "stream_count_hint")}
            if status != 3 or got != {"stream_count": 319, "stream_count_from": "first next_size",
                                      "stream_count_note": None, "stream_count_hint": 509}:
                problems.append(f"json: status {status}, {got}")
            return problems
        return in_fresh_directory({"in.bin": container(hinted())}, check)

    def bounded_loss():
        # 3000 frames of one stream, 7 junk bytes after each: no frame ends
        # where another begins, so all between the first and the last is one
        # gap, and what it estimates must fit in its bytes.
        frames = valid_frames([[2048 if k == 1 else 1] for k in range(3000)], seed=3)
        junk = b"\xff" * 7
        data = header() + junk.join(frame_bytes(f, frame_size(g)) for f, g in zip(frames, frames[1:])) + junk + \
            frame_bytes(frames[-1], 0)

        def check(directory, _before):
            status, out, _ = harness.run(t["Yarnel-salvage"] + ["--json", "in.bin"], directory, target)
            facts = json.loads(out.decode("utf-8"))
            problems = [] if status == 3 and facts["gaps"] else [f"status {status}, gaps {facts['gaps']}"]
            # A frame takes its 12 bytes of header and size table at least.
            for g in facts["gaps"]:
                room = -(-(g["to"] - g["from"]) // 12)
                if g["frames_lost"] > room:
                    problems.append(f"{g['frames_lost']} frames lost in {g['to'] - g['from']} bytes")
            if facts["frames_salvaged"] + facts["frames_lost"] > (len(data) - 40) // 12:
                problems.append(f"{facts['frames_salvaged']} salvaged and {facts['frames_lost']} lost in "
                                f"{len(data)} bytes")
            return problems
        return in_fresh_directory({"in.bin": data}, check)

    def short_chain():
        # Three streams; the first next_size gives one, with which frame 0 is
        # sound: the last 8 bytes of its first chunk read as an empty last
        # frame's type and next_size, the next chunk's first word as its
        # chunk size. The one-stream chain ends there, two frames long; the
        # three-stream chain goes on over all eight frames.
        sizes = [[600, 700, 800], [1000, 1000, 40]] + [[100 + 10 * k, 50, 60] for k in range(6)]
        frames = valid_frames(sizes, seed=17)
        c0, c1 = frames[0]["chunks"][0], frames[0]["chunks"][1]
        frames[0] = frame([c0[:-8] + u32(3) + u32(0), u32(2048) + c1[4:], frames[0]["chunks"][2]])
        data = container(frames)

        def check(directory, _before):
            problems = []
            status, out, _ = harness.run(t["Yarnel-salvage"] + ["in.bin"], directory, target)
            if (hint_line(3) + "\n").encode() not in out:
                problems.append(f"text: status {status}, stdout {out[:300]!r}")
            status, out, _ = harness.run(t["Yarnel-salvage"] + ["--json", "in.bin"], directory, target)
            facts = json.loads(out.decode("utf-8"))
            got = (facts.get("stream_count"), facts.get("stream_count_hint"))
            if got != (1, 3):
                problems.append(f"json: status {status}, stream_count and hint {got}")
            status, _, _ = harness.run(t["Yarnel-salvage"] + ["--streams", "3", "in.bin"], directory, target)
            if [read(directory, n) for n in NAMES] != streams(frames):
                problems.append(f"--streams 3: status {status}, not the three streams")
            return problems
        return in_fresh_directory({"in.bin": data}, check)

    def tie():
        # The first next_size gives three streams, whose first frame is
        # whole but starts no chain; with one stream and with two it leads
        # to a last frame, two frames each: neither is the one to hint at.
        data = (header() + u32(3) + u32(20) + u32(32) + u32(16) + u32(16) + bytes(24) +
                u32(3) + u32(0) + u32(8) + bytes(8) + u32(3) + u32(0) + u32(2) + u32(2) + bytes(4))

        def check(directory, _before):
            problems = []
            status, out, _ = harness.run(t["Yarnel-salvage"] + ["in.bin"], directory, target)
            if status != 3 or b"the frames fit" in out or not out.startswith(listed(NAMES).encode()):
                problems.append(f"text: status {status}, stdout {out[:300]!r}")
            status, out, _ = harness.run(t["Yarnel-salvage"] + ["--json", "in.bin"], directory, target)
            facts = json.loads(out.decode("utf-8"))
            got = (facts.get("stream_count"), facts.get("stream_count_hint"))
            if status != 3 or got != (3, None) or b'"stream_count_hint":null' not in out:
                problems.append(f"json: status {status}, stream_count and hint {got}")
            return problems
        return in_fresh_directory({"in.bin": data}, check)

    def bounded_loss_two():
        # 3000 frames of two streams, 7 junk bytes after each: the gap from
        # the first to the last holds 2998 frames; no more than the file
        # holds may be reported lost.
        frames = valid_frames([[2048, 0] if k == 1 else [1, 1] for k in range(3000)], seed=3)
        junk = b"\xff" * 7
        data = header() + junk.join(frame_bytes(f, frame_size(g)) for f, g in zip(frames, frames[1:])) + junk + \
            frame_bytes(frames[-1], 0)

        def check(directory, _before):
            status, out, _ = harness.run(t["Yarnel-salvage"] + ["--json", "in.bin"], directory, target)
            facts = json.loads(out.decode("utf-8"))
            problems = [] if status == 3 and facts["gaps"] else [f"status {status}, gaps {facts['gaps']}"]
            if not 2998 <= facts["frames_lost"] <= 3000 - facts["frames_salvaged"] + 1:
                problems.append(f"{facts['frames_salvaged']} salvaged and {facts['frames_lost']} lost of 3000 frames")
            return problems
        return in_fresh_directory({"in.bin": data}, check)

    return [Case("salvage: a hint at the count the frames fit", hint),
            Case("salvage: a hint when the deduced count's chain ends early", short_chain),
            Case("salvage: no hint when two other counts chain equally far", tie),
            Case("salvage: frames lost, of two streams with junk after each, no more than the file holds",
                 bounded_loss_two),
            Case("salvage: frames lost, no more than the gap holds", bounded_loss)]


def many_gaps(pairs):
    """One stream: two frames, then `pairs` pairs of frames of which the
    first announces 20 bytes for the second, which has 16 but is sound
    itself: a gap of nothing each. Returns the file and the stream that the
    frames hold, one 4-byte chunk each after the first two."""
    first = u32(3) + u32(12 + 2048) + u32(4) + b"abcd" + u32(3) + u32(16) + u32(2048) + bytes(2048)
    pair = u32(3) + u32(20) + u32(4) + b"wxyz" + u32(3) + u32(16) + u32(4) + b"WXYZ"
    last = u32(3) + u32(0) + u32(1) + b"!"
    return header() + first + pair * pairs + last, b"abcd" + bytes(2048) + b"wxyzWXYZ" * pairs + b"!"


def stop_cases(t, target, emulated):
    """Runs that stop halfway: a write that fails, a signal; and memory that
    does not grow with the gaps. POSIX only: Wine has neither the limit nor
    the signals."""
    if target != "posix":
        return []
    cases = []
    report = r"Yarnel-salvage\.cpp:\d+:[a-z_]+:"
    # Frame 2's first chunk is larger than a stream buffer, so its writing
    # fails halfway at the limit; every file goes back to the end of frame
    # 1. The container of GOOD's size fails at the last flush instead, when
    # every frame is in the buffers: the files go back to the last frame
    # that each of them holds whole under the limit, the second.
    large = valid_frames([[1000, 1048, 0], [1000, 1048, 0], [300 << 10, 10, 10], [5, 5, 5]], seed=3)
    for label, data, frames, limit, kept_frames, failing in [
            ("a write fails halfway through a frame", container(large), large, 100 << 10, 2, "fwrite in\\.bin_000"),
            ("a write fails at the last flush", GOOD, FRAMES, 3000, 2, "fflush in\\.bin_000"),
            # Stream 1's file reaches the limit exactly where frame 1 ends:
            # it holds frame 1 whole.
            ("a write fails exactly at a frame's end", GOOD, FRAMES, 1889, 2, "fflush in\\.bin_000"),
            # Frame 2's chunk overflows a buffer: the files are flushed
            # before it, and that flush is what fails.
            ("the flush before a frame that overflows a buffer fails", container(large), large, 1500, 1,
             "fflush in\\.bin_000")]:
        def past_limit(data=data, frames=frames, limit=limit, kept_frames=kept_frames, failing=failing):
            def check(directory, _before):
                status, out, err = harness.run(t["Yarnel-salvage"] + ["in.bin"], directory, target, limit)
                problems = [] if status == 1 else [f"status {status}"]
                if not re.fullmatch((report + failing + r": [^\n]+\n").encode(), err):
                    problems.append(f"stderr {err!r}")
                summary = f"frames salvaged: {kept_frames}\nframes lost: 0\ngaps: 0\nbytes skipped: 0\n"
                if not out.endswith(summary.encode()):
                    problems.append(f"stdout {out[-200:]!r}")
                for i, true in enumerate(streams(frames[:kept_frames]) if kept_frames else [b""] * 3):
                    if read(directory, f"in.bin_{i:03d}") != true:
                        problems.append(f"stream {i} is not that of the frames before the failure")
                return problems
            return in_fresh_directory({"in.bin": data}, check)
        cases.append(Case(f"salvage: {label}: the files go back to a frame boundary", past_limit))

    def interrupted():
        # Its output outgrows the pipe, which is not read until the signal
        # has come: the run cannot end before it.
        data, stream = many_gaps(40000)

        def check(directory, _before):
            # The signal comes once the pipe is full: the run is held there,
            # past its first frames, however fast the machine.
            process = subprocess.Popen(t["Yarnel-salvage"] + ["in.bin"], cwd=directory, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            capacity = fcntl.fcntl(process.stdout.fileno(), getattr(fcntl, "F_GETPIPE_SZ", 1032))
            deadline = time.monotonic() + 60
            while struct.unpack("i", fcntl.ioctl(process.stdout.fileno(), termios.FIONREAD, b"\0" * 4))[0] < capacity:
                if process.poll() is not None or time.monotonic() > deadline:
                    process.kill()
                    process.communicate()
                    return ["it ended, or took too long, before the pipe was full"]
                time.sleep(0.01)
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=120)
            status = process.returncode
            problems = [] if status == 1 else [f"status {status}"]
            if not re.fullmatch(rb"Yarnel-salvage\.cpp:\d+:[a-z_]+: interrupted by SIGINT at byte \d+\n", err):
                problems.append(f"stderr {err!r}")
            summary = re.search(rb"frames salvaged: (\d+)\nframes lost: 0\ngaps: (\d+)\nbytes skipped: 0\n$", out)
            if not summary:
                return problems + [f"stdout ends {out[-200:]!r}"]
            frames = int(summary.group(1))
            got = read(directory, "in.bin_000")
            # Whole frames only: the first two, then 4 bytes each.
            if frames >= 40000 or got != stream[:4 + 2048 + 4 * (frames - 2)]:
                problems.append(f"{len(got)} bytes for {frames} frames")
            return problems
        return in_fresh_directory({"in.bin": data}, check)
    cases.append(Case("salvage: SIGINT stops at a frame boundary, with the summary so far", interrupted))

    def shortened():
        # A stream file cut short by someone else during the run: the files
        # are opened to append, so it then holds less than was written. The
        # cut-back on SIGINT must not lengthen it to a frame boundary with
        # zeros; it says it could not cut it back.
        data, _ = many_gaps(400000)

        def check(directory, _before):
            name = os.path.join(directory, "in.bin_000")
            process = subprocess.Popen(t["Yarnel-salvage"] + ["in.bin"], cwd=directory, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            # Its output is read until the first flush has reached the file;
            # then the run is held up by the full pipe, flushing nothing more.
            while not os.path.exists(name) or os.path.getsize(name) == 0:
                if not os.read(process.stdout.fileno(), 1 << 12):
                    break
            os.truncate(name, 0)
            process.send_signal(signal.SIGINT)
            _, err = process.communicate(timeout=120)
            problems = [] if process.returncode == 1 else [f"status {process.returncode}"]
            if not re.fullmatch(rb"Yarnel-salvage\.cpp:\d+:[a-z_]+: interrupted by SIGINT at byte \d+; "
                                rb"in\.bin_000 could not be cut back to a frame boundary\n", err):
                problems.append(f"stderr {err!r}")
            got = read(directory, "in.bin_000")
            # What was written after the cut holds no zero: only the first
            # frames' chunk does, written before it.
            if b"\0" in got:
                problems.append(f"in.bin_000 lengthened with zeros to {len(got)} bytes")
            return problems
        return in_fresh_directory({"in.bin": data}, check)
    cases.append(Case("salvage: a stream file cut short during the run is never lengthened", shortened))

    def interrupted_search():
        # Three frames, then 8 MiB of zeros on a disk whose every read of
        # them answers 0.2 s late: the search takes over ten seconds. The
        # signal comes once it has read 2 MiB into the zeros.
        gap = 8 << 20
        data = GOOD[:start(3)] + bytes(gap) + GOOD[start(3):]

        def check(directory, _before):
            source = os.path.join(directory, "src")
            os.mkdir(source)
            with open(os.path.join(source, "in.bin"), "wb") as f:
                f.write(data)
            slow = {"in.bin": [(start(3), start(3) + gap, {"delay": 0.2})]}
            with harness.faulty_mount(source, slow) as mount:
                process = subprocess.Popen(t["Yarnel-salvage"] + ["--prefix", "in.bin", os.path.join(mount, "in.bin")],
                                           cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    deadline = time.monotonic() + 60
                    while not any(offset + size > start(3) + (2 << 20) for _, offset, size, _ in mount.reads("in.bin")):
                        if process.poll() is not None or time.monotonic() > deadline:
                            return [f"it ended, or took too long, before it read into the zeros: {process.poll()}"]
                        time.sleep(0.01)
                    process.send_signal(signal.SIGTERM)
                    out, err = process.communicate(timeout=120)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
            status = process.returncode
            problems = [] if status == 1 else [f"status {status}"]
            stopped = re.fullmatch(rb"Yarnel-salvage\.cpp:\d+:search: interrupted by SIGTERM at byte (\d+)\n", err)
            if not stopped:
                return problems + [f"stderr {err!r}"]
            at = int(stopped.group(1))
            # The gap so far, then the summary.
            tail = (f"gap after frame 2: {at - start(3)} bytes from {start(3)} to {at}: {TYPE}\nframes salvaged: 3\n"
                    f"frames lost: 0\ngaps: 1\nbytes skipped: {at - start(3)}\n")
            if not out.endswith(tail.encode()) or not start(3) < at < start(3) + gap:
                problems.append(f"stdout ends {out[-300:]!r}")
            for i, true in enumerate(kept(0, 1, 2)):
                if read(directory, f"in.bin_{i:03d}") != true:
                    problems.append(f"stream {i} is not that of the first three frames")
            return problems
        return in_fresh_directory({}, check)
    cases.append(Case("salvage: SIGTERM in a search reports the gap so far", interrupted_search))

    def input_cut():
        # As above, the run held up by its output; meanwhile the input is cut
        # inside the chunk of its last frame, past what the input's buffer
        # holds, and the chunk comes up short as it is copied.
        data, stream = many_gaps(40000)
        big = 300 << 10
        data = data[:-13] + u32(3) + u32(12 + big) + u32(4) + b"zzzz" + u32(3) + u32(0) + u32(big) + bytes(big)
        stream = stream[:-1] + b"zzzz"

        def check(directory, _before):
            process = subprocess.Popen(t["Yarnel-salvage"] + ["in.bin"], cwd=directory, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            deadline = time.monotonic() + 60
            while not os.path.exists(os.path.join(directory, "in.bin_000")) and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(0.2)
            os.truncate(os.path.join(directory, "in.bin"), len(data) - big // 2)
            out, err = process.communicate(timeout=120)
            problems = [] if process.returncode == 1 else [f"status {process.returncode}"]
            if not re.fullmatch(rb"Yarnel-salvage\.cpp:\d+:write_frame:fread: unexpected EOF\n", err):
                problems.append(f"stderr {err!r}")
            if not out.endswith(b"frames salvaged: 80003\nframes lost: 0\ngaps: 40000\nbytes skipped: 0\n"):
                problems.append(f"stdout ends {out[-200:]!r}")
            if read(directory, "in.bin_000") != stream:
                problems.append("the stream file is not that of the frames before the cut")
            return problems
        return in_fresh_directory({"in.bin": data}, check)
    cases.append(Case("salvage: the input cut during the run: the frame it cuts is not written", input_cut))

    def bounded_memory():
        # 500,000 gaps, as JSON. The output is drained a piece at a time,
        # and between pieces the run waits, its peak memory read: at the
        # last piece every gap has been met.
        data, _ = many_gaps(500000)

        def check(directory, _before):
            env = dict(os.environ)
            # Under AddressSanitizer freed memory would be held back.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"
            process = subprocess.Popen(t["Yarnel-salvage"] + ["--json", "in.bin"], cwd=directory, env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            peak = 0
            while True:
                try:
                    with open(f"/proc/{process.pid}/status") as status:
                        peak = max([peak] + [int(line.split()[1]) for line in status if line.startswith("VmHWM:")])
                except OSError:
                    pass
                if not os.read(process.stdout.fileno(), 1 << 16):
                    break
            process.wait()
            problems = [] if process.returncode == 3 else [f"status {process.returncode}"]
            if not 0 < peak < 64 << 10:
                problems.append(f"peak memory {peak} KiB")
            return problems
        return in_fresh_directory({"in.bin": data}, check)
    if not emulated and os.path.exists("/proc/self/status"):
        cases.append(Case("salvage: memory does not grow with the gaps", bounded_memory))
    return cases


def full_disk_cases(t, target):
    """A disk that fills during the salvage, on every platform: the report
    says so in the system's words."""
    def full_disk():
        data = container(valid_frames([[30000, 30000, 30000]] * 4, seed=5))
        with tempfile.TemporaryDirectory(prefix="yarnel-salvage-") as work, harness.small_tmpfs(64 << 10) as disk:
            with open(os.path.join(work, "in.bin"), "wb") as f:
                f.write(data)
            # The input reached from the full disk by a link, which takes no room.
            os.symlink(os.path.join(work, "in.bin"), os.path.join(disk, "in.bin"))
            status, _out, err = harness.run(t["Yarnel-salvage"] + ["--prefix", "p", "in.bin"], disk, target)
        problems = [] if status == 1 else [f"status {status}"]
        if not re.search(rb"Yarnel-salvage\.cpp:\d+:[a-z_]+:(fwrite|fflush) p_00\d: No space left on device\n$", err):
            problems.append(f"stderr {err[-300:]!r}")
        return problems
    return [Case("salvage: a disk that fills is reported as full", full_disk)]


def usage_cases(t, target):
    def check_usage(args, status, out=None, err=None, files=None):
        files = {"in.bin": GOOD} | (files or {})

        def check(directory, _before):
            got, stdout, stderr = harness.run(t["Yarnel-salvage"] + args, directory, target)
            problems = [] if got == status else [f"status {got}, expected {status}"]
            if out is not None and not stdout.startswith(out.encode()):
                problems.append(f"stdout {stdout[:200]!r}")
            # A usage error comes before anything is printed or opened.
            if status == 2 and stdout:
                problems.append(f"stdout {stdout[:200]!r}, expected nothing")
            if err is not None and not re.fullmatch(err.encode(), stderr):
                problems.append(f"stderr {stderr!r} does not match {err!r}")
            if sorted(os.listdir(directory)) != sorted(files):
                problems.append(f"files written: {sorted(os.listdir(directory))}")
            return problems
        return in_fresh_directory(files, check)

    cases = [Case("salvage --help", lambda: check_usage(["--help"], 0, USAGE, "")),
             Case("salvage --version", lambda: check_usage(["--version"], 0, "Yarnel-salvage 0.0\n", ""))]
    for label, args, problem in [
            ("unknown option", ["--frob", "in.bin"], "unknown option --frob"),
            ("unknown short option in a group", ["-xy", "in.bin"], "unknown option -x in -xy"),
            ("a value for an option that takes none", ["--json=1", "in.bin"], "option --json takes no value"),
            ("no infile", ["--json"], "no infile"),
            ("too many arguments", ["in.bin", "1", "2"], "too many arguments"),
            ("bad offset", ["in.bin", "12x"], "offset 12x: bad number format"),
            ("an offset past 64 bits", ["in.bin", "0x10000000000000000"],
             "offset 0x10000000000000000: strtoll: [^\n]+"),
            ("--streams without its value", ["in.bin", "--streams"], "option --streams needs a value"),
            ("--streams 0", ["--streams", "0", "in.bin"], "--streams 0: not a stream count from 1 to 509"),
            ("--streams 510", ["--streams", "510", "in.bin"], "--streams 510: not a stream count from 1 to 509"),
            ("--streams -3", ["--streams=-3", "in.bin"], "--streams -3: not a stream count from 1 to 509"),
            ("--streams and -3", ["--streams", "-3", "in.bin"], "--streams -3: not a stream count from 1 to 509"),
            ("--streams 0x3", ["--streams", "0x3", "in.bin"], "--streams 0x3: not a stream count from 1 to 509"),
            ("--end 12x", ["--end", "12x", "in.bin"], "--end 12x: bad number format"),
            ("--end past 64 bits", ["--end=0x10000000000000000", "in.bin"],
             "--end 0x10000000000000000: strtoll: [^\n]+"),
            ("--end -1", ["--end=-1", "in.bin"], "--end -1: a negative end"),
            ("--end inside the header", ["--end", "0x227", "in.bin", "0x200"], "--end 0x227: not past the container's header"),
    ]:
        cases.append(Case(f"salvage refuses: {label}", lambda a=args, p=problem: check_usage(
            a, 2, "", f"Yarnel-salvage: {p}\n" + re.escape(USAGE))))
    # Malformed mapfiles, refused with their line before any output or file.
    for label, text, problem in [
            ("overlapping blocks", "0 +\n0 0x100 +\n0x80 0x100 -\n", "line 3: a block that overlaps the one before it"),
            ("an unknown status", "0 +\r\n0 0x100 +\r\n0x100 0x100 Z\r\n", "line 3: not a block status: Z"),
            ("a torn last line", "0 +\n0 0x100 +\n0x100 0x1", "line 3: torn: no end of line")]:
        cases.append(Case(f"salvage refuses: a mapfile with {label}", lambda x=text, p=problem: check_usage(
            ["--mapfile", "m.map", "--write-mapfile", "w.map", "in.bin"], 2, "",
            f"Yarnel-salvage: --mapfile m.map: {p}\n" + re.escape(USAGE), {"m.map": x.encode()})))
    cases.append(Case("salvage refuses: --write-mapfile over infile", lambda: check_usage(
        ["--write-mapfile", "./in.bin", "in.bin"], 2, "",
        "Yarnel-salvage: --write-mapfile ./in.bin: that is the input itself\n" + re.escape(USAGE))))
    # A mapfile, read or written, never shares a name with a stream file the
    # salvage may create, whatever name leads to it.
    for label, args, problem, files in [
            ("--write-mapfile over a stream file", ["--prefix", "out", "--write-mapfile", "out_001", "in.bin"],
             "--write-mapfile out_001: that is stream file out_001", {}),
            ("--write-mapfile over a stream file by another name", ["--write-mapfile", "./in.bin_002", "in.bin"],
             "--write-mapfile ./in.bin_002: that is stream file in.bin_002", {}),
            ("--write-mapfile over a stream file there before", ["--write-mapfile", "./out_508", "--prefix", "out",
                                                                  "in.bin"],
             "--write-mapfile ./out_508: that is stream file out_508", {"out_508": b"old"}),
            ("--mapfile that is a stream file", ["--prefix", "out", "--mapfile", "out_000", "in.bin"],
             "--mapfile out_000: that is stream file out_000", {"out_000": b"0 +\n0 0x10 +\n"})]:
        cases.append(Case(f"salvage refuses: {label}", lambda a=args, p=problem, f=files: check_usage(
            a, 2, "", f"Yarnel-salvage: {p}\n" + re.escape(USAGE), f)))
    cases.append(Case("salvage refuses: --retries 0", lambda: check_usage(
        ["--retries", "0", "in.bin"], 2, "", "Yarnel-salvage: --retries 0: not a number of tries from 1 to 1000\n" +
        re.escape(USAGE))))

    def control_names(directory, _before):
        # A line break, an escape and DEL in the name: the files get the
        # name as it is, the listing shows them as \xHH, one line a file.
        name = "new\nline\x1b[2J\x7f.bin"
        with open(os.path.join(directory, name), "wb") as f:
            f.write(GOOD)
        status, out, err = harness.run(t["Yarnel-salvage"] + [name], directory, target)
        shown = "new\\x0aline\\x1b[2J\\x7f.bin"
        want = listed([f"{shown}_{i:03d}" for i in range(3)])
        problems = [] if (status, err) == (0, b"") else [f"status {status}, stderr {err!r}"]
        if not out.startswith(want.encode()):
            problems.append(f"stdout {out[:200]!r}")
        for i, true in enumerate(kept(*range(10))):
            if read(directory, f"{name}_{i:03d}") != true:
                problems.append(f"stream {i} is not in its file")
        return problems
    if target == "posix":
        cases.append(Case("salvage: control characters in the stream files' names are escaped in the listing",
                          lambda: in_fresh_directory({}, control_names)))

    def fifo_stream_file(directory, _before):
        # A stream file's name that is a FIFO nobody reads: a report, not a
        # run held in the open, deaf to signals.
        os.mkfifo(os.path.join(directory, "in.bin_001"))
        try:
            result = subprocess.run(t["Yarnel-salvage"] + ["in.bin"], cwd=directory, capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            return ["held in the open of the FIFO for a minute"]
        status, err = result.returncode, result.stderr
        problems = [] if status == 1 else [f"status {status}"]
        if not re.fullmatch(rb"Yarnel-salvage\.cpp:\d+:create_stream_files:fopen output in\.bin_001: [^\n]+\n", err):
            problems.append(f"stderr {err!r}")
        return problems
    if target == "posix":
        cases.append(Case("salvage: a stream file that is a FIFO without a reader is reported, not waited for",
                          lambda: in_fresh_directory({"in.bin": GOOD}, fifo_stream_file)))
    return cases


def u32_at(data, at):
    return struct.unpack(">I", data[at:at + 4])[0]


def yarnel_whole_frames(data):
    """What Yarnel copies whole, by a model of its walk independent of the C++
    code: per stream the bytes of those frames, or None when it makes no
    stream files."""
    if len(data) < 48:
        return None
    fields = [(0, 0x02230008), (4, 40), (0x18, 0), (0x1C, 0), (0x20, 0x50000000), (0x24, 2)]
    if any(u32_at(data, at) != value for at, value in fields) or u32_at(data, 40) != 3:
        return None
    low = u32_at(data, 44) & 0x7FF
    if low <= 8 or (low - 8) % 4:
        return None
    n = (low - 8) // 4
    out = [b""] * n
    at, announced = 40, None
    while at + 8 + 4 * n <= len(data) and u32_at(data, at) == 3:
        next_size = u32_at(data, at + 4)
        sizes = [u32_at(data, at + 8 + 4 * i) for i in range(n)]
        if announced is not None and (8 + 4 * n + sum(sizes)) & 0xFFFFFFFF != announced:
            break
        chunk = at + 8 + 4 * n
        if chunk + sum(sizes) > len(data):
            break
        for i, s in enumerate(sizes):
            out[i] += data[chunk:chunk + s]
            chunk += s
        if next_size == 0:
            break
        at, announced = chunk, next_size
    return out


def sweep_cases(t, target, step):
    """On the damage sweep's files: never worse than Yarnel, and the status
    agrees with what Yarnel did."""
    damages = damage_sweep.damages()[::step]
    slices = 8

    def check_slice(part):
        problems = []
        for d in part:
            def check(directory, _before, d=d):
                found = []
                split_status, _, _ = harness.run(t["Yarnel"] + ["in.bin"], directory, target)
                names = sorted(n for n in os.listdir(directory) if n.startswith("in.bin_"))
                split = {n: read(directory, n) for n in names}
                for n in names:
                    os.remove(os.path.join(directory, n))
                whole = yarnel_whole_frames(d.data)
                # The model against the real Yarnel, so that it can stand for it.
                if whole is not None:
                    for i, w in enumerate(whole):
                        if not split.get(f"in.bin_{i:03d}", b"").startswith(w):
                            found.append(f"the model of Yarnel is wrong for stream {i}")
                status, out, err = harness.run(t["Yarnel-salvage"] + ["--json", "in.bin"], directory, target)
                names = sorted(n for n in os.listdir(directory) if n.startswith("in.bin_"))
                files = {n: read(directory, n) for n in names}
                if status == 0:
                    if split_status != 0 or files != split:
                        found.append(f"status 0, but Yarnel gave {split_status} or other files")
                elif status == 3:
                    facts = json.loads(out)
                    # Yarnel ends at a next_size of 0; the salvage goes on when
                    # a sound frame follows at once, and says so.
                    if split_status == 0 and ZERO not in [g["fault"] for g in facts["gaps"]]:
                        found.append("status 3 where Yarnel split it whole")
                    if not facts["gaps"] and not facts["header_fault"] and facts["stream_count_from"] == \
                            "first next_size":
                        found.append("status 3 without a fault")
                    if [s["bytes_written"] for s in facts["streams"]] != [len(files[n]) for n in names]:
                        found.append("bytes_written differ from the files")
                    if facts["bytes_skipped"] != sum(g["to"] - g["from"] for g in facts["gaps"]):
                        found.append("bytes_skipped is not the sum of the gaps")
                elif status == 1:
                    if names or not re.fullmatch(rb"Yarnel-salvage\.cpp:\d+:[a-z_]+:[^\n]+\n", err) or out:
                        found.append(f"status 1 with files {names}, stdout {out[:80]!r}, stderr {err!r}")
                else:
                    found.append(f"status {status}: {err[-200:]!r}")
                if whole is not None and status in (0, 1, 3):
                    for i, w in enumerate(whole):
                        if not files.get(f"in.bin_{i:03d}", b"").startswith(w):
                            found.append(f"stream {i} lacks frames Yarnel copies whole")
                return [f"{d.name}: {p}" for p in found]
            problems += in_fresh_directory({"in.bin": d.data}, check)
        return problems

    return [Case(f"salvage is never worse than Yarnel: {len(damages[k::slices])} damaged files ({k + 1}/{slices})",
                 lambda part=damages[k::slices]: check_slice(part)) for k in range(slices)]


# Containers that follow the one salvaged: Y with three streams, as X has,
# and Z with two.
Y_FRAMES = valid_frames([[900, 1000, 148], [1000, 1000, 48], [3000, 10, 10], [5, 6, 7]], seed=91)
Z_FRAMES = valid_frames([[1000, 1040], [500, 1548], [77, 88], [6000, 1]], seed=92)


def pieces(data, size=24):
    """Every 24-byte piece of data at a multiple of 24: none of them lies in
    another container's files by chance."""
    return [data[k:k + size] for k in range(0, len(data) - size + 1, size)]


def bounded(t, target, data, true_start, other_at, other_frames, args=(), keep=None, whole_frames=5):
    """Salvages data (X, whose frames are FRAMES, at true_start) and checks
    that it ends where the next container begins, at other_at: its files are
    X's first whole_frames frames (exactly keep frames when given), then at
    most the chunks of a cut one, and hold no byte of the other container; every gap ends by
    other_at; the report says where and why it stopped."""
    def check(directory, _before):
        problems = []
        offset = [hex(true_start)] if true_start else []
        for mode in ("text", "json"):
            status, out, err = harness.run(t["Yarnel-salvage"] + (["--json"] if mode == "json" else []) + list(args) +
                                           ["in.bin"] + offset, directory, target)
            if status != 3:
                problems.append(f"{mode}: status {status}, {err[-200:]!r}")
                continue
            files = [read(directory, n) for n in NAMES]
            whole = kept(*range(keep if keep is not None else whole_frames))
            for i, (got, want) in enumerate(zip(files, whole)):
                if not got.startswith(want) or (keep is not None and got != want):
                    problems.append(f"{mode}: stream {i} is not frames of X ({len(got)} bytes)")
                rest = got[len(want):]
                if rest and rest not in data[true_start:other_at]:
                    problems.append(f"{mode}: stream {i} holds bytes from past {other_at}")
                for piece in pieces(b"".join(b"".join(f["chunks"]) for f in other_frames)):
                    if piece in got:
                        problems.append(f"{mode}: stream {i} holds bytes of the next container")
                        break
            if mode == "text":
                line = f"stopped at {hex(other_at)}: the next container's header\n".encode()
                if line not in out:
                    problems.append(f"text: no {line!r} in {out[-300:]!r}")
                for m in re.finditer(rb"from (\d+) to (\d+)", out):
                    if int(m.group(2)) > other_at:
                        problems.append(f"text: a gap runs into the next container: {m.group(0)!r}")
                continue
            facts = json.loads(out)
            if (facts.get("stopped_at"), facts.get("stopped_by")) != (other_at, "next container"):
                problems.append(f"json: stopped_at {facts.get('stopped_at')}, stopped_by {facts.get('stopped_by')!r}")
            if any(g["to"] > other_at for g in facts["gaps"]):
                problems.append(f"json: a gap runs into the next container: {facts['gaps']}")
        return problems
    return in_fresh_directory({"in.bin": data}, check)


def boundary_cases(t, target):
    """A salvage stays inside its container: its walk and its searches end
    where the next one begins, or at --end."""
    cases = []
    noise = random.Random(1000).randbytes(1000)
    for between_label, between in [("", b""), (", 1000 random bytes between", noise)]:
        for other_label, other in [("the same stream count", Y_FRAMES), ("another stream count", Z_FRAMES)]:
            for cut_label, cut in [("a chunk", start(5) + 20 + 100), ("the size table", start(5) + 10)]:
                data = GOOD[:cut] + between + container(other)
                cases.append(Case(f"salvage: X cut inside {cut_label} of frame 5, then Y of {other_label}"
                                  f"{between_label}",
                                  lambda d=data, at=cut + len(between), o=other: bounded(t, target, d, 0, at, o)))
    # Nothing vouches for a last frame: cut inside it, it is cut there too.
    data = GOOD[:start(9) + 20 + 12] + container(Y_FRAMES)
    cases.append(Case("salvage: X cut inside its last frame, then Y",
                      lambda data=data: bounded(t, target, data, 0, start(9) + 32, Y_FRAMES, whole_frames=9)))
    # At an offset, with the chain's next frame gone: the cut frame's own
    # chunks are kept as far as they lie before the next container.
    data = bytes(300) + GOOD[:start(5) + 20 + 600] + container(Z_FRAMES)
    cases.append(Case("salvage: X at an offset, cut inside frame 5's second chunk, then Y",
                      lambda data=data: bounded(t, target, data, 300, 300 + start(5) + 620, Z_FRAMES)))

    # A complete container inside frame 3's second chunk. Lost with frame 3
    # (its type broken, frame 2's next_size scratched), it is where the
    # salvage ends; kept with frame 3, whose successor is broken, it is a
    # chunk's data, as Yarnel copies it.
    inner_frames = valid_frames([[300, 400], [1000, 1048], [7, 8]], seed=93)
    nest = [dict(f) for f in FRAMES]
    nest[3] = frame([FRAMES[3]["chunks"][0], replaced(FRAMES[3]["chunks"][1], 100, container(inner_frames)),
                     FRAMES[3]["chunks"][2]])
    inner_at = start(3) + 20 + 5 + 100
    nested = container(nest)
    lost = replaced(replaced(nested, start(3), u32(0x55555555)), start(2) + 4, u32(0xAAAAAAAA))
    cases.append(Case("salvage: a container nested in a chunk of a lost frame ends the salvage",
                      lambda: bounded(t, target, lost, 0, inner_at, inner_frames, keep=3)))
    cases.append(Salvage_case(t, target, Salvage(
        "a container nested in a chunk of a kept frame is its data", replaced(nested, start(4), u32(2)), 3,
        kept(0, 1, 2, 3, 5, 6, 7, 8, 9, frames=nest), [(3, start(4), start(5), TYPE, 1)], salvaged=9)))

    def in_ext4():
        # Two files of an ext4 image, the first cut short inside frame 5:
        # its last block's padding, then the second file's container.
        mkfs = shutil.which("mkfs.ext4") or shutil.which("mkfs.ext4", path="/usr/sbin:/sbin")
        if not mkfs:
            raise harness.Skip("no mkfs.ext4 (Debian's e2fsprogs)")
        other = container(Z_FRAMES)
        with tempfile.TemporaryDirectory() as work:
            os.mkdir(os.path.join(work, "d"))
            for name, data in (("a.bin", GOOD[:start(5) + 120]), ("b.bin", other)):
                with open(os.path.join(work, "d", name), "wb") as f:
                    f.write(data)
            image = os.path.join(work, "disk.img")
            with open(image, "wb") as f:
                f.truncate(4 << 20)
            made = subprocess.run([mkfs, "-q", "-F", "-b", "4096", "-d", os.path.join(work, "d"), image],
                                  capture_output=True)
            if made.returncode != 0:
                raise harness.Skip(f"mkfs.ext4 -d failed: {made.stderr[-200:]!r}")
            with open(image, "rb") as f:
                disk = f.read()
        a, b = disk.find(GOOD[:4096]), disk.find(other)
        if a < 0 or b < a:
            raise harness.Skip("mkfs.ext4 did not place the second file after the first")
        return bounded(t, target, disk, a, b, Z_FRAMES)
    cases.append(Case("salvage: a container cut short in an ext4 image, before another file's", in_ext4))

    # --end: the container ends there at the latest.
    end = start(5) + 30
    cases.append(Salvage_case(t, target, Salvage(
        "--end inside frame 5", GOOD + container(Y_FRAMES), 3, kept(0, 1, 2, 3, 4),
        [(4, start(5), end, "the given end", 1)], salvaged=5, args=["--end", hex(end)], stopped=(end, "end"))))
    # A first frame cut by a bound keeps its whole chunks before it, as a
    # later frame does.
    cut = start(0) + 20 + 700 + 1341
    cases.append(Salvage_case(t, target, Salvage(
        "a first frame cut by the next container", GOOD[:cut + 100] + container(Y_FRAMES), 3,
        [FRAMES[0]["chunks"][0], FRAMES[0]["chunks"][1], b""],
        [(0, cut, cut + 100, "the next container's header", 0)], salvaged=1,
        stopped=(cut + 100, "next container"))))
    cases.append(Salvage_case(t, target, Salvage(
        "--end inside the first frame's last chunk", GOOD, 3, [FRAMES[0]["chunks"][0], FRAMES[0]["chunks"][1], b""],
        [(0, cut, cut + 100, "the given end", 0)], salvaged=1, args=["--end", str(cut + 100)],
        stopped=(cut + 100, "end"))))
    cases.append(Salvage_case(t, target, Salvage(
        "--end after the last frame", GOOD + bytes(100), 0, kept(*range(10)), salvaged=10, trailing=60,
        args=[f"--end={len(GOOD) + 60}"])))
    return cases


def Salvage_case(t, target, case):
    return Case(f"salvage: {case.name}", lambda: check_salvage(t, target, case))


def main():
    args, command = parse_args(__doc__)
    t = harness.tools(command, ("Yarnel", "Yarnel-salvage"))
    cases = [Case(f"salvage: {c.name}", lambda c=c: check_salvage(t, args.target, c)) for c in damage_cases()]
    cases += failure_cases(t, args.target) + usage_cases(t, args.target) + estimate_cases(t, args.target)
    cases += stop_cases(t, args.target, args.prefix.strip() != "") + full_disk_cases(t, args.target)
    cases += boundary_cases(t, args.target)
    cases += sweep_cases(t, args.target, 1 if args.target == "posix" else 3)
    cases = [c for c in cases if args.k in c.name]
    return run_all(cases, lambda c: c.run(), args.jobs)


if __name__ == "__main__":
    sys.exit(main())

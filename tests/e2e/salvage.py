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
import json
import os
import random
import re
import struct
import sys

import harness
from harness import in_fresh_directory, parse_args, run_all, walk
from container import container, frame, frame_size, header, streams, u32, valid_frames  # noqa: E402
import damage_sweep  # noqa: E402

BANNER = "Yarnel-salvage 0.0\n"
USAGE = "usage: Yarnel-salvage [--json] [--streams N] infile [offset]\n"
SIZE = "size doesn't match calculated"
TYPE = "expected 0x03 chunk"
EOF = "fread: unexpected EOF"

# Ten frames of three streams; the second frame's chunks add up to 2048, so
# the first next_size gives the count.
FRAMES = valid_frames([[700, 1341, 300], [1000, 548, 500], [4000, 0, 123], [5, 5000, 2], [10, 20, 30],
                       [300, 300, 300], [0, 2048, 0], [77, 0, 1], [1500, 1500, 1500], [9, 8, 7]], seed=21)
GOOD = container(FRAMES)
NAMES = [f"in.bin_{i:03d}" for i in range(3)]


def start(k):
    """Where frame k begins in GOOD."""
    return 40 + sum(frame_size(f) for f in FRAMES[:k])


def kept(*indices, extra=None):
    """The true streams of the frames with these indices, in order, then
    extra bytes per stream."""
    out = [b"".join(FRAMES[k]["chunks"][i] for k in indices) for i in range(3)]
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


class Case:
    def __init__(self, name, run):
        self.name, self.run = name, run


def tools(command):
    binary = command[-1]
    folder, name = os.path.split(binary)
    suffix = ".exe" if name.endswith(".exe") else ""
    return {tool: command[:-1] + [os.path.join(folder, tool + suffix)] for tool in ("Yarnel", "Yarnel-salvage")}


def text_report(names, gaps, salvaged, header_fault=None, count_line=None):
    """Standard output without --json, from the expected facts."""
    out = listed(names)
    if header_fault:
        out += f"header fault: {header_fault}\n"
    if count_line:
        out += count_line + "\n"
    for after, first, end, fault, _ in gaps:
        where = "before frame 0" if after is None else f"after frame {after}"
        out += f"gap {where}: {end - first} bytes from {first} to {end}: {fault}\n"
    out += (f"frames salvaged: {salvaged}\nframes lost: {sum(g[4] for g in gaps)}\ngaps: {len(gaps)}\n"
            f"bytes skipped: {sum(g[2] - g[1] for g in gaps)}\n")
    return out


class Salvage:
    """A damaged file and what its salvage must give: the status, the stream
    files, and the gaps as (after_frame, from, to, fault, frames lost)."""

    def __init__(self, name, data, status, expected=None, gaps=(), salvaged=None, args=(), header_fault=None,
                 count_from="first next_size", count_line=None, path="in.bin", offset=None):
        self.name, self.data, self.status, self.expected = name, data, status, expected
        self.gaps, self.args, self.header_fault = list(gaps), list(args), header_fault
        self.salvaged, self.count_from, self.count_line, self.path = salvaged, count_from, count_line, path
        self.offset = offset


def check_salvage(t, target, case):
    directory_of = os.path.dirname(case.path)
    names = [f"{case.path}_{i:03d}" for i in range(len(case.expected))]

    def check(directory, before):
        problems = []
        yarnel = {}
        if case.status == 0:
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
                if case.status == 0 and got != yarnel.get(names[i]):
                    problems.append(f"{mode}: stream {i} differs from Yarnel's")
            left = set(walk(directory)) - before - {os.path.normpath(n) for n in names}
            if left:
                problems.append(f"{mode}: unexpected files {sorted(left)}")
            if mode == "text":
                expected = text_report(names, case.gaps, case.salvaged, case.header_fault, case.count_line)
                if out != expected.encode("utf-8"):
                    problems.append(f"text: stdout {out[-600:]!r}, expected {expected[-600:]!r}")
                continue
            try:
                facts = json.loads(out.decode("utf-8"))
            except ValueError:
                return problems + [f"json: not JSON: {out[:200]!r}"]
            gaps = [(g["after_frame"], g["from"], g["to"], g["fault"], g["frames_lost"]) for g in facts["gaps"]]
            want = {
                "file": case.path, "container_start": int(case.offset or "0", 0), "header_fault": case.header_fault, "stream_count": len(case.expected),
                "stream_count_from": case.count_from, "frames_salvaged": case.salvaged,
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
    # at frame 7, the first sound one.
    over = replaced(GOOD, start(3), rng.randbytes(start(6) + 100 - start(3)))
    cases.append(Salvage("random bytes over a range of frames", over, 3, kept(0, 1, 2, 7, 8, 9),
                         [(2, start(3), start(7), TYPE, 1)], salvaged=6))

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
    cases.append(Salvage("a file cut inside the first frame", GOOD[:40 + 20 + 800], 3,
                         [FRAMES[0]["chunks"][0], b"", b""], [(0, 40 + 20 + 700, 40 + 20 + 800, EOF, 0)], salvaged=1))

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
    one, _ = two_counts()
    cases.append(Salvage("--streams where two counts fit", one, 3, [b"".join(f["chunks"][0] for f in two_counts()[1])],
                         [(0, 152, 152, SIZE, 0)], salvaged=4, args=["--streams", "1"], count_from="--streams",
                         count_line="stream count: 1, as given"))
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
         report.replace("main", "find_stream_count") + ": no stream count: the first next_size gives none, and none of 1 to 509 fits; give --streams N\n",
         {}),
        ("two stream counts fit", ["in.bin"], {"in.bin": two_counts()[0]}, 1, BANNER,
         report.replace("main", "find_stream_count") +
         ": no stream count: the first next_size gives none, and 2 fit: 1 2; give --streams N\n", {}),
        ("a header cut short", ["in.bin"], {"in.bin": GOOD[:39]}, 1, BANNER,
         report + ":fread header: unexpected EOF\n", {}),
        ("missing input", ["none.bin"], {}, 1, BANNER, report + r":fopen input: [^\n]+\n", {}),
        ("a negative offset, after --", ["--", "in.bin", "-1"], {"in.bin": GOOD}, 1, BANNER, report + r":fseek: [^\n]+\n", {}),
        ("nothing to salvage, with --json", ["--json", "in.bin"], {"in.bin": every_type_wrong}, 1, "",
         report + ": nothing to salvage: [^\n]+\n", {}),
        ("a stream file that cannot be created", ["in.bin"], {"in.bin": GOOD}, 1, BANNER + "0: in.bin_000\n",
         report.replace("main", "create_stream_files") + r":fopen output in\.bin_001: [^\n]+\n", {"in.bin_000": b""},
         None, ["in.bin_001"]),
    ]
    if target == "posix":
        table.append(("an input that is not a regular file", ["sub"], {}, 1, BANNER,
                      report + ": input sub is not a regular file\n", {}, None, ["sub"]))

    def link(kind, name, to):
        def setup(directory):
            if kind == "symbolic":
                os.symlink(to, os.path.join(directory, name))
            else:
                os.link(os.path.join(directory, to), os.path.join(directory, name))
        return setup

    refusal = report.replace("main", "create_stream_files")
    for kind in ("symbolic", "hard"):
        for index in (0, 2):
            name = NAMES[index]
            table.append((f"a {kind} link to the input at stream {index}", ["in.bin"], {"in.bin": GOOD}, 1,
                          listed(NAMES[:index]),
                          refusal + f": stream file {re.escape(name)} is the input\n",
                          {n: b"" for n in NAMES[:index]}, link(kind, name, "in.bin")))

    def hard_pair(directory):
        with open(os.path.join(directory, "in.bin_000"), "wb") as f:
            f.write(b"old")
        os.link(os.path.join(directory, "in.bin_000"), os.path.join(directory, "in.bin_002"))
    table.append(("two stream names, hard links to one file", ["in.bin"], {"in.bin": GOOD}, 1,
                  listed(NAMES[:2]), refusal + r": stream file in\.bin_002 is stream file in\.bin_000\n",
                  {"in.bin_000": b"", "in.bin_001": b""}, hard_pair))
    table.append(("two stream names, one a symbolic link to the other", ["in.bin"], {"in.bin": GOOD}, 1,
                  listed(NAMES[:1]), refusal + r": stream file in\.bin_001 is stream file in\.bin_000\n",
                  {"in.bin_000": b""}, link("symbolic", "in.bin_001", "in.bin_000")))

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


def usage_cases(t, target):
    def check_usage(args, status, out=None, err=None):
        def check(directory, _before):
            got, stdout, stderr = harness.run(t["Yarnel-salvage"] + args, directory, target)
            problems = [] if got == status else [f"status {got}, expected {status}"]
            if out is not None and not stdout.startswith(out.encode()):
                problems.append(f"stdout {stdout[:200]!r}")
            if err is not None and stderr != err.encode():
                problems.append(f"stderr {stderr!r}, expected {err!r}")
            if sorted(os.listdir(directory)) != ["in.bin"]:
                problems.append(f"files written: {sorted(os.listdir(directory))}")
            return problems
        return in_fresh_directory({"in.bin": GOOD}, check)

    cases = [Case("salvage --help", lambda: check_usage(["--help"], 0, USAGE, "")),
             Case("salvage --version", lambda: check_usage(["--version"], 0, "Yarnel-salvage 0.0\n", ""))]
    for label, args, problem in [
            ("unknown option", ["--frob", "in.bin"], "unknown option --frob"),
            ("no infile", ["--json"], "no infile"),
            ("too many arguments", ["in.bin", "1", "2"], "too many arguments"),
            ("bad offset", ["in.bin", "12x"], "offset 12x: bad number format"),
            ("--streams without its value", ["in.bin", "--streams"], "--streams needs a value"),
            ("--streams 0", ["--streams", "0", "in.bin"], "--streams 0: not a stream count from 1 to 509"),
            ("--streams 510", ["--streams", "510", "in.bin"], "--streams 510: not a stream count from 1 to 509"),
            ("--streams -3", ["--streams=-3", "in.bin"], "--streams -3: not a stream count from 1 to 509"),
            ("--streams 0x3", ["--streams", "0x3", "in.bin"], "--streams 0x3: not a stream count from 1 to 509"),
    ]:
        cases.append(Case(f"salvage refuses: {label}", lambda a=args, p=problem: check_usage(
            a, 2, "", f"Yarnel-salvage: {p}\n{USAGE}")))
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
                    if split_status == 0:
                        found.append("status 3 where Yarnel split it whole")
                    facts = json.loads(out)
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


def main():
    args, command = parse_args(__doc__)
    t = tools(command)
    cases = [Case(f"salvage: {c.name}", lambda c=c: check_salvage(t, args.target, c)) for c in damage_cases()]
    cases += failure_cases(t, args.target) + usage_cases(t, args.target)
    cases += sweep_cases(t, args.target, 1 if args.target == "posix" else 3)
    cases = [c for c in cases if args.k in c.name]
    return run_all(cases, lambda c: c.run(), args.jobs)


if __name__ == "__main__":
    sys.exit(main())

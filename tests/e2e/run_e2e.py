#!/usr/bin/env python3
"""End-to-end tests: run the real Yarnel binary on containers made by the
builder, each case in a fresh directory, and check the exit status, standard
output byte for byte, standard error against a pattern, and every file left in
the directory byte for byte.

    run_e2e.py --binary PATH [--prefix 'EMULATOR ARGS'] [--target windows]
"""
import os
import random
import re
import subprocess
import sys

from harness import Run, in_fresh_directory, link, parse_args, run_all, run_in_directory, walk
from container import container, header, streams, u32, valid_frames  # noqa: E402

BANNER = "Yarnel 0.0\n"


# Standard error patterns. The line number is whatever the source says.
def check_report(file, function, message):
    return re.escape(file) + r":\d+:" + re.escape(function) + ": " + re.escape(message) + r"\n"


def call_report(file, function, what):
    return re.escape(file) + r":\d+:" + re.escape(function) + ":" + re.escape(what) + r": [^\n]+\n"


def eof_report(file, function, what):
    return re.escape(file) + r":\d+:" + re.escape(function) + ":" + re.escape(what) + r": unexpected EOF\n"


def error_report(file, function, what):
    """A failed transfer that was not at end of file: labelled description."""
    return (re.escape(file) + r":\d+:" + re.escape(function) + ":" + re.escape(what) + ": "
            + re.escape(what) + r": [^\n]+\n")


def main_check(message):
    return check_report("Yarnel.cpp", "main", message)


def listing(names, done=True):
    return BANNER + "".join(f"{i}: {n}\n" for i, n in enumerate(names)) + ("Done!\n" if done else "")


def split_outputs(path, frames):
    return {f"{path}_{i:03d}": data for i, data in enumerate(streams(frames))}


class Case:
    def __init__(self, name, args, status, stdout, stderr="", files=None, outputs=None,
                 dirs=(), setup=None, only=None, limit=None, stdout_to=None):
        self.name = name
        self.args = args
        self.status = status
        self.stdout = stdout          # exact text
        self.stderr = stderr          # regular expression for the whole of it
        self.files = files or {}      # inputs written before the run
        self.outputs = outputs or {}  # files the run must leave, exact bytes
        self.dirs = dirs              # directories made before the run
        self.setup = setup            # callable(directory) for anything else
        self.only = only              # "posix" or "windows" when it applies to one
        self.limit = limit            # a file-size limit for the run, in bytes
        # None: stdout and stderr on pipes of their own. "stderr": both on one
        # pipe, stderr then matching all of it. "gone": stdout on a pipe
        # whose reader has closed it.
        self.stdout_to = stdout_to


def typical_frames():
    # Bytes that text mode would change must pass through untouched.
    crlf = b"\r\n\x1a\n\r\x00\xff"
    frames = valid_frames([[700, 1341, 300], [1000, 548, 500], [4000, 0, 123], [5, 5000, 2]], seed=3)
    frames[1]["chunks"][0] = crlf + frames[1]["chunks"][0][len(crlf):]
    return frames


def header_cases():
    frames = typical_frames()
    good = container(frames)
    names = [f"in.bin_{i:03d}" for i in range(3)]
    outputs = split_outputs("in.bin", frames)
    wrong = [
        ("intro", dict(intro=0x02230009), "bad intro"),
        ("intro little-endian", dict(intro=0x08002302), "bad intro"),
        ("header size little-endian", dict(size=0x28000000), "bad header size"),
        ("header size 41", dict(size=41), "bad header size"),
        ("0x18", dict(at18=1), "expected 0 at 0x18"),
        ("0x1C", dict(at1c=0x80000000), "expected 0 at 0x1C"),
        ("0x20", dict(at20=0x00000050), "expected 50 00 00 00 at 0x20"),
        ("0x24", dict(at24=0x02000000), "expected 2 at 0x24"),
        ("0x18 before 0x24", dict(at18=7, at24=7), "expected 0 at 0x18"),
        ("size before the rest", dict(size=0, at18=7, at1c=7, at20=7, at24=7), "bad header size"),
    ]
    cases = [Case(f"header: {label}", ["in.bin"], 1, BANNER, main_check(message),
                  files={"in.bin": header(**fields) + good[40:]})
             for label, fields, message in wrong]
    cases.append(Case("header: free bytes may hold anything", ["in.bin"], 0, listing(names),
                      files={"in.bin": header(free=bytes(range(0xf0, 0x100))) + good[40:]}, outputs=outputs))
    cases += [
        Case("header: 39 bytes", ["in.bin"], 1, BANNER, eof_report("Yarnel.cpp", "main", "fread header"),
             files={"in.bin": good[:39]}),
        Case("header: empty input", ["in.bin"], 1, BANNER, eof_report("Yarnel.cpp", "main", "fread header"),
             files={"in.bin": b""}),
    ]
    return cases


def command_line_cases(target):
    frames = typical_frames()
    good = container(frames)
    junk = bytes(range(256)) * 2
    embedded = junk + good + b"trailing"
    names = [f"in.bin_{i:03d}" for i in range(3)]
    outputs = split_outputs("in.bin", frames)
    cases = [
        Case("usage: no arguments", [], 1, BANNER, main_check("usage: Yarnel infile [offset]")),
        Case("usage: three arguments", ["in.bin", "0", "x"], 1, BANNER, main_check("usage: Yarnel infile [offset]"),
             files={"in.bin": good}),
        Case("missing input", ["nothing.bin"], 1, BANNER, call_report("Yarnel.cpp", "main", "fopen input")),
        Case("missing input is reported before a bad offset", ["nothing.bin", "zz"], 1, BANNER,
             call_report("Yarnel.cpp", "main", "fopen input")),
        Case("offset 0 is no offset", ["in.bin", "0"], 0, listing(names), files={"in.bin": good}, outputs=outputs),
    ]
    for text in ["512", "0x200", "0X200", "01000", " 512", "+512"]:
        cases.append(Case(f"offset {text!r}", ["in.bin", text], 0, listing(names),
                          files={"in.bin": embedded}, outputs=outputs))
    for text in ["512x", "0x", "09", "5 12", "1.0", "512 "]:
        cases.append(Case(f"offset junk {text!r}", ["in.bin", text], 1, BANNER,
                          check_report("util.cpp", "read_long", "bad number format"), files={"in.bin": embedded}))
    cases += [
        Case("offset out of range", ["in.bin", "99999999999999999999"], 1, BANNER,
             call_report("util.cpp", "read_long", "strtol"), files={"in.bin": good}),
        Case("offset out of range with junk", ["in.bin", "-99999999999999999999zz"], 1, BANNER,
             call_report("util.cpp", "read_long", "strtol"), files={"in.bin": good}),
        Case("offset negative", ["in.bin", "-1"], 1, BANNER, call_report("Yarnel.cpp", "main", "fseek"),
             files={"in.bin": good}),
        Case("offset at the end", ["in.bin", str(len(good))], 1, BANNER,
             eof_report("Yarnel.cpp", "main", "fread header"), files={"in.bin": good}),
        Case("offset past the end", ["in.bin", "0x100000"], 1, BANNER,
             eof_report("Yarnel.cpp", "main", "fread header"), files={"in.bin": good}),
        Case("offset leaves 39 bytes", ["in.bin", "1"], 1, BANNER,
             eof_report("Yarnel.cpp", "main", "fread header"), files={"in.bin": good[:40]}),
        Case("offset misses the container", ["in.bin", "511"], 1, BANNER, main_check("bad intro"),
             files={"in.bin": embedded}),
    ]
    # long is 32 bits on Windows: 2^31 is out of range there and merely past
    # the end where long is wider. A container just below 2 GiB in a sparse
    # file: its first frame lies past the largest 32-bit offset.
    def sparse(directory):
        with open(os.path.join(directory, "big.bin"), "wb") as f:
            f.seek(2147483610)
            f.write(good)
    if target == "windows":
        cases.append(Case("offset 2^31", ["in.bin", "2147483648"], 1, BANNER,
                          call_report("util.cpp", "read_long", "strtol"), files={"in.bin": good}))
        cases.append(Case("offset whose first frame is past 2^31 - 1", ["big.bin", "2147483610"], 1, BANNER,
                          main_check("offset too large"), setup=sparse))
    else:
        cases.append(Case("offset 2^31", ["in.bin", "2147483648"], 1, BANNER,
                          eof_report("Yarnel.cpp", "main", "fread header"), files={"in.bin": good}))
        cases.append(Case("offset past 2^31", ["big.bin", "2147483610"], 0,
                          listing([f"big.bin_{i:03d}" for i in range(3)]), setup=sparse,
                          outputs=split_outputs("big.bin", frames)))
    cases.append(Case("offset 2^31 - 1", ["in.bin", "2147483647"], 1, BANNER,
                      eof_report("Yarnel.cpp", "main", "fread header"), files={"in.bin": good}))
    return cases


def split_cases(target):
    cases = []
    frames = typical_frames()
    good = container(frames)
    names = [f"in.bin_{i:03d}" for i in range(3)]
    outputs = split_outputs("in.bin", frames)
    cases.append(Case("split: three streams", ["in.bin"], 0, listing(names), files={"in.bin": good},
                      outputs=outputs))

    one = valid_frames([[3000], [2048], [1], [0], [70000]], seed=4)
    cases.append(Case("split: one stream", ["in.bin"], 0, listing(["in.bin_000"]),
                      files={"in.bin": container(one)}, outputs=split_outputs("in.bin", one)))

    # The second frame carries 2048 bytes, so the count can be deduced.
    many = valid_frames([[i % 7 for i in range(509)], [4] * 508 + [16], [0] * 508 + [9]], seed=5)
    cases.append(Case("split: 509 streams", ["in.bin"], 0, listing([f"in.bin_{i:03d}" for i in range(509)]),
                      files={"in.bin": container(many)}, outputs=split_outputs("in.bin", many)))

    # The first next_size's low 11 bits give the count; the whole value is
    # the second frame's size (0x1014 here, low bits 0x14: three streams).
    wide = valid_frames([[1, 2, 3], [4096, 0, 0], [10, 20, 30]], seed=6)
    cases.append(Case("split: next_size above the low 11 bits", ["in.bin"], 0, listing(names),
                      files={"in.bin": container(wide)}, outputs=split_outputs("in.bin", wide)))

    zeros = valid_frames([[0, 0, 5], [0, 0, 2048], [0, 0, 0], [0, 1, 0]], seed=7)
    cases.append(Case("split: zero-size chunks and an empty stream", ["in.bin"], 0, listing(names),
                      files={"in.bin": container(zeros)}, outputs=split_outputs("in.bin", zeros)))

    # Chunks of 0 to 64 bytes, several times a stream file's buffer in all:
    # the chunks that end a buffer, and the first after it, must land whole
    # and once. The second frame's 2048 bytes let the count be deduced.
    rng = random.Random(12)
    sizes = [[rng.randrange(65), rng.randrange(65)] for _ in range(24000)]
    small = valid_frames(sizes[:1] + [[2000, 48]] + sizes[1:], seed=12)
    cases.append(Case("split: small chunks past the stream files' buffers", ["in.bin"], 0, listing(names[:2]),
                      files={"in.bin": container(small)}, outputs=split_outputs("in.bin", small)))

    cases.append(Case("split: bytes after the last frame are ignored", ["in.bin"], 0, listing(names),
                      files={"in.bin": good + u32(3) + b"\xff" * 100}, outputs=outputs))

    old = {"in.bin_000": b"old" * 10000, "in.bin_002": b"x" * 9000}
    cases.append(Case("split: earlier outputs are truncated", ["in.bin"], 0, listing(names),
                      files={"in.bin": good, **old}, outputs=outputs))

    junk = b"\x02\x23\x00\x08" * 200
    embedded = junk + good + b"after"
    cases.append(Case("split: embedded at an offset", ["in.bin", str(len(junk))], 0, listing(names),
                      files={"in.bin": embedded}, outputs=outputs))

    sub_names = [f"sub/deeper/in.bin_{i:03d}" for i in range(3)]
    cases.append(Case("split: input in another directory", ["sub/deeper/in.bin"], 0, listing(sub_names),
                      dirs=["sub", "sub/deeper"], files={"sub/deeper/in.bin": good},
                      outputs=split_outputs("sub/deeper/in.bin", frames)))
    # Names in any language, in a directory whose name is not ASCII either:
    # bytes on Linux, UTF-16 on Windows, UTF-8 on standard output both ways.
    for name in ["ムービー.bin", "ταινία.bin", "café.bin", "clip🎬.bin"]:
        path = f"données/{name}"
        cases.append(Case(f"split: a name in any language: {name}", [path], 0,
                          listing([f"{path}_{i:03d}" for i in range(3)]), dirs=["données"], files={path: good},
                          outputs=split_outputs(path, frames)))
    if target == "windows":
        cases.append(Case("split: a name in any language, with backslashes", ["données\\ムービー.bin"], 0,
                          listing([f"données\\ムービー.bin_{i:03d}" for i in range(3)]), dirs=["données"],
                          files={"données/ムービー.bin": good}, outputs=split_outputs("données/ムービー.bin", frames)))
    if target == "windows":
        back_names = [f"sub\\deeper\\in.bin_{i:03d}" for i in range(3)]
        cases.append(Case("split: backslash path", ["sub\\deeper\\in.bin"], 0, listing(back_names),
                          dirs=["sub", "sub/deeper"], files={"sub/deeper/in.bin": good},
                          outputs=split_outputs("sub/deeper/in.bin", frames)))
    return cases


def failure_cases():
    cases = []
    frames = typical_frames()
    good = container(frames)
    names = [f"in.bin_{i:03d}" for i in range(3)]
    data = streams(frames)
    no_files = BANNER

    def deduction(label, first_next_size):
        fs = valid_frames([[1, 2, 3], [2048, 0, 0]])
        fs[0]["next_size"] = first_next_size
        return Case(f"deduction: {label}", ["in.bin"], 1, no_files,
                    main_check("can't deduce stream count from first next size "), files={"in.bin": container(fs)})

    cases += [deduction("low bits 8", 0x808), deduction("low bits 10", 10), deduction("low bits 4", 4),
              deduction("low bits 0 above them", 0x1000)]
    single = valid_frames([[5, 6, 7]])
    cases.append(Case("deduction: a single frame", ["in.bin"], 1, no_files,
                      main_check("can't deduce stream count from first next size "),
                      files={"in.bin": container(single)}))
    cases.append(Case("first frame type", ["in.bin"], 1, no_files, main_check("bad frame type"),
                      files={"in.bin": good[:40] + u32(0x03000000) + good[44:]}))
    cases.append(Case("header only", ["in.bin"], 1, no_files, eof_report("util.cpp", "get_32_be", "fread"),
                      files={"in.bin": good[:40]}))

    def frame_start(k):
        return 40 + sum(8 + 12 + sum(len(c) for c in f["chunks"]) for f in frames[:k])

    def partial(k, extra):
        """What the outputs hold when frame k breaks after `extra` of its
        chunk bytes, all chunks under 2048 bytes: whole frames before it,
        then whole chunks of frame k."""
        out = {}
        for i in range(3):
            done = b"".join(f["chunks"][i] for f in frames[:k])
            chunk = frames[k]["chunks"][i]
            before = sum(len(c) for c in frames[k]["chunks"][:i])
            if extra >= before + len(chunk):
                done += chunk
            out[names[i]] = done
        return out

    third = frame_start(2)
    cases.append(Case("truncated in a frame header", ["in.bin"], 1, listing(names, done=False),
                      eof_report("util.cpp", "get_32_be", "fread"), files={"in.bin": good[:third + 6]},
                      outputs=partial(2, -1)))
    cases.append(Case("truncated in a size table", ["in.bin"], 1, listing(names, done=False),
                      eof_report("util.cpp", "get_32_be", "fread"), files={"in.bin": good[:third + 8 + 5]},
                      outputs=partial(2, -1)))
    # Frame 2 (0-based 1) has chunks of 1000, 548 and 500 bytes.
    second = frame_start(1)
    cut = second + 20 + 1000 + 300
    cases.append(Case("truncated in a chunk", ["in.bin"], 1, listing(names, done=False),
                      eof_report("util.cpp", "dump_here", "fread"), files={"in.bin": good[:cut]},
                      outputs=partial(1, 1300)))

    # Frame 3 (0-based 2) carries 4000 bytes of stream 0, copied in pieces of
    # 2048: cut after 3000 of them, exactly one whole piece is kept.
    cut = third + 20 + 3000
    kept = partial(2, -1)
    kept[names[0]] += frames[2]["chunks"][0][:2048]
    cases.append(Case("truncated in a chunk of more than one piece", ["in.bin"], 1, listing(names, done=False),
                      eof_report("util.cpp", "dump_here", "fread"), files={"in.bin": good[:cut]}, outputs=kept))

    fourth = frame_start(3)
    other = good[:fourth] + u32(2) + good[fourth + 4:]
    cases.append(Case("later frame of another type", ["in.bin"], 1, listing(names, done=False),
                      main_check("expected 0x03 chunk"), files={"in.bin": other}, outputs=partial(3, -1)))

    # Announce one byte more for the third frame than it holds; the report
    # comes after the third frame's size table, before its chunks.
    lying = typical_frames()
    announced = 8 + 12 + sum(len(c) for c in lying[2]["chunks"]) + 1
    lying[1]["next_size"] = announced
    at = third + 8 + 12
    diagnostic = re.escape(f"offset = {at:x} size (from previous) = {announced:x}\n")
    cases.append(Case("size chain mismatch", ["in.bin"], 1, listing(names, done=False),
                      diagnostic + main_check("size doesn't match calculated"),
                      files={"in.bin": container(lying)}, outputs=partial(2, -1)))
    # The second frame is the first to be checked; the position counts from
    # the start of the file, not of the container.
    lying = typical_frames()
    lying[0]["next_size"] = 0x1000 + 20
    at = 512 + second + 8 + 12
    diagnostic = re.escape(f"offset = {at:x} size (from previous) = {0x1014:x}\n")
    cases.append(Case("size chain mismatch in the second frame at an offset", ["in.bin", "512"], 1,
                      listing(names, done=False), diagnostic + main_check("size doesn't match calculated"),
                      files={"in.bin": bytes(512) + container(lying)}, outputs=partial(1, -1)))

    # A stream file that cannot be created: a directory in the way.
    cases.append(Case("output cannot be created", ["in.bin"], 1, BANNER + "0: in.bin_000\n",
                      call_report("Yarnel.cpp", "main", "fopen output in.bin_001"), files={"in.bin": good},
                      dirs=["in.bin_001"], outputs={"in.bin_000": b""}))

    # The diagnostic's position past 4 GiB, where a 32-bit ftell cannot say
    # it: the container starts below 2^31 (an offset is a long), its first
    # frame's chunk of 2.25 GiB of sparse zeros goes to /dev/null.
    start = 2147483000
    huge = 0x90000000
    rest = valid_frames([[0], [2048], [5]], seed=13)
    rest[1]["next_size"] = 99
    tail = container(rest)[40 + 12:]
    at = start + 40 + 12 + huge + (12 + 2048) + 12
    def far(directory):
        with open(os.path.join(directory, "far.bin"), "wb") as f:
            f.seek(start)
            f.write(header() + u32(3) + u32(12 + 2048) + u32(huge))
            f.seek(huge, os.SEEK_CUR)
            f.write(tail)
        os.symlink("/dev/null", os.path.join(directory, "far.bin_000"))
    cases.append(Case("size chain mismatch past 4 GiB", ["far.bin", str(start)], 1,
                      listing(["far.bin_000"], done=False),
                      re.escape(f"offset = {at:x} size (from previous) = 63\n") + main_check("size doesn't match calculated"),
                      setup=far))

    # Stream names that are links to the input, or to each other, must not
    # truncate what they point at: the run stops at that name, the input
    # untouched. Windows sees the host's links as the same files too.
    for kind in ("symbolic", "hard"):
        for index in (0, 2):
            name = f"in.bin_{index:03d}"
            cases.append(Case(f"{kind} link to the input at stream {index}", ["in.bin"], 1,
                              listing(names[:index], done=False), main_check(f"stream file {name} is the input"),
                              files={"in.bin": good}, outputs={"in.bin": good, **{n: b"" for n in names[:index]}},
                              setup=link(kind, name, "in.bin")))
    # A dangling link to a later-created stream file, and two old stream files
    # that are one.
    def hard_pair(directory):
        with open(os.path.join(directory, "in.bin_000"), "wb") as f:
            f.write(b"old")
        os.link(os.path.join(directory, "in.bin_000"), os.path.join(directory, "in.bin_002"))
    cases.append(Case("two stream names, one a symbolic link to the other", ["in.bin"], 1, listing(names[:1], done=False),
                      main_check("stream file in.bin_001 is stream file in.bin_000"), files={"in.bin": good},
                      outputs={"in.bin": good, "in.bin_000": b""}, setup=link("symbolic", "in.bin_001", "in.bin_000")))
    cases.append(Case("two stream names, hard links to one file", ["in.bin"], 1, listing(names[:2], done=False),
                      main_check("stream file in.bin_002 is stream file in.bin_000"), files={"in.bin": good},
                      outputs={"in.bin": good, "in.bin_000": b"", "in.bin_001": b""}, setup=hard_pair))

    # Several streams may go to a device, where nothing can interleave.
    def two_to_null(directory):
        for name in names[:2]:
            os.symlink("/dev/null", os.path.join(directory, name))
    cases.append(Case("two streams to /dev/null", ["in.bin"], 0, listing(names), files={"in.bin": good},
                      setup=two_to_null, outputs={names[2]: data[2]}, only="posix"))

    big = valid_frames([[10, 300000, 10], [1024, 1024, 0]], seed=8)
    # Past a file-size limit the write fails and is reported, never a silent
    # death by signal.
    def limited(directory):
        os.symlink("/dev/null", os.path.join(directory, "in.bin_000"))
    cases.append(Case("a file-size limit", ["in.bin"], 1, listing(names, done=False),
                      "(" + call_report("Yarnel.cpp", "main", "fclose") + "|"
                      + error_report("util.cpp", "dump_here", "fwrite") + ")",
                      files={"in.bin": container(big)}, setup=limited, outputs={names[1]: None, names[2]: None},
                      limit=4096, only="posix"))

    # A stream file on a full device: the failure shows when the buffer is
    # written, in dump_here or at the close, never as "Done!".
    def full_device(directory):
        os.symlink("/dev/full", os.path.join(directory, "in.bin_001"))
    for label, fs in [("small", frames), ("large", big)]:
        cases.append(Case(f"output on a full device ({label})", ["in.bin"], 1, listing(names, done=False),
                          "(" + call_report("Yarnel.cpp", "main", "fclose") + "|"
                          + error_report("util.cpp", "dump_here", "fwrite") + ")",
                          files={"in.bin": container(fs)}, setup=full_device,
                          outputs={names[0]: None, names[2]: None}, only="posix"))
    return cases


def order_cases():
    """Standard output and standard error on one pipe, as in a log of
    `Yarnel ... 2>&1`: what stdout holds comes before a report, though a pipe
    buffers it. And with the reader of stdout gone, the report still comes,
    the stream files are whole, and the status is 1."""
    frames = typical_frames()
    good = container(frames)
    names = [f"in.bin_{i:03d}" for i in range(3)]
    # Frame 2 (0-based 1) breaks after 1300 of its chunk bytes: stream 0's
    # chunk (1000 bytes) is copied, stream 1's is not.
    second = 40 + 20 + sum(len(c) for c in frames[0]["chunks"])
    cut = good[:second + 20 + 1300]
    kept = {names[i]: b"".join(f["chunks"][i] for f in frames[:1]) for i in range(3)}
    kept[names[0]] += frames[1]["chunks"][0]
    # The second frame announces one byte more for the third than it holds:
    # the diagnostic and the report come after the third frame's size table.
    lying = typical_frames()
    third = second + 20 + sum(len(c) for c in frames[1]["chunks"])
    announced = 20 + sum(len(c) for c in frames[2]["chunks"]) + 1
    lying[1]["next_size"] = announced
    at = third + 20
    before_table = {names[i]: frames[0]["chunks"][i] + frames[1]["chunks"][i] for i in range(3)}
    table = [
        ("usage", [], {}, BANNER, main_check("usage: Yarnel infile [offset]"), {}),
        ("missing input", ["nothing.bin"], {}, BANNER, call_report("Yarnel.cpp", "main", "fopen input"), {}),
        ("cut in a chunk", ["in.bin"], {"in.bin": cut}, listing(names, done=False),
         eof_report("util.cpp", "dump_here", "fread"), kept),
        ("size chain mismatch", ["in.bin"], {"in.bin": container(lying)}, listing(names, done=False),
         re.escape(f"offset = {at:x} size (from previous) = {announced:x}\n") + main_check("size doesn't match calculated"),
         before_table),
    ]
    cases = [Case(f"one pipe: {label}: stdout first", args, 1, "", re.escape(out) + report, files=files,
                  outputs=outputs, stdout_to="stderr")
             for label, args, files, out, report, outputs in table]
    cases.append(Case("stdout's reader gone: the report, whole files, status 1", ["in.bin"], 1, "",
                      eof_report("util.cpp", "dump_here", "fread"), files={"in.bin": cut}, outputs=kept,
                      stdout_to="gone", only="posix"))
    return cases


def all_cases(target):
    return (header_cases() + command_line_cases(target) + split_cases(target) + failure_cases()
            + order_cases())


def run_streams(command, directory, target, stdout_to):
    """Status, stdout and stderr of a run whose stdout goes to stderr's pipe
    or to a pipe without a reader (stdout is then empty)."""
    if stdout_to == "stderr":
        result = subprocess.run(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=300)
        out, err = b"", result.stdout
    else:
        reader, writer = os.pipe()
        os.close(reader)
        try:
            result = subprocess.run(command, cwd=directory, stdout=writer, stderr=subprocess.PIPE, timeout=300)
        finally:
            os.close(writer)
        out, err = b"", result.stderr
    if target == "windows":
        err = err.replace(b"\r\n", b"\n")
    return result.returncode, out, err


def run_case(case, command, target):
    def check(run, before):
        problems = []
        if run.status != case.status:
            problems.append(f"exit status {run.status}, expected {case.status}")
        if run.out != case.stdout.encode():
            problems.append(f"stdout {run.out[:400]!r}, expected {case.stdout.encode()[:400]!r}")
        if not re.fullmatch(case.stderr.encode(), run.err):
            problems.append(f"stderr {run.err[:400]!r} does not match {case.stderr!r}")
        expected = {os.path.normpath(p) for p in case.outputs}
        inputs = {os.path.normpath(p) for p in case.files}
        for path in sorted(set(walk(run.directory)) - before - expected - inputs):
            problems.append(f"unexpected file {path}")
        for path, data in case.outputs.items():
            if not os.path.isfile(os.path.join(run.directory, path)):
                problems.append(f"missing output {path}")
            elif data is not None and run.read(path) != data:
                problems.append(f"output {path}: {len(run.read(path))} bytes differ from the expected {len(data)}")
        return problems

    if case.stdout_to is None:
        return run_in_directory(command, case.args, target, case.files, check, case.dirs, case.setup, case.limit)

    def body(directory, before):
        status, out, err = run_streams(command + case.args, directory, target, case.stdout_to)
        return check(Run(status, out, err, directory), before)
    return in_fresh_directory(case.files, body, case.dirs, case.setup)


def main():
    args, command = parse_args(__doc__)
    cases = [c for c in all_cases(args.target)
             if args.k in c.name and (c.only is None or c.only == args.target)]
    return run_all(cases, lambda c: run_case(c, command, args.target), args.jobs)


if __name__ == "__main__":
    sys.exit(main())

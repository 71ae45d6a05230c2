#!/usr/bin/env python3
"""End-to-end tests of Yarnel-scan on the real binaries (found beside
--binary, the splitter), with files made by the container builder:

- containers at 0, at odd offsets, back to back, after a broken header,
  truncated, across the search's block boundaries, inside another's chunk;
- empty, short, missing and unreadable files, and the exit statuses;
- text and JSON output, exactly; --nested and its "inside";
- --carve: carved files split into exactly the streams that Yarnel writes at
  the offset, byte for byte, and never replace a scanned file;
- Yarnel-info agrees with every candidate's status and fault;
- containers past 2 GiB and 4 GiB in sparse files;
- names in Japanese with an emoji in a directory with a non-ASCII name.

    scan.py --binary PATH/Yarnel [--prefix 'EMULATOR ARGS'] [--target windows]
"""
import errno
import json
import os
import random
import re
import shutil
import signal as signal_module
import subprocess
import tempfile
import sys
import time

import harness
from harness import Case, in_fresh_directory, parse_args, run_all, walk
from container import container, frame, header, streams, u32, valid_frames  # noqa: E402
import damage_sweep  # noqa: E402

USAGE = ("usage: Yarnel-scan [--json] [--nested] [--carve DIR] [--no-summaries] [--[no-]progress] [--retries N] "
         "[--scrape] [--mapfile MAPFILE] [--write-mapfile FILE] FILE...\n")
KEYS = ["file", "offset", "status", "streams", "frames", "length", "fault", "fault_frame", "fault_position", "inside"]
DEFAULT_BLOCK = 256 << 10
GiB = 1 << 30


def run(command, args, directory, target):
    return harness.run(command + args, directory, target)


def read(directory, path):
    with open(os.path.join(directory, path), "rb") as f:
        return f.read()


# Containers of the builder. Junk never holds the intro's first two bytes, so
# that every candidate in a test file is one the test placed.
def junk(n, seed=0):
    rng = random.Random(seed)
    return bytes(rng.choice(range(0x30, 0x7f)) for _ in range(n))


def small(seed=1, count=3):
    """A small valid container and its frames."""
    sizes = [[7, 30, 3][:count], [1000, 548, 500][:count], [40, 0, 12][:count]]
    if count == 1:
        sizes = [[9], [2048], [5]]
    frames = valid_frames(sizes, seed=seed)
    return container(frames), frames


def tiny():
    """The smallest kind: one stream, two frames."""
    frames = valid_frames([[1], [0]], seed=5)
    return container(frames), frames


class Placed:
    """What the scan must say about one candidate."""

    def __init__(self, offset, streams=None, frames=0, length=None, fault=None, fault_frame=None,
                 fault_position=None, inside=None):
        self.offset, self.streams, self.frames, self.length = offset, streams, frames, length
        self.fault, self.fault_frame, self.fault_position, self.inside = fault, fault_frame, fault_position, inside

    def json(self, name):
        return {"file": name, "offset": self.offset, "status": "broken" if self.fault else "complete",
                "streams": self.streams, "frames": self.frames, "length": self.length, "fault": self.fault,
                "fault_frame": self.fault_frame, "fault_position": self.fault_position, "inside": self.inside}

    def text(self, name):
        plural = lambda n, word: f"{n} {word}" + ("" if n == 1 else "s")  # noqa: E731
        line = f"{name}: {self.offset:#x}"
        if self.inside is not None:
            line += f" (inside {self.inside:#x})"
        if self.fault is None:
            return (line + f" complete: {plural(self.streams, 'stream')}, {plural(self.frames, 'frame')}, "
                    f"{plural(self.length, 'byte')}\n")
        return line + f" broken at frame {self.fault_frame} ({self.fault_position:#x}): {self.fault}\n"


def complete_at(offset, data, frames, inside=None):
    return Placed(offset, len(frames[0]["chunks"]), len(frames), len(data), inside=inside)


def summary(name, placed, hidden=0):
    """The file's last line; hidden: complete containers inside listed ones."""
    n = len(placed)
    line = f"{name}: {n} candidate{'' if n == 1 else 's'}, {sum(p.fault is None for p in placed)} complete"
    if hidden:
        line += f"; {hidden} more inside complete containers: --nested lists them"
    return line + "\n"


def expected_text(name, placed, carve=None, hidden=0):
    out = ""
    for p in placed:
        out += p.text(name)
        if carve is not None and p.fault is None:
            out += f"{name}: {p.offset:#x} carved to {carve}/{os.path.basename(name)}@{p.offset:#x}.bin\n"
    return out + summary(name, placed, hidden)


def total_line(files, candidates, complete, unreadable=0, carves=None):
    """The line after the files of a run of several."""
    def plural(n, word):
        return f"{n} {word}{'' if n == 1 else 's'}"
    line = (f"total: {plural(files, 'file')}, {plural(candidates, 'candidate')}, {complete} complete, "
            f"{candidates - complete} broken, {plural(unreadable, 'unreadable range')}")
    if carves is not None:
        line += f", {plural(carves, 'carve')} written"
    return line + "\n"


def scan_case(t, target, label, data, placed, options=(), status=None, name="f.bin", hidden=0):
    """Text and JSON output of one file, exactly."""
    if status is None:
        status = 0 if any(p.fault is None for p in placed) else 1

    def check(directory, _before):
        problems = []
        got, out, err = run(t["Yarnel-scan"], list(options) + [name], directory, target)
        if (got, err) != (status, b""):
            problems.append(f"text: status {got}, expected {status}; stderr {err!r}")
        if out.decode("utf-8", "replace") != expected_text(name, placed, hidden=hidden):
            problems.append(f"text:\n{out.decode('utf-8', 'replace')}expected:\n"
                            f"{expected_text(name, placed, hidden=hidden)}")
        got, out, err = run(t["Yarnel-scan"], ["--json"] + list(options) + [name], directory, target)
        if (got, err) != (status, b""):
            problems.append(f"json: status {got}, expected {status}; stderr {err!r}")
        lines = out.decode("utf-8").splitlines()
        objects = [json.loads(line) for line in lines]
        if any(list(o) != KEYS for o in objects):
            problems.append(f"json keys: {[list(o) for o in objects]}")
        wanted = [p.json(name) for p in placed]
        if objects != wanted:
            problems.append(f"json:\n{objects}\nexpected:\n{wanted}")
        return problems
    return Case(f"scan: {label}", lambda: in_fresh_directory({name: data}, check))


def placement_cases(t, target):
    good, frames = small()
    other, other_frames = small(seed=2, count=1)
    cases = [scan_case(t, target, "a container at 0", good, [complete_at(0, good, frames)])]
    for offset in (1, 3, 7, 4097, 65535):
        data = junk(offset) + good + junk(33, seed=1)
        cases.append(scan_case(t, target, f"a container at {offset}", data, [complete_at(offset, good, frames)]))
    data = junk(5) + good + other + good
    cases.append(scan_case(t, target, "three back to back", data, [
        complete_at(5, good, frames), complete_at(5 + len(good), other, other_frames),
        complete_at(5 + len(good) + len(other), good, frames)]))

    # A header whose first frame is of another type, then a good container.
    bad = header() + u32(7) + u32(0) + junk(20)
    data = junk(3) + bad + good
    cases.append(scan_case(t, target, "a broken header, then a good container", data, [
        Placed(3, fault="bad frame type", fault_frame=0, fault_position=43), complete_at(3 + len(bad), good, frames)]))
    # A chain that breaks at its third frame, with a good container inside
    # its span: after a broken candidate the search goes on at the next byte.
    inner, inner_frames = tiny()
    lying = valid_frames([[100, 2], [2048, 0], [5, 5]], seed=4)
    lying[1]["next_size"] = 12345
    chunk = lying[1]["chunks"][0]
    lying[1]["chunks"][0] = chunk[:300] + inner + chunk[300 + len(inner):]
    inner_at = 40 + 16 + 102 + 16 + 300
    third = 40 + 16 + 102 + 16 + 2048
    cases.append(scan_case(t, target, "a chain that breaks around a good container", b"x" + container(lying), [
        Placed(1, streams=2, frames=2, fault="size doesn't match calculated", fault_frame=2, fault_position=1 + third),
        complete_at(1 + inner_at, inner, inner_frames)]))

    # A truncated last container: the chunks of its last frame end early.
    cut = good[:-5]
    last = len(good) - (8 + 12 + 40 + 0 + 12)
    cases.append(scan_case(t, target, "a truncated last container", good + cut, [
        complete_at(0, good, frames),
        Placed(len(good), streams=3, frames=2, fault="fread: unexpected EOF", fault_frame=2,
               fault_position=len(good) + last)]))
    cases.append(scan_case(t, target, "a header cut after its first frame's type", junk(9) + good[:44], [
        Placed(9, fault="fread: unexpected EOF", fault_frame=0, fault_position=49)]))
    cases.append(scan_case(t, target, "no stream count", container(valid_frames([[1, 2, 3]])), [
        Placed(0, fault="can't deduce stream count from first next size ", fault_frame=0, fault_position=40)]))
    cases.append(scan_case(t, target, "an empty file", b"", []))
    cases.append(scan_case(t, target, "a 39-byte file", good[:39], []))
    cases.append(scan_case(t, target, "the intro alone, many times", b"\x02\x23\x00\x08" * 1000, []))
    cases.append(scan_case(t, target, "forty bytes of header, nothing after", junk(2) + good[:40], [
        Placed(2, fault="fread: unexpected EOF", fault_frame=0, fault_position=42)]))
    return cases


def nested_cases(t, target):
    """A container inside another's chunk: absent by default, listed with
    "inside" under --nested."""
    inner, inner_frames = tiny()
    outer_frames = valid_frames([[10, 4], [2048, 0], [3, 3]], seed=6)
    chunk_at = 40 + 16 + 14 + 16
    inner_at = chunk_at + 1000
    # And a broken one after it in the same chunk.
    bad_at = inner_at + len(inner) + 10
    chunk = outer_frames[1]["chunks"][0]
    chunk = chunk[:1000] + inner + chunk[1000 + len(inner):]
    chunk = chunk[:bad_at - chunk_at] + header() + u32(9) + chunk[bad_at - chunk_at + 44:]
    outer_frames[1]["chunks"][0] = chunk
    assert len(chunk) == 2048
    outer = container(outer_frames)
    data = junk(11) + outer + junk(7, seed=2)
    base = 11
    placed = [complete_at(base, outer, outer_frames)]
    nested = placed + [complete_at(base + inner_at, inner, inner_frames, inside=base),
                       Placed(base + bad_at, fault="bad frame type", fault_frame=0, fault_position=base + bad_at + 40,
                              inside=base)]
    # The summary counts what it hides.
    cases = [scan_case(t, target, "a container inside another's chunk", data, placed, hidden=1),
             scan_case(t, target, "--nested lists it, inside the outer one", data, nested, options=["--nested"])]
    # Three levels: "inside" names the first complete container, in file
    # order, whose span holds the candidate.
    inner, inner_frames = tiny()
    middle_frames = valid_frames([[5], [2048], [1]], seed=8)
    middle_frames[1]["chunks"][0] = bytes(500) + inner + bytes(2048 - 500 - len(inner))
    middle = container(middle_frames)
    top_frames = valid_frames([[5], [4096], [1]], seed=9)
    top_frames[1]["chunks"][0] = bytes(100) + middle + bytes(4096 - 100 - len(middle))
    top = container(top_frames)
    middle_at = 40 + 12 + 5 + 12 + 100
    deep_at = middle_at + 40 + 12 + 5 + 12 + 500
    cases.append(scan_case(t, target, "--nested: three levels name the outermost", top, [
        complete_at(0, top, top_frames), complete_at(middle_at, middle, middle_frames, inside=0),
        complete_at(deep_at, inner, inner_frames, inside=0)], options=["--nested"]))
    # Back to back under --nested: the second is not inside the first.
    good, frames = small()
    cases.append(scan_case(t, target, "--nested: back to back are not inside each other", good + good, [
        complete_at(0, good, frames), complete_at(len(good), good, frames)], options=["--nested"]))
    # One cut short whose last chunks run into the next one's first bytes:
    # both complete, and the second, which ends past the first, is not inside
    # it (listed, and inside null), with or without --nested.
    other, other_frames = small(seed=3)
    cut = good[:-20]
    overlapping = [Placed(0, 3, 3, len(good)), complete_at(len(cut), other, other_frames)]
    cases += [scan_case(t, target, "one that ends past a container it starts in is listed", cut + other, overlapping),
              scan_case(t, target, "--nested: one that ends past a container it starts in is not inside it",
                        cut + other, overlapping, options=["--nested"])]
    return cases


def boundary_cases(t, target):
    """A container at every position from a block's end - 40 to its end + 1,
    for a small block that the test sets and for the build's own, and
    containers longer than a block."""
    cases = []
    good, frames = tiny()
    for block, blocks in ((64, 1), (64, 3), (1000, 2), (DEFAULT_BLOCK, 1)):
        end = block * blocks
        options = [] if block == DEFAULT_BLOCK else [f"--block-size={block}"]

        def check(directory, _before, end=end, options=options):
            problems = []
            for position in range(end - 40, end + 2):
                data = junk(position, seed=position % 7) + good + junk(50)
                with open(os.path.join(directory, "f.bin"), "wb") as f:
                    f.write(data)
                scan = t["Yarnel-scan-blocks"] if options else t["Yarnel-scan"]
                status, out, err = run(scan, options + ["f.bin"], directory, target)
                wanted = expected_text("f.bin", [complete_at(position, good, frames)])
                if (status, out.decode(), err) != (0, wanted, b""):
                    problems.append(f"at {position}: {status} {out!r} {err!r}")
            return problems
        cases.append(Case(f"scan: a container at every position around the end of block {blocks} "
                          f"of {block} bytes", lambda c=check: in_fresh_directory({}, c)))

    # Containers longer than the block, back to back and with gaps of every
    # size up to 40: the search goes on past what it has read.
    big, big_frames = small()

    def long_ones(directory, _before):
        problems = []
        for gap in range(0, 42):
            data = big + junk(gap) + big + junk(gap, seed=3) + good
            with open(os.path.join(directory, "f.bin"), "wb") as f:
                f.write(data)
            placed = [complete_at(0, big, big_frames), complete_at(len(big) + gap, big, big_frames),
                      complete_at(2 * (len(big) + gap), good, frames)]
            for block in (64, 1, 4097):
                status, out, err = run(t["Yarnel-scan-blocks"], [f"--block-size={block}", "f.bin"], directory,
                                       target)
                if (status, out.decode(), err) != (0, expected_text("f.bin", placed), b""):
                    problems.append(f"gap {gap}, block {block}: {status} {out!r} {err!r}")
        return problems
    cases.append(Case("scan: containers longer than the block, with gaps of 0 to 41 bytes",
                      lambda: in_fresh_directory({}, long_ones)))
    return cases


def status_cases(t, target):
    """Missing, unreadable and non-regular files, and usage errors."""
    good, frames = small()
    cases = []

    def missing(directory, _before):
        status, out, err = run(t["Yarnel-scan"], ["missing.bin", "f.bin"], directory, target)
        problems = [] if status == 2 else [f"status {status}"]
        if out.decode() != expected_text("f.bin", [complete_at(0, good, frames)]) + total_line(2, 1, 1):
            problems.append(f"stdout {out!r}")
        if not re.fullmatch(rb"Yarnel-scan\.cpp:\d+:scan_file:fopen missing\.bin: [^\n]+\n", err):
            problems.append(f"stderr {err!r}")
        return problems
    cases.append(Case("scan: a missing file beside a good one", lambda: in_fresh_directory({"f.bin": good}, missing)))

    def directory_given(directory, _before):
        status, out, err = run(t["Yarnel-scan"], ["sub", "f.bin"], directory, target)
        problems = [] if status == 2 else [f"status {status}"]
        if out.decode() != expected_text("f.bin", [complete_at(0, good, frames)]) + total_line(2, 1, 1):
            problems.append(f"stdout {out!r}")
        if not re.fullmatch(rb"Yarnel-scan\.cpp:\d+:scan_file: cannot scan sub: not a regular file or a block device\n",
                            err):
            problems.append(f"stderr {err!r}")
        return problems
    cases.append(Case("scan: a directory beside a good one", lambda: in_fresh_directory(
        {"f.bin": good}, directory_given, dirs=("sub",))))

    def two_files(directory, _before):
        status, out, err = run(t["Yarnel-scan"], ["a.bin", "b.bin"], directory, target)
        wanted = (expected_text("a.bin", []) + expected_text("b.bin", [complete_at(3, good, frames)]) +
                  total_line(2, 1, 1))
        return [] if (status, out.decode(), err) == (0, wanted, b"") else [f"{status} {out!r} {err!r}"]
    cases.append(Case("scan: two files, one summary each", lambda: in_fresh_directory(
        {"a.bin": junk(100), "b.bin": b"abc" + good}, two_files)))

    if target == "posix":
        # No writer: opening it would block the scan for good.
        def fifo(directory, _before):
            os.mkfifo(os.path.join(directory, "p"))
            status, out, err = run(t["Yarnel-scan"], ["p", "f.bin"], directory, target)
            wanted = expected_text("f.bin", [complete_at(0, good, frames)]) + total_line(2, 1, 1)
            problems = [] if status == 2 and out.decode() == wanted else [f"status {status}, stdout {out!r}"]
            if not re.fullmatch(rb"Yarnel-scan\.cpp:\d+:scan_file: cannot scan p: not a regular file or a block device\n",
                                err):
                problems.append(f"stderr {err!r}")
            return problems
        cases.append(Case("scan: a pipe cannot be scanned", lambda: in_fresh_directory({"f.bin": good}, fifo)))

        def name_bytes(directory, _before):
            name = b"caf\xe9.bin"
            with open(os.path.join(os.fsencode(directory), name), "wb") as f:
                f.write(good)
            status, out, _ = run(t["Yarnel-scan"], ["--json", name], directory, target)
            try:
                facts = json.loads(out.decode("utf-8"))
            except ValueError as e:
                return [f"not JSON in UTF-8: {e}: {out!r}"]
            return [] if status == 0 and facts["file"] == "caf\ufffd.bin" else [f"{status} {facts!r}"]
        cases.append(Case("scan --json: a name that is not UTF-8", lambda: in_fresh_directory({}, name_bytes)))

        def output_full(directory, _before):
            with open("/dev/full", "wb") as full:
                result = subprocess.run(t["Yarnel-scan"] + ["f.bin"], cwd=directory, stdout=full,
                                        stderr=subprocess.PIPE)
            wanted = b"Yarnel-scan: standard output: No space left on device\n"
            return [] if (result.returncode, result.stderr) == (2, wanted) else [
                f"{result.returncode} {result.stderr!r}"]
        cases.append(Case("scan: an output that cannot be written is an error",
                          lambda: in_fresh_directory({"f.bin": good}, output_full)))

        def control_characters(directory, _before):
            with open(os.path.join(directory, "a\nb\x7f.bin"), "wb") as f:
                f.write(good)
            status, out, err = run(t["Yarnel-scan"], ["a\nb\x7f.bin"], directory, target)
            wanted = expected_text("a\\x0ab\\x7f.bin", [complete_at(0, good, frames)])
            return [] if (status, out.decode(), err) == (0, wanted, b"") else [f"{status} {out!r} {err!r}"]
        cases.append(Case("scan: control characters of a name are escaped in the text",
                          lambda: in_fresh_directory({}, control_characters)))

        def reported_name(directory, _before):
            # A report is one line too: a missing file whose name would
            # fake a listing line on a merged log.
            status, out, err = run(t["Yarnel-scan"], ["nope\nfake.bin: 0x0 complete"], directory, target)
            wanted = rb"Yarnel-scan\.cpp:\d+:[a-z_]+:fopen nope\\x0afake\.bin: 0x0 complete: [^\n]+\n"
            return [] if status == 2 and out == b"" and re.fullmatch(wanted, err) else [f"{status} {out!r} {err!r}"]
        cases.append(Case("scan: control characters of a name are escaped in a report",
                          lambda: in_fresh_directory({}, reported_name)))

    def usage(args, problem, files=None, unprivileged=False, program="Yarnel-scan", dirs=()):
        def check(directory, before):
            command = t[program]
            if unprivileged:
                # Where nobody runs it, the folder and the file must be theirs to read.
                if target != "posix":
                    raise harness.Skip("POSIX only")
                command = harness.unprivileged(command)
                os.chmod(directory, 0o755)
                os.mkdir(os.path.join(directory, "out"), 0o555)
            status, out, err = harness.run(command + args, directory, target)
            problems = [] if status == 2 and out == b"" else [f"status {status}, stdout {out!r}"]
            if err.decode() != f"Yarnel-scan: {problem}\n{USAGE}":
                problems.append(f"stderr {err!r}")
            if set(walk(directory)) != before:
                problems.append("files written")
            return problems
        return lambda: in_fresh_directory(files or {"f.bin": good}, check, dirs)
    for label, args, problem, *more in [
            ("no FILE", ["--json"], "no FILE"),
            ("unknown option", ["--frob", "f.bin"], "unknown option --frob"),
            ("--carve without DIR", ["f.bin", "--carve"], "option --carve needs a value"),
            ("a carve directory that does not exist", ["--carve", "out", "f.bin"], "--carve out: no such directory"),
            ("a carve directory that is a file", ["--carve=f.bin", "f.bin"], "--carve f.bin: not a directory"),
            # The block size is the tests' build's alone.
            ("the tests' block size", ["--block-size", "5", "f.bin"], "unknown option --block-size"),
            ("a bad block size, in the tests' build", ["--block-size", "0", "f.bin"],
             f"--block-size 0: not a number of bytes from 1 to {DEFAULT_BLOCK}", False, "Yarnel-scan-blocks"),
            ("an abbreviation of --block-size, in the tests' build", ["--block=5", "f.bin"], "unknown option --block",
             False, "Yarnel-scan-blocks"),
            ("a carve directory it cannot write to", ["--carve", "out", "f.bin"],
             "--carve out: cannot create files there: Permission denied", True),
            ("--retries 0", ["--retries", "0", "f.bin"], "--retries 0: not a number of tries from 1 to 1000"),
            ("--mapfile with two FILEs", ["--mapfile", "m.map", "f.bin", "f.bin"], "--mapfile is for one FILE"),
            ("--write-mapfile with two FILEs", ["--write-mapfile", "w.map", "f.bin", "f.bin"],
             "--write-mapfile is for one FILE"),
            ("a mapfile that is not there", ["--mapfile", "none.map", "f.bin"],
             "--mapfile none.map: No such file or directory"),
            ("--write-mapfile over FILE", ["--write-mapfile", "./f.bin", "f.bin"],
             "--write-mapfile ./f.bin: that is the input itself")]:
        cases.append(Case(f"scan refuses: {label}", usage(args, problem, unprivileged=more[:1] == [True],
                                                          program=more[1] if len(more) > 1 else "Yarnel-scan")))

    # A mapfile, read or written, never takes a name that a carve of FILE may
    # be renamed to.
    for label, args, problem in [
            ("--write-mapfile where a carve goes", ["--carve", "D", "--write-mapfile", "D/f.bin@0x1c85.bin", "f.bin"],
             "--write-mapfile D/f.bin@0x1c85.bin: that is a carve's name in D"),
            ("--write-mapfile where a carve goes, by another name",
             ["--carve", "./D/", "--write-mapfile", "D/../D/f.bin@0x0.bin", "f.bin"],
             "--write-mapfile D/../D/f.bin@0x0.bin: that is a carve's name in ./D/"),
            ("--mapfile where a carve goes", ["--carve", "D", "--mapfile", "D/f.bin@0x0.bin", "f.bin"],
             "--mapfile D/f.bin@0x0.bin: that is a carve's name in D")]:
        cases.append(Case(f"scan refuses: {label}", usage(args, problem, dirs=["D"], files={
            "f.bin": good, "D/f.bin@0x0.bin": b"0 +\n0 0x10 +\n"})))

    # Malformed mapfiles, refused with their line before any output.
    for label, text, problem in [
            ("overlapping blocks", "0 +\n0 0x100 +\n0x80 0x100 -\n", "line 3: a block that overlaps the one before it"),
            ("an unknown status", "# a comment\r\n0 +\r\n0 0x100 x\r\n", "line 3: not a block status: x"),
            ("a torn last line", "0 +\n0 0x100 +\n0x100 0x1", "line 3: torn: no end of line")]:
        cases.append(Case(f"scan refuses: a mapfile with {label}",
                          usage(["--mapfile", "m.map", "--write-mapfile", "w.map", "f.bin"], f"--mapfile m.map: {problem}",
                                files={"f.bin": good, "m.map": text.encode()})))

    def conventions(directory, _before):
        problems = harness.conventions(t["Yarnel-scan"], directory, target, USAGE, "Yarnel-scan 0.0\n", "f.bin",
                                       lambda out: out.startswith(b"--json: 0x0 complete"))
        # The tests' block size is no option a user is told of.
        _, out, _ = harness.run(t["Yarnel-scan"] + ["--help"], directory, target)
        return problems + (["--help tells of --block-size"] if b"block" in out else [])
    cases.append(Case("scan: --help, --version, options after operands and --",
                      lambda: in_fresh_directory({"f.bin": good, "--json": good}, conventions)))
    return cases


def split_streams(t, target, directory, path, offset=None):
    """The stream files that Yarnel writes for path (at offset), by index;
    removed afterwards."""
    args = [path] + ([str(offset)] if offset is not None else [])
    status, out, err = run(t["Yarnel"], args, directory, target)
    if status != 0:
        return f"Yarnel {' '.join(args)}: {status} {err!r}"
    names = re.findall(rb"^\d+: (.*)$", out, re.M)
    result = []
    for name in names:
        full = os.path.join(directory, os.fsdecode(name))
        result.append(read(directory, full))
        os.remove(full)
    return result


def carve_cases(t, target):
    good, frames = small()
    other, _ = small(seed=2, count=1)
    lying = valid_frames([[100, 2], [2048, 0], [5, 5]], seed=4)
    lying[1]["next_size"] = 12345
    pieces = [junk(3), good, junk(1), other, container(lying), junk(5), good, b"z", good[:-9]]
    data = b"".join(pieces)
    starts = [sum(len(p) for p in pieces[:k]) for k in (1, 3, 6)]
    cases = []

    def carve_then_split(directory, _before):
        problems = []
        status, out, err = run(t["Yarnel-scan"], ["--json", "--carve", "out", "f.bin"], directory, target)
        if status != 0 or err:
            return [f"scan: {status} {err!r}"]
        found = [json.loads(line) for line in out.decode().splitlines()]
        complete = [c for c in found if c["status"] == "complete"]
        if [c["offset"] for c in complete] != starts:
            problems.append(f"found {found}")
        # The carve's name with each complete candidate, no more keys for
        # the broken ones.
        if any(list(c) != KEYS + (["carve"] if c["status"] == "complete" else []) or
               c.get("carve", f"out/f.bin@{c['offset']:#x}.bin") != f"out/f.bin@{c['offset']:#x}.bin" for c in found):
            problems.append(f"carve keys: {found}")
        carved = sorted(os.listdir(os.path.join(directory, "out")))
        wanted = sorted(f"f.bin@{c['offset']:#x}.bin" for c in complete)
        if carved != wanted:
            return problems + [f"carved {carved}, expected {wanted}"]
        for c in complete:
            name = f"out/f.bin@{c['offset']:#x}.bin"
            if read(directory, name) != data[c["offset"]:c["offset"] + c["length"]]:
                problems.append(f"{name}: not the container's bytes")
            if split_streams(t, target, directory, name) != split_streams(t, target, directory, "f.bin", c["offset"]):
                problems.append(f"{name} splits into other streams than f.bin at {c['offset']}")
        return problems
    cases.append(Case("carve: carved files split as Yarnel splits at the offset",
                      lambda: in_fresh_directory({"f.bin": data}, carve_then_split, dirs=("out",))))

    def listed(directory, _before):
        status, out, err = run(t["Yarnel-scan"], ["--carve", "out/", "f.bin"], directory, target)
        placed = [complete_at(0, good, frames), complete_at(len(good) + 1, good, frames)]
        wanted = expected_text("f.bin", placed, carve="out/")
        wanted = wanted.replace("out//", "out/")
        problems = [] if (status, out.decode(), err) == (0, wanted, b"") else [f"{status} {out!r} {err!r}"]
        if sorted(os.listdir(os.path.join(directory, "out"))) != sorted(
                [f"f.bin@{p.offset:#x}.bin" for p in placed]):
            problems.append(f"carved {os.listdir(os.path.join(directory, 'out'))}")
        return problems
    cases.append(Case("carve: each carved file is listed", lambda: in_fresh_directory(
        {"f.bin": good + b"-" + good}, listed, dirs=("out",))))

    def nested_carve(directory, _before):
        inner, _ = tiny()
        outer_frames = valid_frames([[10], [2048], [3]], seed=6)
        outer_frames[1]["chunks"][0] = bytes(7) + inner + bytes(2048 - 7 - len(inner))
        outer = container(outer_frames)
        with open(os.path.join(directory, "n.bin"), "wb") as f:
            f.write(outer)
        status, _, err = run(t["Yarnel-scan"], ["--nested", "--carve", ".", "n.bin"], directory, target)
        inner_at = 40 + 12 + 10 + 12 + 7
        problems = [] if status == 0 and not err else [f"{status} {err!r}"]
        if read(directory, "n.bin@0x0.bin") != outer or read(directory, f"n.bin@{inner_at:#x}.bin") != inner:
            problems.append("the nested carves differ")
        return problems
    cases.append(Case("carve --nested carves the inner containers too", lambda: in_fresh_directory({}, nested_carve)))

    def refusal(label, args, files, report, setup=None, dirs=(), untouched=()):
        def check(directory, _before):
            status, out, err = run(t["Yarnel-scan"], args, directory, target)
            problems = [] if status == 2 else [f"status {status}"]
            if not re.fullmatch(report.encode(), err):
                problems.append(f"stderr {err!r} does not match {report!r}")
            for name in untouched:
                if read(directory, name) != files[name]:
                    problems.append(f"{name} changed")
            left = [p for p in walk(directory) if ".tmp" in p]
            if left:
                problems.append(f"temporary files left: {left}")
            # In JSON the refused carve is null, with the report's text.
            status, out, json_err = run(t["Yarnel-scan"], ["--json"] + args, directory, target)
            refused = [o for o in map(json.loads, out.decode().splitlines()) if o.get("carve", "") is None]
            if status != 2 or json_err != err or [err.decode().endswith(f": {o['carve_error']}\n") for o in refused] != [True]:
                problems.append(f"json: {status} {out!r} {json_err!r}")
            return problems
        return Case(f"carve refuses: {label}", lambda: in_fresh_directory(files, check, dirs=dirs, setup=setup))

    prefix = r"Yarnel-scan\.cpp:\d+:carve: "
    cases.append(refusal("a target that is a scanned file", ["--carve", ".", "f.bin", "f.bin@0x0.bin"],
                         {"f.bin": good, "f.bin@0x0.bin": b"xy" + good},
                         prefix + r"carve \./f\.bin@0x0\.bin is a scanned file\n", untouched=["f.bin@0x0.bin"]))
    cases.append(refusal("a target that is a directory", ["--carve", ".", "f.bin"], {"f.bin": good},
                         prefix + r"carve \./f\.bin@0x0\.bin exists and is not a regular file\n",
                         dirs=("f.bin@0x0.bin",)))
    cases.append(refusal("a second file of the same base name", ["--carve", "out", "a/f.bin", "b/f.bin"],
                         {"a/f.bin": good, "b/f.bin": other},
                         prefix + r"carve out/f\.bin@0x0\.bin refused: this run carved another file named f\.bin\n",
                         dirs=("a", "b", "out")))
    # The temporary name is short, the target's too long: refused before the
    # carve is written (on Windows at the rename), nothing left.
    long_name = "n" * 245
    cases.append(refusal("a target name too long for the file system", ["--carve", ".", long_name],
                         {long_name: junk(0x10000) + good},
                         r"Yarnel-scan\.cpp:\d+:finish_carves: carve \./n+@0x10000\.bin of n+ at 0x10000 failed: "
                         r"(name|rename): [^\n]+\n"))
    if target == "posix":
        def hard_link(directory):
            os.link(os.path.join(directory, "f.bin"), os.path.join(directory, "out", "f.bin@0x0.bin"))
        cases.append(refusal("a target that is a hard link to the scanned file", ["--carve", "out", "f.bin"],
                             {"f.bin": good}, prefix + r"carve out/f\.bin@0x0\.bin is a scanned file\n",
                             setup=hard_link, dirs=("out",), untouched=["f.bin"]))

        def symbolic_link(directory):
            os.symlink("../elsewhere.bin", os.path.join(directory, "out", "f.bin@0x0.bin"))
        cases.append(refusal("a target that is a symbolic link", ["--carve", "out", "f.bin"],
                             {"f.bin": good, "elsewhere.bin": b"mine"},
                             prefix + r"carve out/f\.bin@0x0\.bin is a symbolic link\n",
                             setup=symbolic_link, dirs=("out",), untouched=["elsewhere.bin"]))

        def replaces(directory, _before):
            path = os.path.join(directory, "f.bin@0x0.bin")
            with open(path, "wb") as f:
                f.write(b"old")
            os.chmod(path, 0o600)
            status, _, err = run(t["Yarnel-scan"], ["--carve", ".", "f.bin"], directory, target)
            problems = [] if status == 0 and not err else [f"{status} {err!r}"]
            if read(directory, "f.bin@0x0.bin") != good:
                problems.append("not replaced")
            if os.stat(path).st_mode & 0o777 != 0o600:
                problems.append(f"mode {os.stat(path).st_mode & 0o777:o}")
            return problems
        cases.append(Case("carve over an old file replaces it and keeps its permission bits",
                          lambda: in_fresh_directory({"f.bin": good}, replaces)))

        def unwritable(directory, _before):
            # A file size limit makes one carve's writes fail: it is reported
            # by candidate, and the run goes on listing and carving the
            # candidates after it, in this file and the next; status 2, no
            # temporary file left.
            import resource

            def limit():
                signal_module.signal(signal_module.SIGXFSZ, signal_module.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (10000, 10000))
            os.mkdir(os.path.join(directory, "out"))
            result = subprocess.run(t["Yarnel-scan"] + ["--carve", "out", "f.bin", "g.bin"], cwd=directory,
                                    capture_output=True, preexec_fn=limit)
            problems = [] if result.returncode == 2 else [f"status {result.returncode}"]
            if not re.fullmatch(rb"Yarnel-scan\.cpp:\d+:finish_carves: carve out/f\.bin@0x0\.bin of f\.bin at 0x0 "
                                rb"failed: write: File too large\n", result.stderr):
                problems.append(f"stderr {result.stderr!r}")
            wanted = expected_text("f.bin", [complete_at(0, large, large_frames), complete_at(len(large), good, frames)],
                                   carve="out").replace("f.bin: 0x0 carved to out/f.bin@0x0.bin\n", "")
            wanted += expected_text("g.bin", [complete_at(0, good, frames)], carve="out")
            wanted += total_line(2, 3, 3, carves=2)
            if result.stdout.decode() != wanted:
                problems.append(f"stdout {result.stdout!r}")
            carved = sorted(os.listdir(os.path.join(directory, "out")))
            if carved != [f"f.bin@{len(large):#x}.bin", "g.bin@0x0.bin"]:
                return problems + [f"files in out: {carved}"]
            if any(read(directory, os.path.join("out", c)) != good for c in carved):
                problems.append("a carve is not its container")
            return problems
        # Larger than a stream buffer: the carve's own write fails.
        large_frames = valid_frames([[70000], [2048], [40]], seed=1)
        large = container(large_frames)
        cases.append(Case("carve: a carve that cannot be written is reported, and the run goes on",
                          lambda: in_fresh_directory({"f.bin": large + good, "g.bin": good}, unwritable)))

        def big_container(prefix=b"", chunk=16 << 20):
            # One stream; the first frame's chunk is 16 MiB of zeros; the
            # second frame holds 2048 bytes, so the count is deduced.
            return (prefix + header() + u32(3) + u32(12 + 2048) + u32(chunk) + bytes(chunk) +
                    u32(3) + u32(0) + u32(2048) + bytes(2048))

        def slowly(files, slow, body):
            """body(directory, mount) with files on a FUSE mirror whose reads
            of big.bin's bytes at slow answer 3 s late: a carve of it is caught
            midway however fast the machine."""
            def check(directory, _before):
                source = os.path.join(directory, "src")
                os.mkdir(source)
                for name, data in files.items():
                    with open(os.path.join(source, name), "wb") as f:
                        f.write(data)
                os.mkdir(os.path.join(directory, "out"))
                with harness.faulty_mount(source, {"big.bin": [(slow, slow + 512, {"delay": 3})]}) as mount:
                    return body(directory, mount)
            return lambda: in_fresh_directory({}, check)

        def interrupted(directory, mount):
            process = subprocess.Popen(t["Yarnel-scan"] + ["--carve", "out", os.path.join(mount, "big.bin")],
                                       cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            while not os.listdir(os.path.join(directory, "out")) and time.monotonic() < deadline:
                if process.poll() is not None:
                    return ["the scan ended before it could be interrupted"]
                time.sleep(0.001)
            process.send_signal(signal_module.SIGTERM)
            status = process.wait()
            problems = [] if status == -signal_module.SIGTERM else [f"status {status}"]
            left = os.listdir(os.path.join(directory, "out"))
            return problems + ([f"files left: {left}"] if left else [])
        cases.append(Case("carve: SIGTERM removes the temporary file",
                          slowly({"big.bin": big_container()}, 8 << 20, interrupted)))

        def directory_flush(error):
            # Carves into a file system whose directories fail to flush with
            # error: EIO is reported once, after the renames, with every
            # carve in place; EINVAL (cannot flush a directory) is none.
            def body(mount):
                with open(os.path.join(mount, "f.bin"), "wb") as f:
                    f.write(good + b"-" + good)
                os.mkdir(os.path.join(mount, "out"))
                status, out, err = run(t["Yarnel-scan"], ["--json", "--carve", "out", "f.bin"], mount, target)
                carves = [json.loads(line).get("carve") for line in out.decode().splitlines()]
                wanted = ["out/f.bin@0x0.bin", f"out/f.bin@{len(good) + 1:#x}.bin"]
                problems = [] if carves == wanted else [f"carves {carves}"]
                problems += [f"{c} is not its container" for c in wanted if read(mount, c) != good]
                if error == "EIO":
                    report = (rb"Yarnel-scan\.cpp:\d+:finish_carves: fsync directory out/: Input/output error "
                              rb"\(after renaming the carves into it\)\n")
                    if status != 2 or not re.fullmatch(report, err):
                        problems.append(f"{status} {err!r}")
                elif (status, err) != (0, b""):
                    problems.append(f"{status} {err!r}")
                return problems
            def on_fs():
                with tempfile.TemporaryDirectory(prefix="yarnel-faultfs-src-") as source, \
                        harness.faulty_mount(source, {}, writable=True, fsyncdir=error) as mount:
                    return body(mount)
            return on_fs
        cases.append(Case("carve: a directory that fails to flush after the renames is reported",
                          directory_flush("EIO")))
        cases.append(Case("carve: a directory the file system cannot flush is no failure", directory_flush("EINVAL")))

        def file_flush(mount):
            # Carves not on the disk are not renamed into place: each is
            # reported failed, no name is left, the scan's listing goes on.
            with open(os.path.join(mount, "f.bin"), "wb") as f:
                f.write(good + b"-" + good)
            os.mkdir(os.path.join(mount, "out"))
            status, out, err = run(t["Yarnel-scan"], ["--carve", "out", "f.bin"], mount, target)
            problems = [] if status == 2 else [f"status {status}"]
            report = rb"Yarnel-scan\.cpp:\d+:finish_carves: carve out/f\.bin@%s\.bin of f\.bin at %s failed: fsync: " \
                     rb"Input/output error\n"
            wanted = b"".join(report % (at, at) for at in (b"0x0", b"%#x" % (len(good) + 1)))
            if not re.fullmatch(wanted, err):
                problems.append(f"stderr {err!r}")
            if b"carved to" in out or b"1 candidate" in out or b"2 candidates, 2 complete" not in out:
                problems.append(f"stdout {out!r}")
            if os.listdir(os.path.join(mount, "out")):
                problems.append(f"in out: {os.listdir(os.path.join(mount, 'out'))}")
            return problems

        def on_unflushable():
            with tempfile.TemporaryDirectory(prefix="yarnel-faultfs-src-") as source, \
                    harness.faulty_mount(source, {}, writable=True, fsync="EIO") as mount:
                return file_flush(mount)
        cases.append(Case("carve: carves that fail to flush are reported and not renamed", on_unflushable))

        def interrupted_batch(directory, mount):
            # big.bin, with 64 MiB of chunks, would fill the batch: a.bin's
            # carves are renamed before it is scanned. In big.bin two small
            # ones are written and staged when the big carve is under way:
            # SIGTERM then removes the three temporary files and leaves
            # a.bin's carves.
            out = os.path.join(directory, "out")
            process = subprocess.Popen(t["Yarnel-scan"] + ["--carve", "out"] +
                                       [os.path.join(mount, n) for n in ("a.bin", "big.bin")], cwd=directory,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            while sum(n.endswith(".tmp") for n in os.listdir(out)) < 3 and time.monotonic() < deadline:
                if process.poll() is not None:
                    return ["the scan ended before it could be interrupted"]
                time.sleep(0.001)
            process.send_signal(signal_module.SIGTERM)
            status = process.wait()
            problems = [] if status == -signal_module.SIGTERM else [f"status {status}"]
            left = sorted(os.listdir(out))
            if left != ["a.bin@0x0.bin", f"a.bin@{len(good) + 1:#x}.bin"]:
                return problems + [f"files left: {left}"]
            return problems + [f"{n} is not its container" for n in left if read(out, n) != good]
        cases.append(Case("carve: SIGTERM removes the temporary files of a batch, not the carves renamed",
                          slowly({"a.bin": good + b"-" + good, "big.bin": big_container(good + good, 64 << 20)},
                                 2 * len(good) + (8 << 20), interrupted_batch)))

        def across_files(directory, _before):
            # One batch spans a.bin and b.bin; link.bin leads to a.bin's
            # first carve and the last FILE is its second, neither there
            # when the run starts: each is scanned with the carves before it
            # in place, and a carve that would replace link.bin's file, a
            # scanned file now, is refused.
            os.mkdir(os.path.join(directory, "out"))
            second = f"a.bin@{len(good) + 1:#x}.bin"
            os.symlink("out/a.bin@0x0.bin", os.path.join(directory, "link.bin"))
            status, out, err = run(t["Yarnel-scan"], ["--carve", "out", "a.bin", "b.bin", "link.bin", "a.bin",
                                                      "out/" + second], directory, target)
            size = f"3 streams, 3 frames, {len(good)} bytes"
            wanted = [f"a.bin: 0x0 complete: {size}", "a.bin: 0x0 carved to out/a.bin@0x0.bin",
                      f"a.bin: {len(good) + 1:#x} complete: {size}", f"a.bin: {len(good) + 1:#x} carved to out/{second}",
                      "a.bin: 2 candidates, 2 complete",
                      f"b.bin: 0x0 complete: {size}", "b.bin: 0x0 carved to out/b.bin@0x0.bin",
                      "b.bin: 1 candidate, 1 complete",
                      f"link.bin: 0x0 complete: {size}", "link.bin: 0x0 carved to out/link.bin@0x0.bin",
                      "link.bin: 1 candidate, 1 complete",
                      f"a.bin: 0x0 complete: {size}",
                      f"a.bin: {len(good) + 1:#x} complete: {size}", f"a.bin: {len(good) + 1:#x} carved to out/{second}",
                      "a.bin: 2 candidates, 2 complete",
                      f"out/{second}: 0x0 complete: {size}",
                      f"out/{second}: 0x0 carved to out/{second}@0x0.bin",
                      f"out/{second}: 1 candidate, 1 complete",
                      "total: 5 files, 7 candidates, 7 complete, 0 broken, 0 unreadable ranges, 6 carves written"]
            problems = [] if out.decode().splitlines() == wanted else [f"stdout {out!r}"]
            if status != 2 or not re.fullmatch(rb"Yarnel-scan\.cpp:\d+:carve: carve out/a\.bin@0x0\.bin is a scanned "
                                               rb"file\n", err):
                problems.append(f"{status} {err!r}")
            carves = sorted(os.listdir(os.path.join(directory, "out")))
            if carves != sorted(["a.bin@0x0.bin", second, "b.bin@0x0.bin", "link.bin@0x0.bin", second + "@0x0.bin"]):
                problems.append(f"carves {carves}")
            return problems + [f"{c} is not its container" for c in carves if read(directory, "out/" + c) != good]
        cases.append(Case("carve: a batch across FILEs is in place before a FILE that is one of its carves, "
                          "and refuses to replace it once scanned",
                          lambda: in_fresh_directory({"a.bin": good + b"-" + good, "b.bin": good}, across_files)))

        def sighup(ignored):
            # Sent while the scan is stopped in a carve of 16 MiB: ignored
            # from the start, as under nohup, it changes nothing.
            def body(directory, mount):
                status, err = harness.signalled_while_staged(
                    t["Yarnel-scan"] + ["--carve", "out", os.path.join(mount, "big.bin")], directory, "out",
                    signal_module.SIGHUP, ignored)
                carved = os.listdir(os.path.join(directory, "out"))
                if status is None:
                    return [f"the scan: {err}"]
                if ignored:
                    return [] if (status, err, carved) == (0, b"", ["big.bin@0x0.bin"]) else [f"{status} {err!r} {carved}"]
                return [] if (status, carved) == (-signal_module.SIGHUP, []) else [f"{status} {err!r} {carved}"]
            return slowly({"big.bin": big_container()}, 8 << 20, body)
        cases.append(Case("carve: SIGHUP ignored from the start stays ignored, and the carve is made", sighup(True)))
        cases.append(Case("carve: SIGHUP not ignored removes the temporary file", sighup(False)))
    return cases


def staging_cases(t, target):
    """Carves as the batches stage and commit them, seen from outside: a
    temporary file replaced before the commit, names of the longest length,
    the batch folder's descriptor, the batch's age and its size. POSIX only:
    signals, FUSE and descriptor limits."""
    if target != "posix":
        return []
    good, _ = small()
    little, _ = tiny()
    cases = []

    def carve_names(directory):
        return sorted(n for n in os.listdir(os.path.join(directory, "out")))

    def on_slow_disk(files, slow, body):
        # body(directory, mount): files on a FUSE mirror whose reads of the
        # ranges in slow (name -> ranges) answer late; carves go to out.
        def check(directory, _before):
            source = os.path.join(directory, "src")
            os.mkdir(source)
            for name, data in files.items():
                with open(os.path.join(source, name), "wb") as f:
                    f.write(data)
            os.mkdir(os.path.join(directory, "out"))
            with harness.faulty_mount(source, slow) as mount:
                return body(directory, mount)
        return lambda: in_fresh_directory({}, check)

    def replaced(directory, mount):
        # Stopped once the carve is staged, its temporary file replaced by
        # another; then the scan reads a part that answers 3 s late, and
        # commits. The file there now is not the carve: not renamed, not
        # removed, the carve reported failed.
        process = subprocess.Popen(t["Yarnel-scan"] + ["--carve", "out", os.path.join(mount, "f.bin")],
                                   cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out_dir = os.path.join(directory, "out")
        try:
            deadline = time.monotonic() + 60
            while not [n for n in os.listdir(out_dir) if n.endswith(".tmp")]:
                if process.poll() is not None or time.monotonic() > deadline:
                    return ["the scan ended, or took too long, before its carve was staged"]
                time.sleep(0.001)
            process.send_signal(signal_module.SIGSTOP)
            with open(f"/proc/{process.pid}/stat") as f:
                while f.read().rsplit(")", 1)[1].split()[0] != "T":
                    time.sleep(0.001)
                    f.seek(0)
            staged = [n for n in os.listdir(out_dir) if n.endswith(".tmp")]
            if len(staged) != 1:
                return [f"staged: {os.listdir(out_dir)}"]
            with open(os.path.join(out_dir, "other"), "wb") as f:
                f.write(b"not the carve")
            os.rename(os.path.join(out_dir, "other"), os.path.join(out_dir, staged[0]))
            process.send_signal(signal_module.SIGCONT)
            out, err = process.communicate(timeout=120)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        problems = [] if process.returncode == 2 else [f"status {process.returncode}"]
        report = (rb"Yarnel-scan\.cpp:\d+:finish_carves: carve out/f\.bin@0x0\.bin of \S+f\.bin at 0x0 failed: "
                  rb"the temporary file was replaced before the rename\n")
        if not re.fullmatch(report, err):
            problems.append(f"stderr {err!r}")
        if b"carved to" in out:
            problems.append(f"stdout {out!r}")
        if carve_names(directory) != staged or read(out_dir, staged[0]) != b"not the carve":
            problems.append(f"in out: {carve_names(directory)}")
        return problems
    cases.append(Case("carve: a temporary file replaced before the commit is neither renamed nor removed",
                      on_slow_disk({"f.bin": good + bytes(4 << 20)}, {"f.bin": [(2 << 20, (2 << 20) + 512,
                                                                                  {"delay": 3})]}, replaced)))

    def longest_names(directory, _before):
        # NAME@0x0.bin of 255 bytes, the most a name may have here, is
        # carved; one of 256 is refused before anything is written.
        names = ["a" * (255 - len("@0x0.bin")), "b" * (256 - len("@0x0.bin"))]
        limit = os.pathconf(directory, "PC_NAME_MAX")
        if limit != 255:
            raise harness.Skip(f"names here may have {limit} bytes, not 255")
        for name in names:
            with open(os.path.join(directory, name), "wb") as f:
                f.write(good)
        os.mkdir(os.path.join(directory, "out"))
        status, out, err = run(t["Yarnel-scan"], ["--carve", "out"] + names, directory, target)
        problems = [] if status == 2 else [f"status {status}"]
        if f"{names[0]}: 0x0 carved to out/{names[0]}@0x0.bin\n".encode() not in out:
            problems.append(f"stdout {out[:600]!r}")
        report = (rb"Yarnel-scan\.cpp:\d+:finish_carves: carve out/b+@0x0\.bin of b+ at 0x0 failed: "
                  rb"name: File name too long\n")
        if not re.fullmatch(report, err):
            problems.append(f"stderr {err!r}")
        if carve_names(directory) != [f"{names[0]}@0x0.bin"] or read(directory, f"out/{names[0]}@0x0.bin") != good:
            problems.append(f"in out: {carve_names(directory)}")
        return problems
    cases.append(Case("carve: a carve name of 255 bytes is written, one of 256 refused",
                      lambda: in_fresh_directory({}, longest_names)))

    def many_files(directory, _before):
        # 200 files of a carve each under a limit of 64 descriptors: what
        # a batch holds open is closed after each FILE.
        names = [f"f{i:03d}.bin" for i in range(200)]
        for name in names:
            with open(os.path.join(directory, name), "wb") as f:
                f.write(good)
        os.mkdir(os.path.join(directory, "out"))

        def limit():
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        result = subprocess.run(t["Yarnel-scan"] + ["--carve", "out"] + names, cwd=directory, capture_output=True,
                                timeout=300, preexec_fn=limit)
        problems = [] if (result.returncode, result.stderr) == (0, b"") else [
            f"status {result.returncode}, stderr {result.stderr[:300]!r}"]
        carved = carve_names(directory)
        if carved != [f"{n}@0x0.bin" for n in names]:
            problems.append(f"{len(carved)} carves")
        return problems
    cases.append(Case("carve: 200 files carved under a limit of 64 open files",
                      lambda: in_fresh_directory({}, many_files)))

    def many_batches(directory, _before):
        # A FILE that is not there commits the batch before its report: 100
        # batches under a limit of 64 descriptors, each one's carve folder
        # closed at its commit.
        names = []
        for i in range(100):
            with open(os.path.join(directory, f"f{i:03d}.bin"), "wb") as f:
                f.write(good)
            names += [f"f{i:03d}.bin", f"gone{i:03d}.bin"]
        os.mkdir(os.path.join(directory, "out"))

        def limit():
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
        result = subprocess.run(t["Yarnel-scan"] + ["--carve", "out"] + names, cwd=directory, capture_output=True,
                                timeout=300, preexec_fn=limit)
        lines = result.stderr.decode(errors="replace").splitlines()
        others = [line for line in lines if "fopen gone" not in line]
        problems = []
        if result.returncode == 0 or len(lines) != 100 or others:
            problems.append(f"status {result.returncode}, {len(lines)} lines on stderr, of others: {others[:3]!r}")
        carved = carve_names(directory)
        if carved != [f"f{i:03d}.bin@0x0.bin" for i in range(100)]:
            problems.append(f"{len(carved)} carves")
        return problems
    cases.append(Case("carve: 100 batches, each ended by a FILE not there, under a limit of 64 open files",
                      lambda: in_fresh_directory({}, many_batches)))

    def aged(directory, mount):
        # The carve at the start, then 8 MiB whose every MiB answers 0.5 s
        # late: the batch is a second old long before the scan ends, and
        # its carve is in place before the scan has read the last MiB.
        process = subprocess.Popen(t["Yarnel-scan"] + ["--carve", "out", os.path.join(mount, "f.bin")],
                                   cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        carve = os.path.join(directory, "out", "f.bin@0x0.bin")
        while not os.path.exists(carve) and process.poll() is None:
            time.sleep(0.01)
        read_to = max((offset + size for _, offset, size, _ in mount.reads("f.bin")), default=0)
        out, err = process.communicate(timeout=120)
        problems = [] if (process.returncode, err) == (0, b"") else [f"status {process.returncode}, {err!r}"]
        if read_to > 8 * mib:
            problems.append(f"the carve appeared only once the scan had read {read_to} bytes")
        if carve_names(directory) != ["f.bin@0x0.bin"] or read(directory, "out/f.bin@0x0.bin") != good:
            problems.append(f"in out: {carve_names(directory)}")
        return problems
    mib = 1 << 20
    cases.append(Case("carve: the carves of a slow file are in place within about a second, before its scan ends",
                      on_slow_disk({"f.bin": good + bytes(8 * mib)},
                                   {"f.bin": [(k * mib, k * mib + 512, {"delay": 0.5}) for k in range(1, 9)]}, aged)))

    def full_batch(directory, _before):
        # 1,030 containers in one search block: the batch fills at 1,024
        # carves, is committed, and the next one takes the rest.
        count = 1030
        with open(os.path.join(directory, "f.bin"), "wb") as f:
            f.write(little * count)
        os.mkdir(os.path.join(directory, "out"))
        status, out, err = run(t["Yarnel-scan"], ["--carve", "out", "f.bin"], directory, target)
        problems = [] if (status, err) == (0, b"") else [f"status {status}, stderr {err[:300]!r}"]
        wanted = sorted(f"f.bin@{k * len(little):#x}.bin" for k in range(count))
        if carve_names(directory) != wanted:
            return problems + [f"{len(carve_names(directory))} carves"]
        for k in (1022, 1023, 1024, 1025, count - 1):
            if read(directory, f"out/f.bin@{k * len(little):#x}.bin") != little:
                problems.append(f"carve {k + 1} is not its container")
        if out.count(b" carved to ") != count:
            problems.append(f"{out.count(b' carved to ')} carves listed")
        return problems
    def write_back_fails():
        # An ext2 file system on a loop device whose image lies on a full
        # tmpfs: what the carves wrote stays in memory, and putting it on the
        # disk fails. Each carve is reported failed, none is renamed.
        for tool in ("mkfs.ext2", "mount", "umount"):
            if not shutil.which(tool):
                raise harness.Skip(f"no {tool}")
        with tempfile.TemporaryDirectory(prefix="yarnel-scan-") as work, harness.small_tmpfs(8 << 20) as backing:
            with open(os.path.join(work, "f.bin"), "wb") as f:
                f.write(good + b"-" + good)
            image = os.path.join(backing, "disk.img")
            with open(image, "wb") as f:
                f.truncate(32 << 20)
            with harness.loop_device(image, read_only=False) as device:
                made = subprocess.run(["mkfs.ext2", "-q", "-F", "-b", "1024", "-N", "64", "-m", "0", device],
                                      capture_output=True, text=True)
                if made.returncode != 0:
                    raise harness.Skip(f"mkfs.ext2: {made.stderr.strip()}")
                mnt = os.path.join(work, "mnt")
                os.mkdir(mnt)
                mounted = subprocess.run(["mount", "-t", "ext2", device, mnt], capture_output=True, text=True)
                if mounted.returncode != 0:
                    raise harness.Skip(f"mount ext2: {mounted.stderr.strip()}")
                try:
                    os.mkdir(os.path.join(mnt, "out"))
                    os.sync()
                    with open(os.path.join(backing, "filler"), "wb") as f:
                        try:
                            while True:
                                f.write(bytes(1 << 16))
                                f.flush()
                        except OSError as e:
                            if e.errno != errno.ENOSPC:
                                raise
                    status, out, err = run(t["Yarnel-scan"], ["--carve", "mnt/out", "f.bin"], work, target)
                    left = os.listdir(os.path.join(mnt, "out"))
                finally:
                    subprocess.run(["umount", mnt], capture_output=True)
        problems = [] if status == 2 else [f"status {status}"]
        report = rb"Yarnel-scan\.cpp:\d+:finish_carves: carve mnt/out/f\.bin@%s\.bin of f\.bin at %s failed: fsync: [^\n]+\n"
        if not re.fullmatch(b"".join(report % (at, at) for at in (b"0x0", b"%#x" % (len(good) + 1))), err):
            problems.append(f"stderr {err!r}")
        if b"carved to" in out or b"2 candidates, 2 complete" not in out:
            problems.append(f"stdout {out!r}")
        return problems + ([f"in out: {left}"] if left else [])
    cases.append(Case("carve: carves whose write-back fails are reported and not renamed", write_back_fails))

    if len(little) * 1030 > 256 << 10:
        raise RuntimeError("the containers do not fit one search block")
    cases.append(Case("carve: the 1,024th and 1,025th carves of one file, across a full batch",
                      lambda: in_fresh_directory({}, full_batch)))

    def mapfile_on_full_disk():
        # --mapfile X --write-mapfile X on a full tmpfs, the new text longer
        # than the old: X is replaced whole or not at all, never cut short.
        blocks = "".join(f"{at} 1 {'+-'[at % 2]}\n" for at in range(300))
        old = (f"0 +\n{blocks}300 {len(good) - 300} +\n").encode()
        with tempfile.TemporaryDirectory(prefix="yarnel-scan-") as work, harness.small_tmpfs(64 << 10) as disk:
            with open(os.path.join(work, "f.bin"), "wb") as f:
                f.write(good)
            mapfile = os.path.join(disk, "x.map")
            with open(mapfile, "wb") as f:
                f.write(old)
            with open(os.path.join(disk, "filler"), "wb", buffering=0) as f:
                try:
                    while f.write(bytes(4096)):
                        pass
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
            status, _out, err = run(t["Yarnel-scan"], ["--mapfile", mapfile, "--write-mapfile", mapfile, "f.bin"],
                                    work, target)
            with open(mapfile, "rb") as f:
                now = f.read()
            left = sorted(set(os.listdir(disk)) - {"x.map", "filler"})
        problems = [] if status == 2 else [f"status {status}"]
        if not re.search(rb":--write-mapfile %s: No space left on device\n$" % re.escape(mapfile.encode()), err):
            problems.append(f"stderr {err[-300:]!r}")
        if now != old:
            problems.append(f"the mapfile is now {len(now)} bytes: {now[:80]!r}")
        return problems + ([f"left in the file system: {left}"] if left else [])
    cases.append(Case("scan: --write-mapfile over its --mapfile on a full disk leaves the old one whole",
                      mapfile_on_full_disk))

    def mapfile_to_a_fifo_nobody_reads():
        # Written in place, a FIFO must not hold the run in its open, deaf to
        # signals, until a reader comes.
        with tempfile.TemporaryDirectory(prefix="yarnel-scan-") as work:
            with open(os.path.join(work, "f.bin"), "wb") as f:
                f.write(good)
            os.mkfifo(os.path.join(work, "m.fifo"))
            try:
                r = subprocess.run(t["Yarnel-scan"] + ["--write-mapfile", "m.fifo", "f.bin"], cwd=work,
                                   capture_output=True, timeout=30)
            except subprocess.TimeoutExpired:
                return ["still in the open of the FIFO after 30 s"]
        problems = [] if r.returncode == 2 else [f"status {r.returncode}"]
        if not re.search(rb":--write-mapfile m.fifo: No such device or address\n$", r.stderr):
            problems.append(f"stderr {r.stderr[-300:]!r}")
        return problems
    if target == "posix":
        cases.append(Case("scan: --write-mapfile to a FIFO nobody reads is reported, not waited on",
                          mapfile_to_a_fifo_nobody_reads))
    return cases


def agreement_cases(t, target):
    """For every candidate, Yarnel-info FILE OFFSET agrees on the status, the
    fault, its frame and position, the stream count and the frames."""
    rng = random.Random(11)
    files = []
    damages = damage_sweep.damages()[::1 if target == "posix" else 3]
    # The damage sweep's files, a few dozen to a file, each at an odd offset
    # with junk around it.
    damages = [d for d in damages if len(d.data) >= 40]
    for k in range(0, len(damages), 40):
        data = b""
        for d in damages[k:k + 40]:
            data += junk(rng.randrange(1, 60), seed=k) + d.data
        files.append(data + junk(45))
    good, _ = small()
    files.append(junk(13) + good + good[:-1] + junk(3) + good[:600] + good)

    def check(data):
        def body(directory, _before):
            problems = []
            status, out, err = run(t["Yarnel-scan"], ["--json", "--nested", "f.bin"], directory, target)
            if status not in (0, 1) or err:
                return [f"scan: {status} {err!r}"]
            found = [json.loads(line) for line in out.decode().splitlines()]
            if not found:
                return ["no candidates"]
            for c in found:
                if c["offset"] >= 2 ** 31 - 40 and target == "windows":
                    continue
                status, out, _ = run(t["Yarnel-info"], ["--json", "f.bin", str(c["offset"])], directory, target)
                info = json.loads(out)
                fault = info["fault"]
                agree = (status == 0) == (c["status"] == "complete") and status in (0, 1)
                if fault is not None:
                    agree = agree and (fault["message"], fault["frame"], fault["position"]) == (
                        c["fault"], c["fault_frame"], c["fault_position"])
                agree = agree and info["stream_count"] == c["streams"] and info["frames"] == c["frames"]
                if not agree:
                    problems.append(f"at {c['offset']}: scan {c}, info {status} {info}")
            return problems
        return lambda: in_fresh_directory({"f.bin": data}, body)
    return [Case(f"scan and Yarnel-info agree on every candidate ({i + 1}/{len(files)})", check(data))
            for i, data in enumerate(files)]


def shared_chain_cases(t, target, emulated):
    """Thousands of candidates whose first frames all lead into one long chain
    of frames: each is walked to the end in a bounded time (the walk of a
    chain already followed is not repeated), and every one is told right."""
    heads, chain = 2000, 200000
    start = 52 * heads

    def data(cut):
        # Candidate k: its header at 52k, its first frame's chunk runs to the
        # chain, so it holds the later candidates. One stream; the chain's
        # first chunk of 2048 bytes gives the count.
        out = [header() + u32(3) + u32(12 + 2048) + u32(start - 52 * (k + 1)) for k in range(heads)]
        out.append(u32(3) + u32(12) + u32(2048) + bytes(2048))
        out += [u32(3) + u32(12) + u32(0)] * (chain - 2) + [u32(3) + u32(0) + u32(0)]
        out = b"".join(out)
        return out[:-cut] if cut else out

    def check(options, cut):
        def body(directory, _before):
            command = t["Yarnel-scan"] + ["--json"] + options + ["f.bin"]
            if target == "posix" and not emulated:
                status, out, err, read_bytes, reads = harness.run_counting_reads(command, directory)
            else:
                (status, out, err), read_bytes, reads = harness.run(command, directory, target), None, None
            found = [json.loads(line) for line in out.decode().splitlines()]
            problems = [] if status == (1 if cut else 0) and not err else [f"scan: {status} {err!r}"]
            if [c["offset"] for c in found] != [52 * k for k in range(heads)]:
                return problems + [f"{len(found)} candidates"]
            # Walked one by one, the candidates read the chain once each.
            if read_bytes is not None and (read_bytes > 4 * len(data(cut)) or reads > 1000):
                problems.append(f"{read_bytes} bytes read in {reads} reads")
            length = start + 12 + 2048 + 12 * (chain - 1)
            for k in range(0, heads, 333):
                c = found[k]
                if cut:
                    wanted = ("broken", chain, None)
                else:
                    wanted = ("complete", chain + 1, length - 52 * k)
                if (c["status"], c["frames"], c["length"]) != wanted:
                    problems.append(f"candidate {k}: {c}")
                status, out, _ = run(t["Yarnel-info"], ["--json", "f.bin", str(c["offset"])], directory, target)
                info = json.loads(out)
                fault = info["fault"] or {"message": None, "frame": None, "position": None}
                if (info["frames"], fault["message"], fault["frame"], fault["position"]) != (
                        c["frames"], c["fault"], c["fault_frame"], c["fault_position"]):
                    problems.append(f"candidate {k}: scan {c}, info {info}")
            return problems
        return lambda: in_fresh_directory({"f.bin": data(cut)}, body)
    # Files of one layout, their ends told apart: what is known of one
    # file's frames says nothing of another's.
    frames = valid_frames([[7], [2048], [30], [40]], seed=3)
    whole = junk(16) + container(frames)
    retyped = [dict(f) for f in frames]
    retyped[-1]["type"] = 7
    files = {"a.bin": whole, "b.bin": whole[:-3], "c.bin": junk(16) + container(retyped), "d.bin": whole}

    def one_by_one(directory, _before):
        names = sorted(files)
        alone = b"".join(run(t["Yarnel-scan"], [name], directory, target)[1] for name in names)
        alone += total_line(4, 4, 2).encode()
        status, out, err = run(t["Yarnel-scan"], names, directory, target)
        problems = [] if (status, err) == (0, b"") and out == alone else [f"{status} {err!r}\n{out!r}\n{alone!r}"]
        if out.count(b" complete: ") != 2:
            problems.append(f"not two complete: {out!r}")
        return problems
    return [Case("scan: 2000 candidates sharing one chain of 200000 frames, --nested", check(["--nested"], 0)),
            Case("scan: 2000 candidates sharing one chain cut short", check([], 5)),
            Case("scan: files of one layout with other ends, each told as if alone",
                 lambda: in_fresh_directory(files, one_by_one))]


def sparse_cases(t, target, emulated):
    """Containers past 2 GiB and 4 GiB in a sparse file, found by reading
    through the zeros (natively and under Wine), and found past huge
    containers that the search passes over (everywhere)."""
    good, frames = small()
    cases = []
    offsets = [2 ** 31 - 20, 2 ** 31 + 4099, 2 ** 32 - 7, 2 ** 32 + 4097]

    def through_zeros(directory, _before):
        with open(os.path.join(directory, "big.bin"), "wb") as f:
            for offset in offsets:
                f.seek(offset)
                f.write(good)
            f.write(b"end")
        os.mkdir(os.path.join(directory, "out"))
        status, out, err = run(t["Yarnel-scan"], ["--carve", "out", "big.bin"], directory, target)
        placed = [complete_at(o, good, frames) for o in offsets]
        wanted = expected_text("big.bin", placed, carve="out")
        problems = [] if (status, out.decode(), err) == (0, wanted, b"") else [f"{status} {out!r} {err!r}"]
        for o in offsets:
            name = f"out/big.bin@{o:#x}.bin"
            if not os.path.exists(os.path.join(directory, name)) or read(directory, name) != good:
                problems.append(f"{name}: not the container")
        # Yarnel's offset is a long: 32 bits on Windows.
        for o in offsets if target == "posix" else []:
            if split_streams(t, target, directory, f"out/big.bin@{o:#x}.bin") != \
                    split_streams(t, target, directory, "big.bin", o):
                problems.append(f"the carve at {o:#x} splits otherwise than big.bin at {o}")
        return problems
    if not emulated:
        cases.append(Case("scan: containers past 2 GiB and 4 GiB, through the zeros",
                          lambda: in_fresh_directory({}, through_zeros)))

    def past_huge(directory, _before):
        # One stream each; the second frame's chunk, a multiple of 2048
        # bytes, gives the count. The chunks are zeros that the file skips.
        def huge(f, at, first, second):
            f.seek(at)
            f.write(header() + u32(3) + u32(12 + second) + u32(first))
            f.seek(at + 52 + first)
            f.write(u32(3) + u32(0) + u32(second))
            return 52 + first + 12 + second
        with open(os.path.join(directory, "big.bin"), "wb") as f:
            first = huge(f, 5, 2 ** 31, 2048)
            small_1 = 5 + first + 3
            f.seek(small_1)
            f.write(good)
            at = small_1 + len(good) + 1
            second = huge(f, at, 2 ** 31, 2 ** 31)
            small_2 = at + second + 1
            f.seek(small_2)
            f.write(good + b"end")
        placed = [Placed(5, 1, 2, first), complete_at(small_1, good, frames), Placed(at, 1, 2, second),
                  complete_at(small_2, good, frames)]
        assert small_1 > 2 ** 31 and small_2 > 2 ** 32 and second > 2 ** 32
        status, out, err = run(t["Yarnel-scan"], ["big.bin"], directory, target)
        wanted = expected_text("big.bin", placed)
        return [] if (status, out.decode(), err) == (0, wanted, b"") else [f"{status} {out!r} {err!r}"]
    cases.append(Case("scan: containers past 2 GiB and 4 GiB, past containers of 2 and 4 GiB",
                      lambda: in_fresh_directory({}, past_huge)))
    return cases


def language_cases(t, target):
    """A file named in Japanese with an emoji, in a directory with a
    non-ASCII name, scanned and carved."""
    good, frames = small()
    folder = "データ_ü"
    name = "ムービー🎬.bin"
    data = junk(21) + good

    def check(directory, _before):
        os.mkdir(os.path.join(directory, folder))
        os.mkdir(os.path.join(directory, folder, "出力"))
        with open(os.path.join(directory, folder, name), "wb") as f:
            f.write(data)
        path = f"{folder}/{name}"
        carve = f"{folder}/出力"
        problems = []
        status, out, err = run(t["Yarnel-scan"], ["--carve", carve, path], directory, target)
        wanted = expected_text(path, [complete_at(21, good, frames)], carve=carve)
        if (status, out, err) != (0, wanted.encode("utf-8"), b""):
            problems.append(f"text: {status} {out!r} {err!r}")
        carved = os.path.join(directory, folder, "出力", f"{name}@0x15.bin")
        if not os.path.exists(carved) or read(directory, carved) != good:
            problems.append(f"carved: {os.listdir(os.path.join(directory, folder, '出力'))}")
        status, out, err = run(t["Yarnel-scan"], ["--json", path], directory, target)
        try:
            facts = json.loads(out.decode("utf-8"))
        except ValueError as e:
            return problems + [f"not JSON in UTF-8: {e}: {out!r}"]
        if status != 0 or facts["file"] != path or facts["offset"] != 21:
            problems.append(f"json: {status} {facts!r}")
        return problems
    return [Case("scan and carve a file named in Japanese with an emoji, in a non-ASCII directory",
                 lambda: in_fresh_directory({}, check))]


def main():
    args, command = parse_args(__doc__)
    if args.target == "windows":
        # Wine takes the command line and the names through the locale.
        os.environ["LC_ALL"] = "C.UTF-8"
    t = harness.tools(command, ("Yarnel", "Yarnel-info", "Yarnel-scan", "Yarnel-scan-blocks"))
    emulated = args.target == "posix" and args.prefix.strip() != ""
    cases = (placement_cases(t, args.target) + nested_cases(t, args.target) + boundary_cases(t, args.target)
             + status_cases(t, args.target) + carve_cases(t, args.target) + staging_cases(t, args.target)
             + agreement_cases(t, args.target)
             + shared_chain_cases(t, args.target, emulated)
             + sparse_cases(t, args.target, emulated) + language_cases(t, args.target))
    cases = [c for c in cases if args.k in c.name]
    return run_all(cases, lambda c: c.run(), args.jobs)


if __name__ == "__main__":
    sys.exit(main())

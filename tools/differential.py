#!/usr/bin/env python3
"""Runs two Yarnel builds on the same inputs and compares what they do: exit
status, standard output, standard error, and every file left in the
directory, byte for byte. For a round of work that must change nothing
observable, such as a faster build against the one before it; not a test.

    differential.py OLD NEW [--old-src DIR --new-src DIR] [--prefix 'EMULATOR ARGS']
                    [--groups seeds,sweep,builder,places,faults] [--jobs N] [--show N]

The inputs are made by the project's own code, in groups:
- seeds: the fuzzer's seeds (fuzz/seeds.py), whole, cut at many lengths, and
  with single bytes changed;
- sweep: the damage sweep's truncations and byte changes (tests/e2e);
- builder: containers from tools/container.py with 1 to 509 streams, chunks
  of 0 bytes to several 2048-byte pieces, some at an offset inside other
  bytes, some past the 256 KiB of Yarnel's input buffer; each whole, cut
  short (inside frame heads and size tables above all) and damaged;
- places: what the run meets around it: a stream file on /dev/full, a
  file-size limit, a directory or a link in a stream file's way, a missing
  input, the command lines that are refused, offsets in every spelling;
- faults: inputs on a FUSE file system that fails every read from a given
  byte on with EIO, at every field of a frame head and inside chunks, or
  the reads of a stretch only, where the input buffer refills and inside
  frames of small chunks.
  Needs /dev/fuse and fusepy (Debian's python3-fusepy, for /usr/bin/python3);
  skipped, and said so, without them.

With --old-src and --new-src, the source folders of the two builds, a report's
location is compared through the two versions of its source file: OLD's line
number is translated to NEW's where that line is unchanged between the
versions (difflib), so that an edit that only moves a report's line does not
count, while a report from any other line does. Without them every byte
counts.

Exit status 0 when every case agrees, 1 otherwise; the first --show
differences are printed in full.
"""
import argparse
import concurrent.futures
import difflib
import hashlib
import os
import random
import re
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "fuzz"))
from container import container, frame, header, plan as chunk_plan, u32, valid_frames  # noqa: E402

INPUT_BUFFER = 256 << 10


class Case:
    def __init__(self, group, name, files, args=("in.bin",), setup=None, limit=None, links=None):
        self.group, self.name = group, name
        self.files = files            # path -> bytes, written before the run
        self.args = list(args)
        self.setup = setup            # callable(directory) for anything else
        self.limit = limit            # a file-size limit, in bytes
        self.links = links or {}      # path -> target of a symbolic link


def damaged(data, at, value):
    return data[:at] + bytes([value]) + data[at + 1:]


def changes(data, at):
    """The byte at `at` changed to 0x00, 0xFF, and with its lowest and
    highest bit flipped."""
    old = data[at]
    return [damaged(data, at, new) for new in sorted({0x00, 0xFF, old ^ 0x01, old ^ 0x80} - {old})]


def frame_heads(data, start=0):
    """(offset, length) of each frame head (type, next size, size table) of
    a container whose stream count the first frame gives, as far as the
    bytes hold together."""
    heads = []
    at = start + 40
    if len(data) < at + 8:
        return heads
    low = int.from_bytes(data[at + 4:at + 8], "big") & 0x7FF
    if low <= 8 or (low - 8) % 4:
        return heads
    count = (low - 8) // 4
    while at + 8 + 4 * count <= len(data):
        sizes = [int.from_bytes(data[at + 8 + 4 * i:at + 12 + 4 * i], "big") for i in range(count)]
        heads.append((at, 8 + 4 * count))
        next_size = int.from_bytes(data[at + 4:at + 8], "big")
        at += 8 + 4 * count + sum(sizes)
        if next_size == 0 or len(heads) > 4000:
            break
    return heads


def cut_points(data, rng, start=0, sample=40):
    """Lengths to cut a container at: every byte of the header and of the
    first frame heads, the ends of every head, and a sample of the rest."""
    points = set(range(start, min(len(data), start + 40)))
    heads = frame_heads(data, start)
    for k, (at, length) in enumerate(heads):
        if k < 3 or length > 64:
            points.update(range(at, at + length + 1, 1 if length <= 64 else 7))
        points.update({at, at + 4, at + 8, at + length - 1, at + length, at + length + 1})
    points.update(rng.randrange(len(data)) for _ in range(sample))
    return sorted(p for p in points if 0 <= p < len(data))


def seed_cases():
    import seeds
    folder = tempfile.mkdtemp(prefix="yarnel-diff-seeds-")
    try:
        seeds.main(folder)
        loaded = {}
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                loaded[name] = f.read()
    finally:
        shutil.rmtree(folder)
    rng = random.Random(25)
    cases = []
    for name, data in loaded.items():
        cases.append(Case("seeds", f"{name} whole", {"in.bin": data}))
        for n in cut_points(data, rng):
            cases.append(Case("seeds", f"{name} cut to {n}", {"in.bin": data[:n]}))
        positions = set(range(min(len(data), 80)))
        for at, length in frame_heads(data):
            positions.update(range(at, at + length))
        for at in sorted(positions):
            for k, changed in enumerate(changes(data, at)):
                cases.append(Case("seeds", f"{name} byte {at:#x} change {k}", {"in.bin": changed}))
    return cases


def sweep_cases():
    import damage_sweep
    return [Case("sweep", d.name, {"in.bin": d.data}) for d in damage_sweep.damages()]


def random_sizes(rng, count, frames, big):
    """Per-frame chunk sizes; the second frame padded so that the stream
    count can be deduced, unless `wrong` asks otherwise."""
    pick = [lambda: 0, lambda: rng.randint(1, 64), lambda: rng.randint(2040, 2056),
            lambda: rng.randint(65, 2039), lambda: rng.randint(2057, 10000 if big else 5000)]
    weights = [2, 6, 2, 3, 1]
    plan = []
    for k in range(frames):
        sizes = [rng.choices(pick, weights)[0]() for _ in range(count)]
        if k == 1:
            missing = -sum(sizes) % 2048
            sizes[rng.randrange(count)] += missing
        plan.append(sizes)
    return plan


def builder_cases():
    rng = random.Random(2512)
    cases = []
    counts = [1, 2, 3, 4, 7, 16, 40, 128, 509]
    for k in range(160):
        count = counts[k % len(counts)] if k % 3 else rng.randint(1, 509)
        frames = rng.randint(2, 9 if count < 100 else 4)
        frames_list = valid_frames(random_sizes(rng, count, frames, big=count < 20), seed=k)
        if k % 11 == 5:
            # A deduction that counts wrong: the second frame not padded.
            frames_list[1]["chunks"][0] += b"\x5a"
        data = container(frames_list)
        # Some at an offset, with other bytes around, the offset spelt in
        # each base.
        start = 0
        args = ["in.bin"]
        if k % 4 == 1:
            start = rng.choice([1, 3, 512, 4093, 262141])
            data = rng.randbytes(start) + data + b"after"
            args.append(rng.choice([str(start), hex(start), "0" + oct(start)[2:]]))
        name = f"built {k} ({count} streams, {frames} frames{', at ' + str(start) if start else ''})"
        cases.append(Case("builder", name + " whole", {"in.bin": data}, args))
        for n in rng.sample(cut_points(data, rng, start, sample=4), min(8, len(data) - start)):
            cases.append(Case("builder", f"{name} cut to {n}", {"in.bin": data[:n]}, args))
        heads = frame_heads(data, start)
        # A later frame of another type, cut inside its head: the type is
        # checked once the type and next size are there, before the table.
        if len(heads) > 1:
            at, length = heads[rng.randrange(1, len(heads))]
            other = damaged(data, at + 3, data[at + 3] ^ 0x04)
            for n in sorted({at + 2, at + 4, at + 7, at + 8, at + 9, at + length - 1}):
                cases.append(Case("builder", f"{name} frame at {at:#x} of another type, cut to {n}",
                                  {"in.bin": other[:n]}, args))
        for _ in range(8):
            if heads and rng.random() < 0.8:
                at, length = rng.choice(heads)
                spot = at + rng.randrange(length)
            else:
                spot = rng.randrange(start, len(data))
            changed = rng.choice(changes(data, spot))
            cases.append(Case("builder", f"{name} byte {spot:#x} changed", {"in.bin": changed}, args))
    # Past the input buffer: frame heads that straddle a refill of Yarnel's
    # 256 KiB buffer, cut there and around it.
    for count, chunk, seed in [(509, 2048, 1), (16, 40, 2), (3, 70000, 3), (200, 1000, 4)]:
        total = 0
        plan = []
        while total < 3 * INPUT_BUFFER:
            sizes = [chunk + (seed * 7 + len(plan) * 13 + i) % 5 for i in range(count)]
            if len(plan) == 1:
                sizes[0] += -sum(sizes) % 2048
            plan.append(sizes)
            total += sum(sizes) + 8 + 4 * count
        data = container(valid_frames(plan, seed=seed))
        name = f"large ({count} streams of {chunk}-byte chunks)"
        cases.append(Case("builder", name + " whole", {"in.bin": data}))
        heads = frame_heads(data)
        cuts = set()
        for boundary in range(INPUT_BUFFER, len(data), INPUT_BUFFER):
            near = [h for h in heads if h[0] <= boundary + 4096 and h[0] + h[1] >= boundary - 4096]
            for at, length in near[:3]:
                cuts.update({at + 1, at + 5, at + length // 2, at + length - 1, boundary - 1, boundary, boundary + 1})
        for n in sorted(c for c in cuts if c < len(data)):
            cases.append(Case("builder", f"{name} cut to {n}", {"in.bin": data[:n]}))
        for at, length in heads[len(heads) // 2:len(heads) // 2 + 2]:
            cases.append(Case("builder", f"{name} size table byte {at + 9:#x} changed",
                              {"in.bin": damaged(data, at + 9, data[at + 9] ^ 0x10)}))
    return cases


def places_cases():
    good = container(valid_frames([[700, 5000, 300], [1000, 548, 500], [4000, 0, 123]], seed=11))
    big = container(valid_frames([[10, 300000, 10], [1024, 1024, 0]], seed=8))
    cases = []
    for index in range(3):
        name = f"in.bin_{index:03d}"
        for label, data in [("small", good), ("large", big)]:
            cases.append(Case("places", f"stream {index} on /dev/full ({label})", {"in.bin": data},
                              links={name: "/dev/full"}))
            cases.append(Case("places", f"stream {index} is a directory ({label})", {"in.bin": data},
                              setup=lambda d, n=name: os.mkdir(os.path.join(d, n))))
        cases.append(Case("places", f"stream {index} links to the input", {"in.bin": good}, links={name: "in.bin"}))
        cases.append(Case("places", f"stream {index} hard link to the input", {"in.bin": good},
                          setup=lambda d, n=name: os.link(os.path.join(d, "in.bin"), os.path.join(d, n))))
    cases.append(Case("places", "two streams to /dev/null", {"in.bin": good},
                      links={"in.bin_000": "/dev/null", "in.bin_001": "/dev/null"}))
    cases.append(Case("places", "stream 1 links to stream 0", {"in.bin": good}, links={"in.bin_001": "in.bin_000"}))
    for limit in [1, 4096, 5000, 300001]:
        for label, data in [("small", good), ("large", big)]:
            cases.append(Case("places", f"file-size limit {limit} ({label})", {"in.bin": data}, limit=limit))
    for args in [[], ["in.bin", "0", "x"], ["missing.bin"], ["missing.bin", "zz"]]:
        cases.append(Case("places", f"command line {args}", {"in.bin": good}, args))
    embedded = bytes(range(256)) * 2 + good + b"trailing"
    for text in ["512", "0x200", "0X200", "01000", " 512", "+512", "512x", "0x", "09", "5 12", "1.0", "512 ",
                 "-1", "0", "511", "513", "99999999999999999999", "-99999999999999999999zz", "2147483647",
                 "2147483648", str(len(embedded)), "0x100000", ""]:
        cases.append(Case("places", f"offset {text!r}", {"in.bin": embedded}, ["in.bin", text]))
    cases.append(Case("places", "earlier outputs are truncated", {"in.bin": good, "in.bin_000": b"old" * 4000}))
    cases.append(Case("places", "input in another directory", {"sub/in.bin": good}, ["sub/in.bin"]))
    return cases


FUSE_SERVER = r'''
import errno, os, stat, sys
import fusepy

class Failing(fusepy.Operations):
    """The files of a folder, read-only; a file named NAME.eioN fails every
    read from byte N on with EIO, and a read that starts before N stops
    there; one named NAME.eioN-M fails the reads that start in [N, M) only:
    a bad stretch with readable bytes after it; one named NAME.eioN+M fails
    every read that touches [N, M), as a disk fails a request that takes in
    a bad sector."""
    def __init__(self, root):
        self.root = root
    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))
    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path))
        return {k: getattr(st, k) for k in ("st_mode", "st_size", "st_nlink", "st_uid", "st_gid",
                                            "st_atime", "st_mtime", "st_ctime")}
    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))
    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise fusepy.FuseOSError(errno.EROFS)
        return 0
    def read(self, path, size, offset, fh):
        stretch = path.rsplit(".eio", 1)[1]
        touching = "+" in stretch
        bad = stretch.replace("+", "-").split("-")
        fail = int(bad[0])
        end = int(bad[1]) if len(bad) > 1 else None
        if offset >= fail and (end is None or offset < end):
            raise fusepy.FuseOSError(errno.EIO)
        if touching and offset < end and offset + size > fail:
            raise fusepy.FuseOSError(errno.EIO)
        with open(self._path(path), "rb") as f:
            f.seek(offset)
            return f.read(size if offset >= fail else min(size, fail - offset))

fusepy.FUSE(Failing(sys.argv[1]), sys.argv[2], foreground=True, ro=True, nothreads=True, direct_io=True)
'''


class FaultFS:
    """A FUSE file system over a folder whose reads fail past a point."""

    def __init__(self):
        self.python = "/usr/bin/python3"
        self.work = tempfile.mkdtemp(prefix="yarnel-diff-fuse-")
        self.backing = os.path.join(self.work, "backing")
        self.mount = os.path.join(self.work, "mount")
        os.mkdir(self.backing)
        os.mkdir(self.mount)
        self.process = None

    def why_not(self):
        if not os.path.exists("/dev/fuse"):
            return "no /dev/fuse"
        if not shutil.which("fusermount") and not shutil.which("fusermount3"):
            return "no fusermount"
        probe = subprocess.run([self.python, "-c", "import fusepy"], capture_output=True)
        if probe.returncode != 0:
            return "no fusepy for /usr/bin/python3 (Debian's python3-fusepy)"
        return None

    def add(self, name, data, fail_at, fail_to=None, touching=False):
        path = f"{name}.eio{fail_at}" + ("" if fail_to is None else f"{'+' if touching else '-'}{fail_to}")
        with open(os.path.join(self.backing, path), "wb") as f:
            f.write(data)
        return os.path.join(self.mount, path)

    def start(self):
        script = os.path.join(self.work, "server.py")
        with open(script, "w") as f:
            f.write(FUSE_SERVER)
        self.process = subprocess.Popen([self.python, script, self.backing, self.mount],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(100):
            if os.path.ismount(self.mount):
                return None
            if self.process.poll() is not None:
                return f"the FUSE server ended: {self.process.stderr.read().decode(errors='replace')[-300:]}"
            time.sleep(0.05)
        return "the FUSE file system did not come up"

    def stop(self):
        if self.process is not None:
            if os.path.ismount(self.mount):
                unmount = shutil.which("fusermount3") or shutil.which("fusermount")
                subprocess.run([unmount, "-u", self.mount], capture_output=True)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def fault_cases(fs):
    cases = []
    inputs = [
        ("three", container(valid_frames([[7, 30, 3], [1000, 548, 500], [40, 0, 12], [5000, 1, 2]], seed=1))),
        ("many", container(valid_frames([[0] * 40, [51] * 39 + [59], [1] * 40, [3] * 40], seed=4))),
        ("one", container(valid_frames([[5], [2048], [3], [2049]], seed=2))),
    ]
    for name, data in inputs:
        points = set()
        for at, length in frame_heads(data):
            points.update(range(at, at + length + 1))
        points.update(range(0, 41, 4))
        points.update(range(40, len(data), 97))
        for fail_at in sorted(p for p in points if p < len(data)):
            target = fs.add(name, data, fail_at)
            cases.append(Case("faults", f"{name}: reads fail from byte {fail_at}", {}, links={"in.bin": target}))
    # A fault past the first refill of the input buffer, in a frame head.
    plan = [[2000 + i for i in range(16)] for _ in range(40)]
    plan[1][0] += -sum(plan[1]) % 2048
    large = container(valid_frames(plan, seed=5))
    for at, length in [h for h in frame_heads(large) if h[0] > INPUT_BUFFER][:2]:
        for fail_at in (at, at + 6, at + 8 + 4 * 7 + 1, at + length):
            target = fs.add("large", large, fail_at)
            cases.append(Case("faults", f"large: reads fail from byte {fail_at}", {}, links={"in.bin": target}))
    # Bad stretches with readable bytes after them, where the input buffer
    # refills and inside frames of small chunks: a read that came up short
    # and one made again must meet them alike. The C library's reads after
    # a seek may start at a multiple of the buffer's size or at the first
    # frame: both kinds of edge.
    bulk = [(f"small{seed}", container(valid_frames(chunk_plan(16, 1_800_000, 8, 64, seed=seed), seed=seed)))
            for seed in (6, 7, 9)]
    bulk.append(("wide", container(valid_frames(chunk_plan(8, 3_000_000, 3000, 3900, seed=8), seed=8))))
    for name, data in bulk:
        points = set()
        for k in range(1, len(data) // INPUT_BUFFER + 1):
            for edge in (k * INPUT_BUFFER, 40 + k * INPUT_BUFFER):
                points.update(edge + d for d in (-8, -4, -1, 0, 1, 4, 8, 40, 511))
        heads = [h for h in frame_heads(data)]
        for at, length in heads[len(heads) // 3::max(1, len(heads) // 12)][:12]:
            points.update((at, at + 4, at + 8, at + length, at + length + 100))
        for fail_at in sorted(p for p in points if 40 < p < len(data)):
            for width, touching in ((1, False), (512, False), (4096, False), (512, True), (4096, True)):
                target = fs.add(name, data, fail_at, fail_at + width, touching)
                how = "that touch" if touching else "from"
                cases.append(Case("faults", f"{name}: reads fail {how} bytes {fail_at} to {fail_at + width}", {},
                                  links={"in.bin": target}))
    return cases


class Translator:
    """Report line numbers of the old build in the new build's numbering,
    through the unchanged lines of each source file."""

    REPORT = re.compile(rb"([A-Za-z0-9_.+-]+\.cpp):(\d+):")

    def __init__(self, old_src, new_src):
        self.old_src, self.new_src = old_src, new_src
        self.maps = {}
        self.used = set()

    def line_map(self, name):
        if name not in self.maps:
            mapping = {}
            old_path, new_path = os.path.join(self.old_src, name), os.path.join(self.new_src, name)
            if os.path.isfile(old_path) and os.path.isfile(new_path):
                with open(old_path) as f:
                    old = f.read().splitlines()
                with open(new_path) as f:
                    new = f.read().splitlines()
                matcher = difflib.SequenceMatcher(None, old, new, autojunk=False)
                for block in matcher.get_matching_blocks():
                    for k in range(block.size):
                        mapping[block.a + k + 1] = block.b + k + 1
            self.maps[name] = mapping
        return self.maps[name]

    def __call__(self, text):
        def swap(match):
            name = match.group(1).decode()
            line = int(match.group(2))
            new = self.line_map(name).get(line)
            if new is None:
                return match.group(0)
            self.used.add((name, line, new))
            return f"{name}:{new}:".encode()
        return self.REPORT.sub(swap, text)


def snapshot(directory):
    """Every file and link under directory: path -> what it is."""
    found = {}
    for root, dirs, files in os.walk(directory):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))] + \
                [d for d in dirs if not os.path.islink(os.path.join(root, d))]:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, directory)
            if os.path.islink(path):
                found[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[rel] = ("directory",)
            else:
                digest = hashlib.sha256()
                with open(path, "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        digest.update(block)
                found[rel] = ("file", os.path.getsize(path), digest.hexdigest())
    return found


def run(command, case):
    with tempfile.TemporaryDirectory(prefix="yarnel-diff-") as directory:
        for path, data in case.files.items():
            os.makedirs(os.path.dirname(os.path.join(directory, path)), exist_ok=True)
            with open(os.path.join(directory, path), "wb") as f:
                f.write(data)
        for path, target in case.links.items():
            os.symlink(target, os.path.join(directory, path))
        if case.setup:
            case.setup(directory)

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (case.limit, case.limit))
        try:
            result = subprocess.run(command + case.args, cwd=directory, capture_output=True, timeout=300,
                                    preexec_fn=limit if case.limit else None)
        except subprocess.TimeoutExpired:
            return ("timed out",)
        return result.returncode, result.stdout, result.stderr, snapshot(directory)


def compare(old_command, new_command, translate, case):
    old, new = run(old_command, case), run(new_command, case)
    if old == ("timed out",) or new == ("timed out",):
        return [f"timed out: old {old == ('timed out',)}, new {new == ('timed out',)}"]
    problems = []
    labels = ["exit status", "stdout", "stderr", "files"]
    old = (old[0], old[1], translate(old[2]) if translate else old[2], old[3])
    for label, a, b in zip(labels, old, new):
        if a != b:
            problems.append(f"{label}: old {a!r:.600} / new {b!r:.600}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old", help="the Yarnel build to compare against")
    parser.add_argument("new", help="the Yarnel build under test")
    parser.add_argument("--old-src", help="OLD's source folder (its src/), for report line numbers")
    parser.add_argument("--new-src", help="NEW's source folder (its src/)")
    parser.add_argument("--prefix", default="", help="command in front of both binaries, such as an emulator")
    parser.add_argument("--groups", default="seeds,sweep,builder,places,faults")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 2))
    parser.add_argument("--show", type=int, default=10, help="differences to print in full")
    args = parser.parse_args()
    if bool(args.old_src) != bool(args.new_src):
        parser.error("--old-src and --new-src go together")
    prefix = shlex.split(args.prefix)
    old_command = prefix + [os.path.abspath(args.old)]
    new_command = prefix + [os.path.abspath(args.new)]
    translate = Translator(args.old_src, args.new_src) if args.old_src else None

    groups = args.groups.split(",")
    makers = {"seeds": seed_cases, "sweep": sweep_cases, "builder": builder_cases, "places": places_cases}
    cases = [c for g in groups if g in makers for c in makers[g]()]
    fs = None
    skipped = []
    if "faults" in groups:
        fs = FaultFS()
        why = fs.why_not()
        if why is None:
            fault = fault_cases(fs)
            why = fs.start()
            if why is None:
                cases += fault
        if why is not None:
            skipped.append(f"faults: skipped, {why}")
    try:
        counts = {}
        failed = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for case, problems in zip(cases, pool.map(lambda c: compare(old_command, new_command, translate, c),
                                                      cases)):
                total, bad = counts.get(case.group, (0, 0))
                counts[case.group] = (total + 1, bad + (1 if problems else 0))
                if problems:
                    failed.append((case, problems))
    finally:
        if fs is not None:
            fs.stop()
    for case, problems in failed[:args.show]:
        print(f"DIFFERS {case.group}: {case.name}")
        for p in problems:
            print(f"     {p}")
    for group, (total, bad) in counts.items():
        print(f"{group}: {total} cases, {total - bad} alike, {bad} differ")
    for line in skipped:
        print(line)
    if translate:
        moved = sorted({(n, a, b) for n, a, b in translate.used if a != b})
        print("report lines translated: " + (", ".join(f"{n}:{a}->{b}" for n, a, b in moved) or "none moved"))
    total = sum(t for t, _ in counts.values())
    print(f"{total - len(failed)} alike, {len(failed)} differ, of {total} cases")
    return 1 if failed or not cases else 0


if __name__ == "__main__":
    sys.exit(main())

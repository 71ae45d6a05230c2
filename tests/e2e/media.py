#!/usr/bin/env python3
"""End-to-end tests of Yarnel-salvage and Yarnel-scan on failing media, on the
real binaries (found beside Yarnel):

- unreadable sectors, through faultfs (a FUSE mirror whose reads fail with
  EIO where they touch given ranges): in the middle of a container, two
  short runs, one in a size table, one in the header; a scan with a
  container beside an unreadable sector and one that a sector touches; a
  read that fails otherwise, in the search and in a walk;
- full disks, a small tmpfs, at several fill levels; carves that fill one
  during a scan of two files;
- a salvage from a read-only loop device with --prefix;
- signals on a slow disk: inside a large frame's chunks, and an ignored
  SIGHUP; the stream-count search on crafted bytes, timed and interrupted.

What the machine cannot set up (no root, no /dev/fuse, no loop devices) is
skipped, and said to be. Under Wine only the full-disk cases run: their
stream files go to a tmpfs through --prefix.

    media.py --binary PATH/Yarnel [--prefix 'EMULATOR ARGS'] [--target windows]
"""
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import harness
from harness import Case, Skip, faulty_mount, loop_device, parse_args, run_all, small_tmpfs
from container import container, frame_size, header, u32, valid_frames  # noqa: E402

SECTOR = 512
EIO_TEXT = "fread: Input/output error"


def frames_of(count, streams, seed, low=300, high=1500):
    """count frames of streams streams with random chunk sizes; the second
    frame's chunks add up to 2048, so that the first next_size gives the
    count."""
    rng = random.Random(seed)
    sizes = [[rng.randint(low, high) for _ in range(streams)] for _ in range(count)]
    sizes[1] = [2048 // streams] * (streams - 1) + [2048 - 2048 // streams * (streams - 1)]
    return valid_frames(sizes, seed=seed)


def starts(frames):
    """Where each frame begins, and where the last ends."""
    at = [40]
    for f in frames:
        at.append(at[-1] + frame_size(f))
    return at


def true_streams(frames, indices):
    return [b"".join(frames[k]["chunks"][i] for k in indices) for i in range(len(frames[0]["chunks"]))]


def touched(frames, bad):
    """The frames whose bytes meet one of the bad ranges."""
    at = starts(frames)
    return sorted({k for k in range(len(frames)) for a, b in bad if at[k] < b and a < at[k + 1]})


def failures_per_sector(reads, bad):
    """Of reads (as FaultyMount.reads gives them), the failed ones that
    touched each sector of the bad ranges: {sector: count}."""
    sectors = {s for a, b in bad for s in range(a // SECTOR, (b + SECTOR - 1) // SECTOR)}
    counts = {}
    for _, offset, size, failed in reads:
        if failed:
            for s in range(offset // SECTOR, (offset + size + SECTOR - 1) // SECTOR):
                if s in sectors:
                    counts[s] = counts.get(s, 0) + 1
    return counts


def salvage_on_bad_sectors(t, label, frames, bad, args=(), header_fault=None):
    """The salvage of a container with bad ranges: every frame no bad byte
    touches is in the stream files, byte for byte; each run of lost frames is
    one gap that says unreadable with its ranges; status 3; a bad sector
    takes at most two reads in each run (the read over it, then one alone)."""
    data = container(frames)
    at = starts(frames)
    lost = touched(frames, bad)
    kept = [k for k in range(len(frames)) if k not in lost]
    # Runs of lost frames, each a gap to the next frame kept.
    runs = []
    for k in lost:
        if runs and runs[-1][-1] == k - 1:
            runs[-1].append(k)
        else:
            runs.append([k])

    def check():
        problems = []
        with tempfile.TemporaryDirectory(prefix="yarnel-media-") as work:
            os.mkdir(os.path.join(work, "src"))
            with open(os.path.join(work, "src", "c.bin"), "wb") as f:
                f.write(data)
            with faulty_mount(os.path.join(work, "src"), {"c.bin": bad}) as mount:
                for mode in ("text", "json"):
                    out_dir = os.path.join(work, mode)
                    os.mkdir(out_dir)
                    prefix = os.path.join(out_dir, "s")
                    command = t["Yarnel-salvage"] + (["--json"] if mode == "json" else []) + list(args) + [
                        "--prefix", prefix, os.path.join(mount, "c.bin")]
                    before = len(mount.reads("c.bin"))
                    result = subprocess.run(command, capture_output=True, timeout=120)
                    reads = mount.reads("c.bin")[before:]
                    for a, b in bad:
                        for sector in range(a, b, SECTOR):
                            tries = sum(1 for _, o, n, _ in reads if o < sector + SECTOR and sector < o + n)
                            if tries > 2:
                                problems.append(f"{mode}: the sector at {sector} was read {tries} times")
                    if result.returncode != 3 or result.stderr:
                        problems.append(f"{mode}: status {result.returncode}, stderr {result.stderr[-300:]!r}")
                    for i, stream in enumerate(true_streams(frames, kept)):
                        with open(f"{prefix}_{i:03d}", "rb") as f:
                            if f.read() != stream:
                                problems.append(f"{mode}: stream {i} is not that of the frames no bad byte touches")
                    out = result.stdout.decode("utf-8", "replace")
                    if mode == "text":
                        if f"frames salvaged: {len(kept)}\n" not in out:
                            problems.append(f"text: {out[-300:]!r}")
                        if header_fault and f"header fault: {header_fault}\n" not in out:
                            problems.append(f"text: no header fault line: {out[:300]!r}")
                        for run in runs:
                            a, b = at[run[0]], at[run[-1] + 1]
                            ranges = ", ".join(f"{max(x, a)} to {min(y, b)}" for x, y in bad if x < b and a < y)
                            line = f"{b - a} bytes from {a} to {b}: unreadable bytes {ranges}\n"
                            if line not in out:
                                problems.append(f"text: no gap {line!r} in {out[-400:]!r}")
                        continue
                    facts = json.loads(out)
                    gaps = [(g["from"], g["to"], g["fault"], [(u["from"], u["to"]) for u in g["unreadable"]])
                            for g in facts["gaps"]]
                    want = [(at[run[0]], at[run[-1] + 1], "unreadable",
                             [(max(x, at[run[0]]), min(y, at[run[-1] + 1])) for x, y in bad
                              if x < at[run[-1] + 1] and at[run[0]] < y]) for run in runs]
                    if gaps != want:
                        problems.append(f"json: gaps {gaps}, expected {want}")
                    if facts["frames_salvaged"] != len(kept):
                        problems.append(f"json: frames_salvaged {facts['frames_salvaged']}")
        return problems
    return Case(f"media: salvage, {label}", check)


def bad_sector_cases(t):
    frames = frames_of(400, 3, seed=1)
    at = starts(frames)
    middle = (at[200] // SECTOR + 1) * SECTOR
    cases = [salvage_on_bad_sectors(t, "4 KiB unreadable in the middle", frames, [(middle, middle + 4096)])]
    # Two single sectors with sound frames between them.
    one, two = (at[100] // SECTOR + 1) * SECTOR, (at[300] // SECTOR + 1) * SECTOR
    cases.append(salvage_on_bad_sectors(t, "two unreadable sectors", frames, [(one, one + SECTOR),
                                                                              (two, two + SECTOR)]))
    # A size table of 200 streams spans sectors; one of them is bad.
    wide = frames_of(30, 200, seed=2, low=0, high=40)
    wide_at = starts(wide)
    table = ((wide_at[12] + 8 + 400) // SECTOR) * SECTOR
    cases.append(salvage_on_bad_sectors(t, "a sector of a size table", wide, [(table, table + SECTOR)]))
    # The header and the first frame's fields: the count must come from
    # elsewhere.
    cases.append(salvage_on_bad_sectors(t, "the header", frames, [(0, SECTOR)], args=["--streams", "3"],
                                        header_fault="unreadable bytes 0 to 512"))
    # Ten sandwiched frames: each is wholly readable, the frame before it is
    # lost to a sector in its chunks (its fields, which announce the
    # sandwiched frame's size, read), and the frame after it to a sector
    # over its fields. Each sandwiched frame ends at a sector boundary.
    rng = random.Random(10)
    sizes = [[rng.randint(1000, 1500) for _ in range(3)] for _ in range(44)]
    sizes[1] = [682, 683, 683]
    middles = range(4, 44, 4)
    for i in middles:
        end = 40 + sum(20 + sum(z) for z in sizes[:i]) + 20 + sum(sizes[i][:2])
        sizes[i][2] = 1000 + (-(end + 1000)) % SECTOR
    sandwich = valid_frames(sizes, seed=10)
    sandwich_at = starts(sandwich)
    bad = []
    for i in middles:
        inside = (sandwich_at[i - 1] + 20 + SECTOR - 1) // SECTOR * SECTOR
        bad += [(inside, inside + SECTOR), (sandwich_at[i + 1], sandwich_at[i + 1] + SECTOR)]
    assert all(sandwich_at[i + 1] % SECTOR == 0 for i in middles)
    cases.append(salvage_on_bad_sectors(t, "frames between two unreadable sectors", sandwich, bad))
    # 300 scattered sectors, each inside a frame of its own with sound frames
    # between, some at a frame's first or last bytes.
    many = frames_of(3000, 3, seed=4)
    many_at = starts(many)
    rng = random.Random(11)
    scattered = []
    for k in sorted(rng.sample(range(1, 1000), 300)):
        frame = 3 * k
        first, last = many_at[frame] // SECTOR + 1, (many_at[frame + 1] - 1) // SECTOR - 1
        sector = rng.randint(first, max(first, last)) * SECTOR
        scattered.append((sector, sector + SECTOR))
    cases.append(salvage_on_bad_sectors(t, "300 scattered unreadable sectors", many, scattered))
    # A sector in the last frame's last chunk: its first chunks are written
    # before the read fails, and the files go back to the frame before.
    tail = frames_of(40, 3, seed=6)
    tail_at = starts(tail)
    third = tail_at[39] + frame_size(tail[39]) - len(tail[39]["chunks"][2])
    sector = (third + SECTOR - 1) // SECTOR * SECTOR
    assert sector + SECTOR <= tail_at[40]
    cases.append(salvage_on_bad_sectors(t, "a sector in the last frame's last chunk", tail, [(sector, sector + SECTOR)]))
    cases.append(Case("media: salvage, a read error that is not an unreadable sector, inside a frame's chunks",
                      lambda: other_error_in_chunks(t)))
    return cases


def other_error_in_chunks(t):
    """ENXIO past the input buffer inside the second frame's second chunk:
    the run ends, and no byte of that frame stays in any file."""
    frames = valid_frames([[1000, 1000, 1000], [600064, 600064, 600064], [1000, 1000, 1000]], seed=7)
    bad = starts(frames)[1] + 8 + 12 + 600064 + 300000
    with tempfile.TemporaryDirectory(prefix="yarnel-media-") as work:
        os.mkdir(os.path.join(work, "src"))
        with open(os.path.join(work, "src", "c.bin"), "wb") as f:
            f.write(container(frames))
        with faulty_mount(os.path.join(work, "src"), {"c.bin": [(bad, bad + SECTOR, {"errno": 6})]}) as m:
            result = subprocess.run(t["Yarnel-salvage"] + ["--prefix", os.path.join(work, "s"),
                                                           os.path.join(m, "c.bin")], capture_output=True, timeout=60)
        files = [open(os.path.join(work, f"s_{i:03d}"), "rb").read() for i in range(3)]
    problems = []
    if result.returncode != 1 or not re.fullmatch(rb"Yarnel-salvage\.cpp:\d+:[a-z_]+:fread: No such device or address\n",
                                                   result.stderr):
        problems.append(f"status {result.returncode}, stderr {result.stderr!r}")
    if files != true_streams(frames, [0]) or b"frames salvaged: 1\n" not in result.stdout:
        problems.append(f"files of {[len(f) for f in files]} bytes, {result.stdout[-80:]!r}")
    return problems


def dead_zone_cases(t):
    """A cut container before a dead tail of 64 MiB; a dead zone with good
    bytes on both sides, scraped or not; sectors that read on a retry."""
    frames = frames_of(200, 3, seed=5)
    whole = container(frames)
    cut = len(whole) // 2 // SECTOR * SECTOR
    data = whole[:cut] + random.Random(5).randbytes(64 << 20)
    sectors = (len(data) - cut) // SECTOR
    kept = [k for k in range(len(frames)) if starts(frames)[k + 1] <= cut]

    def dead_tail():
        problems = []
        with tempfile.TemporaryDirectory(prefix="yarnel-media-") as work:
            os.mkdir(os.path.join(work, "src"))
            with open(os.path.join(work, "src", "c.bin"), "wb") as f:
                f.write(data)
            with faulty_mount(os.path.join(work, "src"), {"c.bin": [(cut, len(data))]}) as mount:
                path = os.path.join(mount, "c.bin")
                runs = {"salvage": t["Yarnel-salvage"] + ["--json", "--prefix", os.path.join(work, "s"), path],
                        "scan": t["Yarnel-scan"] + ["--json", path]}
                for name, command in runs.items():
                    before = len(mount.reads("c.bin"))
                    result = subprocess.run(command, capture_output=True, timeout=120)
                    failed = sum(1 for r in mount.reads("c.bin")[before:] if r[3])
                    # Far fewer than one per sector.
                    if failed > sectors // 100:
                        problems.append(f"{name}: {failed} failed reads over {sectors} sectors")
                    if result.returncode != (3 if name == "salvage" else 2) or result.stderr:
                        problems.append(f"{name}: status {result.returncode}, {result.stderr[-300:]!r}")
                    if name == "salvage":
                        facts = json.loads(result.stdout)
                        bad = [(u["from"], u["to"]) for g in facts["gaps"] for u in g["unreadable"]]
                        untried = [(u["from"], u["to"]) for g in facts["gaps"] for u in g["untried"]]
                        for i, stream in enumerate(true_streams(frames, kept)):
                            with open(os.path.join(work, f"s_{i:03d}"), "rb") as f:
                                if f.read() != stream:
                                    problems.append(f"salvage: stream {i} is not that of the frames before the cut")
                    else:
                        objects = [json.loads(line) for line in result.stdout.splitlines()]
                        pieces = [(o["from"], o["to"], o["status"]) for o in objects
                                  if o["status"] in ("unreadable", "untried")]
                        if any(a[1] != b[0] for a, b in zip(pieces, pieces[1:])):
                            problems.append(f"scan: pieces not one after another: {pieces}")
                        bad = [(pieces[0][0], pieces[-1][1])] if pieces else []
                        untried = [(a, b) for a, b, status in pieces if status == "untried"]
                    # The whole tail, most of it not tried.
                    if bad != [(cut, len(data))]:
                        problems.append(f"{name}: unreadable {bad}, not the tail {cut} to {len(data)}")
                    if sum(b - a for a, b in untried) < (len(data) - cut) * 9 // 10:
                        problems.append(f"{name}: not tried {untried}")
        return problems

    # A zone of 1 MiB in the middle of a container: the frames on both sides
    # are salvaged; scraped, every sector in it is tried.
    many = frames_of(3000, 3, seed=6)
    middle = len(container(many)) // 2 // SECTOR * SECTOR
    zone = (middle + 3 * SECTOR, middle + (1 << 20) + 5 * SECTOR)

    def scraped():
        problems = []
        for scrape in (False, True):
            status, lines, err = scan_run(t, {"f.bin": container(many)}, {"f.bin": [zone]},
                                          ["--scrape"] if scrape else [])
            not_tried = [line for line in lines if ": not tried " in line]
            if status != 2 or err or bool(not_tried) == scrape:
                problems.append(f"scrape {scrape}: status {status}, {lines}, {err!r}")
            spans = [re.search(r"(unreadable|not tried) (0x[0-9a-f]+) to (0x[0-9a-f]+)", line) for line in lines]
            spans = [(int(m[2], 16), int(m[3], 16)) for m in spans if m]
            if not spans or (spans[0][0], spans[-1][1]) != zone or any(a[1] != b[0] for a, b in zip(spans, spans[1:])):
                problems.append(f"scrape {scrape}: ranges {spans}, not {zone}")
        return problems

    # A sector that fails its first two reads, then reads.
    small = frames_of(20, 2, seed=8)
    good = container(small)
    flaky = (len(good) // 2 // SECTOR * SECTOR, len(good) // 2 // SECTOR * SECTOR + SECTOR, {"fails": 2})

    def retried():
        problems = []
        for args, status in (([], 3), (["--retries", "4"], 0), (["--retries", "2"], 0)):
            with tempfile.TemporaryDirectory(prefix="yarnel-media-") as work:
                os.mkdir(os.path.join(work, "src"))
                with open(os.path.join(work, "src", "c.bin"), "wb") as f:
                    f.write(good)
                with faulty_mount(os.path.join(work, "src"), {"c.bin": [flaky]}) as mount:
                    result = subprocess.run(t["Yarnel-salvage"] + args + ["--prefix", os.path.join(work, "s"),
                                                                          os.path.join(mount, "c.bin")],
                                            capture_output=True, timeout=60)
                if result.returncode != status:
                    problems.append(f"{args}: status {result.returncode}, {result.stdout[-200:]!r}")
                if status == 0:
                    for i, stream in enumerate(true_streams(small, range(len(small)))):
                        with open(os.path.join(work, f"s_{i:03d}"), "rb") as f:
                            if f.read() != stream:
                                problems.append(f"{args}: stream {i} is not whole")
        status, lines, err = scan_run(t, {"f.bin": good}, {"f.bin": [flaky]}, ["--retries", "4"])
        if status != 0 or not lines[0].endswith(f"complete: 2 streams, {len(small)} frames, {len(good)} bytes"):
            problems.append(f"scan --retries 4: status {status}, {lines}, {err!r}")
        return problems

    # 300 scattered sectors: the scan reads each at most twice.
    rng = random.Random(12)
    image = rng.randbytes(4 << 20) + good + rng.randbytes(4 << 20)
    spots = [(s * SECTOR, (s + 1) * SECTOR) for s in sorted(rng.sample(range(0, len(image) // SECTOR, 2), 300))]

    def scan_scattered():
        with tempfile.TemporaryDirectory(prefix="yarnel-media-") as work:
            with open(os.path.join(work, "f.bin"), "wb") as f:
                f.write(image)
            with faulty_mount(work, {"f.bin": spots}) as mount:
                result = subprocess.run(t["Yarnel-scan"] + ["--json", os.path.join(mount, "f.bin")],
                                        capture_output=True, timeout=120)
                counts = failures_per_sector(mount.reads("f.bin"), spots)
        listed = [(o["from"], o["to"]) for o in map(json.loads, result.stdout.splitlines()) if o["status"] != "complete"
                  and o["status"] != "broken"]
        problems = [] if result.returncode == 2 and listed == spots else [f"status {result.returncode}, {listed[:5]}"]
        worst = max(counts.values(), default=0)
        if worst > 2 or len(counts) != len(spots):
            problems.append(f"failed reads per sector: at most {worst}, {len(counts)} sectors failed")
        return problems

    return [Case("media: scan, 300 scattered unreadable sectors, each read at most twice", scan_scattered),
            Case("media: a dead tail of 64 MiB behind a cut container, salvaged and scanned", dead_tail),
            Case("media: scan, a dead zone of 1 MiB, its inside not tried, or tried with --scrape", scraped),
            Case("media: a sector that reads on its third try, with --retries", retried)]


def merged(ranges):
    """Sorted [from, to) ranges with touching ones joined."""
    out = []
    for a, b in sorted(ranges):
        if out and out[-1][1] >= a:
            out[-1] = (out[-1][0], max(out[-1][1], b))
        else:
            out.append((a, b))
    return out


def holes_of(mapfile_text):
    """The [from, to) ranges a ddrescue mapfile does not mark rescued."""
    lines = [line.split() for line in mapfile_text.splitlines() if line.strip() and not line.lstrip().startswith("#")]
    holes = []
    for pos, size, status in ((int(a, 0), int(b, 0), c) for a, b, c in lines[1:]):
        if status != "+":
            if holes and holes[-1][1] == pos:
                holes[-1] = (holes[-1][0], pos + size)
            else:
                holes.append((pos, pos + size))
    return holes


def ddrescue_cases(t):
    """GNU ddrescue's image and mapfile of a failing disk (ddrescue -n, so
    that areas around bad sectors stay unread, zeros in the image): the scan
    calls no container complete that a hole touches, the salvage of each
    container writes no byte of a hole and the same files as over a disk
    whose reads fail there; a scan's --write-mapfile given to the salvage
    makes it read no bad sector."""
    rng = random.Random(21)
    parts, starts_at = [], []
    for k in range(6):
        parts.append(rng.randbytes(rng.randint(1000, 30000)))
        starts_at.append(sum(map(len, parts)))
        parts.append(container(frames_of(rng.randint(100, 300), 3, seed=30 + k)))
    parts.append(rng.randbytes(5000))
    image = b"".join(parts)
    sectors = sorted(rng.sample(range(len(image) // SECTOR), 40))
    bad = [(s * SECTOR, (s + 1) * SECTOR) for s in sectors]

    def run(command, **kw):
        return subprocess.run(command, capture_output=True, timeout=300, **kw)

    def salvages(path, work, label, args=()):
        """Each container's salvage: status and stream files."""
        out = []
        for k, at in enumerate(starts_at):
            prefix = os.path.join(work, f"{label}{k}")
            r = run(t["Yarnel-salvage"] + list(args) + ["--prefix", prefix, path, str(at)])
            files = []
            for i in range(3):
                name = f"{prefix}_{i:03d}"
                files.append(open(name, "rb").read() if os.path.exists(name) else None)
            out.append((r.returncode, files))
        return out

    def rescued():
        if shutil.which("ddrescue") is None:
            raise Skip("GNU ddrescue is not installed (Debian's gddrescue)")
        problems = []
        with tempfile.TemporaryDirectory(prefix="yarnel-media-") as work:
            os.mkdir(os.path.join(work, "src"))
            with open(os.path.join(work, "src", "disk.bin"), "wb") as f:
                f.write(image)
            img, mapfile = os.path.join(work, "rescued.img"), os.path.join(work, "rescued.map")
            with faulty_mount(os.path.join(work, "src"), {"disk.bin": bad}) as mount:
                r = run(["ddrescue", "-n", "-q", os.path.join(mount, "disk.bin"), img, mapfile])
                if r.returncode != 0:
                    return [f"ddrescue: status {r.returncode}, {r.stderr[-300:]!r}"]
            with open(mapfile) as f:
                holes = holes_of(f.read())
            if not holes or any(not any(a <= x and y <= b for a, b in holes) for x, y in bad):
                return [f"ddrescue's holes {holes} do not hold the bad sectors"]
            # The scan of the image with its mapfile.
            r = run(t["Yarnel-scan"] + ["--json", "--mapfile", mapfile, img])
            objects = [json.loads(line) for line in r.stdout.splitlines()]
            for o in objects:
                if o["status"] == "complete" and any(a < o["offset"] + o["bytes"] and o["offset"] < b
                                                     for a, b in holes):
                    problems.append(f"scan: complete over a hole: {o}")
            listed = sorted((o["from"], o["to"]) for o in objects if o.get("source") == "mapfile")
            if listed != [(a, min(b, len(image))) for a, b in holes if a < len(image)]:
                problems.append(f"scan: mapfile ranges {listed[:4]}..., holes {holes[:4]}...")
            if r.returncode != 2:
                problems.append(f"scan: status {r.returncode}, {r.stderr[-200:]!r}")
            # The salvages from the image, against those over a disk that
            # fails where the holes are.
            from_image = salvages(img, work, "img", ["--mapfile", mapfile])
            with faulty_mount(os.path.join(work, "src"), {"disk.bin": holes}) as mount:
                over_faults = salvages(os.path.join(mount, "disk.bin"), work, "fuse")
            if from_image != over_faults:
                problems.append("salvages from the image differ from those over the failing disk: "
                                f"{[x[0] for x in from_image]} against {[x[0] for x in over_faults]}")
            for status, files in from_image:
                for data in files:
                    # A hole's zeros would show as a run of them in a stream:
                    # the frames are random bytes.
                    if data and bytes(64) in data:
                        problems.append("a stream file holds a run of zeros from a hole")
            # The scan over the failing disk writes a mapfile; the salvage
            # given it reads no bad sector.
            written = os.path.join(work, "scan.map")
            with faulty_mount(os.path.join(work, "src"), {"disk.bin": bad}) as mount:
                path = os.path.join(mount, "disk.bin")
                r = run(t["Yarnel-scan"] + ["--write-mapfile", written, path])
                before = len(mount.reads("disk.bin"))
                again = salvages(path, work, "again", ["--mapfile", written])
                failed = sum(1 for x in mount.reads("disk.bin")[before:] if x[3])
            if r.returncode != 2 or failed != 0:
                problems.append(f"scan --write-mapfile: status {r.returncode}; the salvages after it: "
                                f"{failed} failed reads")
            with open(written) as f:
                text = f.read()
                if holes_of(text) != merged(bad):
                    problems.append("the scan's mapfile does not give the bad sectors as its holes")
                # Each was tried and failed: bad-sector, not untried.
                blocks = [line.split() for line in text.splitlines()
                          if line.strip() and not line.lstrip().startswith("#")][1:]
                statuses = {block[2] for block in blocks}
                if statuses != {"+", "-"}:
                    problems.append(f"the scan's mapfile has the statuses {sorted(statuses)}, not + and -")
        return problems

    return [Case("media: ddrescue's image and mapfile, scanned and salvaged; a scan's mapfile to the salvage",
                 rescued)]


def scan_run(t, files, bad, options=()):
    """Yarnel-scan of files (name -> bytes) through faultfs: status, stdout
    lines with the mount point taken out, stderr."""
    with tempfile.TemporaryDirectory(prefix="yarnel-media-") as work:
        for name, data in files.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        with faulty_mount(work, bad) as mount:
            result = subprocess.run(t["Yarnel-scan"] + list(options) + [os.path.join(mount, n) for n in files],
                                    capture_output=True, timeout=120)
            out = result.stdout.decode().replace(mount + "/", "")
            err = result.stderr.decode().replace(mount + "/", "")
    return result.returncode, out.splitlines(), err


def scan_cases(t):
    rng = random.Random(7)
    small = frames_of(5, 2, seed=3, low=10, high=200)
    good = container(small)
    frames = len(small)
    complete = f"complete: 2 streams, {frames} frames, {len(good)} bytes"
    cases = []

    # A bad sector, then a container 1000 bytes after it in the same block.
    beside = rng.randbytes(8192) + bytes(1000) + good + rng.randbytes(3000)

    def container_beside():
        status, lines, err = scan_run(t, {"f.bin": beside}, {"f.bin": [(4096, 4096 + SECTOR)]})
        want = ["f.bin: unreadable 0x1000 to 0x1200 (512 bytes)", f"f.bin: {9192:#x} {complete}",
                "f.bin: 1 candidate, 1 complete, 1 unreadable range"]
        return [] if (status, lines, err) == (2, want, "") else [f"status {status}, {lines}, {err!r}"]
    cases.append(Case("media: scan, a container beyond an unreadable sector in the same block", container_beside))

    # A sector inside a container's chunk: broken there, with the read error.
    inside = bytes(100) + good + bytes(100)
    at = starts(small)
    sector = ((100 + at[3] + 30) // SECTOR) * SECTOR

    def container_touched():
        status, lines, err = scan_run(t, {"f.bin": inside}, {"f.bin": [(sector, sector + SECTOR)]})
        # The frame that holds the sector, by where frames lie.
        k = max(i for i in range(frames) if 100 + at[i] <= sector)
        want = [f"f.bin: 0x64 broken at frame {k} ({100 + at[k]:#x}): {EIO_TEXT}",
                f"f.bin: unreadable {sector:#x} to {sector + SECTOR:#x} (512 bytes)",
                "f.bin: 1 candidate, 0 complete, 1 unreadable range"]
        problems = [] if (status, lines, err) == (2, want, "") else [f"status {status}, {lines}, {err!r}"]
        status, lines, err = scan_run(t, {"f.bin": inside}, {"f.bin": [(sector, sector + SECTOR)]}, ["--json"])
        objects = [json.loads(line) for line in lines]
        kinds = [(o["status"], o.get("fault"), o.get("from"), o.get("to")) for o in objects]
        if status != 2 or kinds != [("broken", EIO_TEXT, None, None), ("unreadable", None, sector, sector + SECTOR)]:
            problems.append(f"json: status {status}, {kinds}")
        return problems
    cases.append(Case("media: scan, a container that an unreadable sector touches", container_touched))

    # Two files: the one after an unreadable sector is scanned whole too.
    def two_files():
        status, lines, err = scan_run(t, {"a.bin": beside, "b.bin": good}, {"a.bin": [(0, 8192)]})
        want = ["a.bin: unreadable 0x0 to 0x2000 (8192 bytes)", f"a.bin: {9192:#x} {complete}",
                "a.bin: 1 candidate, 1 complete, 1 unreadable range", f"b.bin: 0x0 {complete}",
                "b.bin: 1 candidate, 1 complete",
                "total: 2 files, 2 candidates, 2 complete, 0 broken, 1 unreadable range"]
        return [] if (status, lines, err) == (2, want, "") else [f"status {status}, {lines}, {err!r}"]
    cases.append(Case("media: scan, a long unreadable run, then a second file", two_files))

    # A read that fails otherwise ends the file, with no summary of it.
    def other_error():
        status, lines, err = scan_run(t, {"f.bin": beside, "g.bin": good},
                                      {"f.bin": [(8192, 8192 + SECTOR, {"errno": 6})]})
        problems = []
        if status != 2 or lines != [f"g.bin: 0x0 {complete}", "g.bin: 1 candidate, 1 complete",
                                    "total: 2 files, 1 candidate, 1 complete, 0 broken, 0 unreadable ranges"]:
            problems.append(f"status {status}, {lines}")
        if not re.fullmatch(r"Yarnel-scan\.cpp:\d+:scan_file:fread f\.bin: No such device or address\n", err):
            problems.append(f"stderr {err!r}")
        return problems
    cases.append(Case("media: scan, a read error that is not an unreadable sector", other_error))

    # The same in a walk, past the search's first block of 256 KiB: frame 3's
    # header. The candidate is not listed, the file has no summary and one
    # report, and the next file is scanned.
    wide = valid_frames([[10, 20], [1000, 1048], [300 << 10, 5], [7, 8]], seed=5)
    frame_3 = starts(wide)[3]
    bad_header = (frame_3 // SECTOR) * SECTOR

    def walk_error():
        status, lines, err = scan_run(t, {"f.bin": container(wide), "g.bin": good},
                                      {"f.bin": [(bad_header, bad_header + SECTOR, {"errno": 6})]})
        problems = []
        if status != 2 or lines != [f"g.bin: 0x0 {complete}", "g.bin: 1 candidate, 1 complete",
                                    "total: 2 files, 1 candidate, 1 complete, 0 broken, 0 unreadable ranges"]:
            problems.append(f"status {status}, {lines}")
        if not re.fullmatch(r"Yarnel-scan\.cpp:\d+:scan_file: f\.bin: the candidate at 0x0 cannot be read: "
                            r"No such device or address\n", err):
            problems.append(f"stderr {err!r}")
        return problems
    cases.append(Case("media: scan, a read error in a walk that is not an unreadable sector", walk_error))

    def chunks_read_once():
        # A candidate every 4 KiB whose one chunk runs past the end: each walk
        # passes over the same bytes, which must be read once, not once a
        # candidate.
        crafted = bytearray(8 << 20)
        for at in range(0, 1 << 20, 4096):
            record = header() + u32(3) + u32(12) + u32(0xFFFFFF00)
            crafted[at:at + len(record)] = record
        with tempfile.TemporaryDirectory(prefix="yarnel-media-") as work:
            with open(os.path.join(work, "f.bin"), "wb") as f:
                f.write(crafted)
            with faulty_mount(work, {}) as mount:
                result = subprocess.run(t["Yarnel-scan"] + [os.path.join(mount, "f.bin")], capture_output=True,
                                        timeout=120)
                read = sum(size for _, _, size, _ in mount.reads("f.bin"))
        problems = [] if result.returncode == 1 and result.stdout.endswith(b"256 candidates, 0 complete\n") else \
            [f"status {result.returncode}, {result.stdout[-100:]!r}"]
        if read > 3 * len(crafted):
            problems.append(f"{read} bytes read of a file of {len(crafted)}")
        return problems
    cases.append(Case("media: scan, walks of many candidates over the same chunks read them once", chunks_read_once))
    return cases


def fill_cases(t, target):
    """Full disks: stream files in a small tmpfs through --prefix. The files
    hold whole frames, the same number in each, and the summary says how
    many."""
    cases = []
    for streams_count, frame_count in ((1, 60), (3, 40)):
        frames = frames_of(frame_count, streams_count, seed=10 + streams_count, low=500, high=3000)
        data = container(frames)
        for size in (16 << 10, 48 << 10, 96 << 10):
            def check(frames=frames, data=data, size=size, streams_count=streams_count):
                problems = []
                with tempfile.TemporaryDirectory(prefix="yarnel-media-") as work, small_tmpfs(size) as disk:
                    with open(os.path.join(work, "c.bin"), "wb") as f:
                        f.write(data)
                    status, out, err = harness.run(t["Yarnel-salvage"] + ["--prefix", disk + "/s", "c.bin"], work,
                                                   target)
                    # Wine's runtime says EINVAL for a full disk: there, the report
                    # names the failed flush of a stream file.
                    said = b"No space left on device" if target == "posix" else disk.encode() + b"/s_"
                    if status != 1 or said not in err:
                        problems.append(f"status {status}, stderr {err[-200:]!r}")
                    salvaged = re.search(rb"frames salvaged: (\d+)\n", out)
                    if not salvaged:
                        return problems + [f"stdout {out[-200:]!r}"]
                    k = int(salvaged.group(1))
                    for i, stream in enumerate(true_streams(frames, range(k))):
                        with open(os.path.join(disk, f"s_{i:03d}"), "rb") as f:
                            if f.read() != stream:
                                problems.append(f"stream {i} is not the first {k} frames'")
                    if k >= len(frames):
                        problems.append("everything fit")
                    # One stream file: the frames it got on the disk before it
                    # filled are kept, though far fewer than its buffer holds.
                    # With several, the first flushed can take all the room.
                    if k == 0 and streams_count == 1:
                        problems.append("no frame kept")
                return problems
            cases.append(Case(f"media: salvage, {streams_count} stream(s) onto a full {size >> 10} KiB disk", check))
    return cases


def carve_fill_cases(t, target):
    """A scan of two files carving onto a small tmpfs that fills up in the
    first: every candidate is still listed, the carves that fit are exact,
    the others are null with the reason, one report each; no temporary file
    is left, and the status is 2. In JSON and in text."""
    ends = {}

    def file_of(name, seed, count):
        data, offsets = b"", []
        for k in range(count):
            data += bytes(7 + k)
            offsets.append(len(data))
            data += container(frames_of(6, 2, seed=seed + k, low=1000, high=1400))
            ends[(name, offsets[-1])] = len(data)
        # A broken candidate after them: still listed.
        return data + header() + u32(9) + bytes(30), offsets
    files = {"a.bin": file_of("a.bin", 100, 6), "b.bin": file_of("b.bin", 200, 3)}
    names = sorted(files)

    def check(json_output):
        problems = []
        with tempfile.TemporaryDirectory(prefix="yarnel-media-") as work, small_tmpfs(64 << 10) as disk:
            for name, (data, _) in files.items():
                with open(os.path.join(work, name), "wb") as f:
                    f.write(data)
            status, out, err = harness.run(t["Yarnel-scan"] + (["--json"] if json_output else []) +
                                           ["--carve", disk] + names, work, target)
            if status != 2:
                problems.append(f"status {status}")
            left = os.listdir(disk)
            carved, failed, reports = [], [], err.decode().splitlines()
            for name in names:
                for offset in files[name][1]:
                    target_name = f"{name}@{offset:#x}.bin"
                    path = f"{disk}/{target_name}"
                    if target_name in left:
                        carved.append(path)
                    else:
                        failed.append((name, offset, path))
            # Each carve that fit is its container, byte for byte.
            for path in carved:
                name, at = os.path.basename(path).split("@")
                data = files[name][0]
                offset = int(at[:-4], 16)
                with open(path, "rb") as f:
                    if f.read() != data[offset:ends[(name, offset)]]:
                        problems.append(f"{path} is not its container")
            if not carved or not failed or not any(n == "b.bin" for n, _, _ in failed):
                problems.append(f"carved {len(carved)}, failed {len(failed)}: the disk did not fill in a.bin")
            extra = [n for n in left if n not in {os.path.basename(p) for p in carved}]
            if extra:
                problems.append(f"left on the disk: {extra}")
            wanted = [rf"Yarnel-scan\.cpp:\d+:finish_carves: carve {re.escape(p)} of {n} at {o:#x} failed: "
                      rf"write: No space left on device" for n, o, p in failed]
            if len(reports) != len(wanted) or not all(re.fullmatch(w, r) for w, r in zip(wanted, reports)):
                problems.append(f"stderr {err!r}")
            lines = out.decode().splitlines()
            if json_output:
                objects = [json.loads(line) for line in lines]
                got = [(o["file"], o["offset"], o["status"], o.get("carve", "-"), o.get("carve_error")) for o in objects]
                expected = []
                for name in names:
                    data, offsets = files[name]
                    for offset in offsets:
                        path = f"{disk}/{name}@{offset:#x}.bin"
                        if path in carved:
                            expected.append((name, offset, "complete", path, None))
                        else:
                            expected.append((name, offset, "complete", None,
                                             f"carve {path} of {name} at {offset:#x} failed: write: "
                                             "No space left on device"))
                    expected.append((name, len(data) - 44 - 30, "broken", "-", None))
                if got != expected:
                    problems.append(f"json:\n{got}\nexpected:\n{expected}")
            else:
                expected = []
                for name in names:
                    data, offsets = files[name]
                    for offset in offsets:
                        expected.append(f"{name}: {offset:#x} complete:")
                        if f"{disk}/{name}@{offset:#x}.bin" in carved:
                            expected.append(f"{name}: {offset:#x} carved to {disk}/{name}@{offset:#x}.bin")
                    expected.append(f"{name}: {len(data) - 74:#x} broken at frame 0")
                    expected.append(f"{name}: {len(offsets) + 1} candidates, {len(offsets)} complete")
                candidates = sum(len(files[name][1]) + 1 for name in names)
                expected.append(f"total: {len(names)} files, {candidates} candidates, {candidates - len(names)} "
                                f"complete, {len(names)} broken, 0 unreadable ranges, {len(carved)} carve"
                                f"{'' if len(carved) == 1 else 's'} written")
                if len(lines) != len(expected) or not all(line.startswith(e) for line, e in zip(lines, expected)):
                    problems.append(f"text:\n{out.decode()}expected:\n" + "\n".join(expected))
        return problems
    return [Case("media: scan --carve --json onto a disk that fills up, over two files", lambda: check(True)),
            Case("media: scan --carve onto a disk that fills up, over two files", lambda: check(False))]


def loop_cases(t):
    frames = frames_of(50, 3, seed=4)
    data = container(frames)
    # A device holds whole sectors: the rest is zeros after the last frame.
    image = data + bytes(-len(data) % SECTOR)

    def check():
        problems = []
        with tempfile.TemporaryDirectory(prefix="yarnel-media-") as work:
            path = os.path.join(work, "disk.img")
            with open(path, "wb") as f:
                f.write(image)
            with loop_device(path) as device:
                result = subprocess.run(t["Yarnel-salvage"] + ["--prefix", os.path.join(work, "s"), device],
                                        capture_output=True, timeout=120)
                trailing = len(image) - len(data)
                if result.returncode != 0 or f"{trailing} bytes after the last frame\n".encode() not in result.stdout:
                    problems.append(f"status {result.returncode}: {result.stdout[-200:]!r} {result.stderr!r}")
                for i, stream in enumerate(true_streams(frames, range(len(frames)))):
                    with open(os.path.join(work, f"s_{i:03d}"), "rb") as f:
                        if f.read() != stream:
                            problems.append(f"stream {i} differs")
        return problems
    return [Case("media: salvage from a read-only loop device, with --prefix", check)]


def big_frame(chunk):
    """Frames whose third holds one chunk of chunk bytes."""
    return valid_frames([[100, 1948], [1000, 1048], [chunk, 0], [5, 5]], seed=6)


def slow_cases(t):
    cases = []
    frames = big_frame(8 << 20)
    data = container(frames)
    at = starts(frames)

    def salvage_slowly(preexec=None, signal_number=None):
        """Salvages the container on a disk that answers each read of the
        large chunk in 0.05 s; sends the signal a quarter of a second after
        the stream files appear, whatever the build's start-up costs."""
        with tempfile.TemporaryDirectory(prefix="yarnel-media-") as work:
            os.mkdir(os.path.join(work, "src"))
            with open(os.path.join(work, "src", "c.bin"), "wb") as f:
                f.write(data)
            with faulty_mount(os.path.join(work, "src"), {"c.bin": [(at[2] + 32, at[3], {"delay": 0.05})]}) as m:
                process = subprocess.Popen(t["Yarnel-salvage"] + ["--prefix", os.path.join(work, "s"),
                                                                  os.path.join(m, "c.bin")],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
                names = [os.path.join(work, f"s_{i:03d}") for i in range(2)]
                deadline = time.monotonic() + 30
                while not all(map(os.path.exists, names)) and time.monotonic() < deadline:
                    time.sleep(0.01)
                time.sleep(0.25)
                sent = time.monotonic()
                if signal_number is not None:
                    process.send_signal(signal_number)
                out, err = process.communicate(timeout=120)
                took = time.monotonic() - sent
                files = [open(name, "rb").read() for name in names]
        return process.returncode, out, err, took, files

    def inside_chunks():
        status, out, err, took, files = salvage_slowly(signal_number=signal.SIGTERM)
        problems = []
        if status != 1 or not re.fullmatch(rb"Yarnel-salvage\.cpp:\d+:[a-z_]+: interrupted by SIGTERM at byte \d+\n",
                                           err):
            problems.append(f"status {status}, stderr {err!r}")
        # 8 MiB at 128 KiB a read takes over 3 s: it stopped inside.
        if took > 1.5:
            problems.append(f"stopped {took:.2f} s after the signal")
        if files != true_streams(frames, [0, 1]) or b"frames salvaged: 2\n" not in out:
            problems.append(f"files of {[len(f) for f in files]} bytes, {out[-120:]!r}")
        return problems
    cases.append(Case("media: salvage, SIGTERM inside a large frame's chunks", inside_chunks))

    def hangup_ignored():
        status, out, err, _, files = salvage_slowly(lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN),
                                                    signal.SIGHUP)
        problems = [] if (status, err) == (0, b"") else [f"status {status}, stderr {err!r}"]
        if files != true_streams(frames, range(len(frames))):
            problems.append("the files are not the streams")
        return problems
    cases.append(Case("media: salvage, a SIGHUP that the caller ignores stays ignored", hangup_ignored))

    def hangup():
        status, _, err, _, _ = salvage_slowly(signal_number=signal.SIGHUP)
        return [] if status == 1 and b"interrupted by SIGHUP" in err else [f"status {status}, stderr {err!r}"]
    cases.append(Case("media: salvage, SIGHUP stops it", hangup))

    def in_a_search():
        # Frame 6 and on lie past 16 MiB of zeros on a disk that answers
        # each read there in 0.05 s: the search takes over 6 s, and SIGINT
        # in it is answered by the search itself, between its blocks.
        small = frames_of(10, 3, seed=4)
        small_at = starts(small)
        whole = container(small)
        zeros = 16 << 20
        with tempfile.TemporaryDirectory(prefix="yarnel-media-") as work:
            os.mkdir(os.path.join(work, "src"))
            with open(os.path.join(work, "src", "c.bin"), "wb") as f:
                f.write(whole[:small_at[6]] + bytes(zeros) + whole[small_at[6]:])
            slow = (small_at[6] + SECTOR, small_at[6] + zeros, {"delay": 0.05})
            with faulty_mount(os.path.join(work, "src"), {"c.bin": [slow]}) as m:
                process = subprocess.Popen(t["Yarnel-salvage"] + ["--prefix", os.path.join(work, "s"),
                                                                  os.path.join(m, "c.bin")],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                # The walk reads its first MiB ahead; the search is past it.
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and not any(offset > slow[0] + (2 << 20)
                                                              for _, offset, _, _ in m.reads("c.bin")):
                    time.sleep(0.01)
                sent = time.monotonic()
                process.send_signal(signal.SIGINT)
                out, err = process.communicate(timeout=120)
                took = time.monotonic() - sent
                names = [os.path.join(work, f"s_{i:03d}") for i in range(3)]
                files = [open(n, "rb").read() if os.path.exists(n) else None for n in names]
        problems = []
        if process.returncode != 1 or not re.fullmatch(rb"Yarnel-salvage\.cpp:\d+:search: interrupted by SIGINT at "
                                                       rb"byte \d+\n", err):
            problems.append(f"status {process.returncode}, stderr {err!r}")
        if took > 1.5:
            problems.append(f"stopped {took:.2f} s after the signal")
        if files != true_streams(small, range(6)) or b"frames salvaged: 6\n" not in out:
            problems.append(f"files of {[f and len(f) for f in files]} bytes, {out[-160:]!r}")
        return problems
    cases.append(Case("media: salvage, SIGINT in a long search of a slow disk", in_a_search))
    return cases


def count_search_cases(t):
    """A first frame whose next_size gives no count, then a MiB of the eight
    bytes 00 00 00 03 00 10 00 00, each type a candidate of every count, in a
    300 MiB sparse file."""
    def build(directory):
        with open(os.path.join(directory, "c.bin"), "wb") as f:
            f.write(header() + u32(3) + u32(8) + u32(0) + bytes.fromhex("0000000300100000") * (1 << 17))
            f.truncate(300 << 20)

    def bounded_reads():
        # What the run read, as the kernel counts it: a few times the file
        # at most, not once a count or a candidate, whatever the machine's
        # speed.
        with tempfile.TemporaryDirectory(prefix="yarnel-media-") as work:
            build(work)
            status, _, err, read_bytes, reads = harness.run_counting_reads(t["Yarnel-salvage"] + ["c.bin"], work)
        problems = [] if status == 1 and b"no stream count" in err else [f"status {status}, {err!r}"]
        # About 630 MB in 75,000 reads now.
        if read_bytes > 4 * (300 << 20) or reads > 300000:
            problems.append(f"{read_bytes} bytes read in {reads} reads")
        return problems

    def interrupted():
        # On a disk whose reads past the crafted MiB answer 0.05 s late the
        # search would take an hour; the signal comes once it reads there.
        with tempfile.TemporaryDirectory(prefix="yarnel-media-") as work:
            os.mkdir(os.path.join(work, "src"))
            build(os.path.join(work, "src"))
            with faulty_mount(os.path.join(work, "src"), {"c.bin": [(2 << 20, 300 << 20, {"delay": 0.05})]}) as m:
                process = subprocess.Popen(t["Yarnel-salvage"] + ["--prefix", os.path.join(work, "s"),
                                                                  os.path.join(m, "c.bin")],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                deadline = time.monotonic() + 60
                while not any(offset >= 2 << 20 for _, offset, _, _ in m.reads("c.bin")):
                    if process.poll() is not None or time.monotonic() > deadline:
                        process.kill()
                        process.communicate()
                        return ["it ended, or took too long, before it read past the crafted bytes"]
                    time.sleep(0.01)
                sent = time.monotonic()
                process.send_signal(signal.SIGTERM)
                _, err = process.communicate(timeout=120)
                took = time.monotonic() - sent
        problems = [] if process.returncode == 1 else [f"status {process.returncode}"]
        if not re.fullmatch(rb"Yarnel-salvage\.cpp:\d+:[a-z_]+: interrupted by SIGTERM at byte \d+\n", err):
            problems.append(f"stderr {err!r}")
        if took > 1.5:
            problems.append(f"ended {took:.2f} s after the signal")
        return problems
    return [Case("media: salvage, the count search on crafted bytes reads the file a few times at most", bounded_reads),
            Case("media: salvage, SIGTERM stops the count search", interrupted)]


def main():
    args, command = parse_args(__doc__)
    t = harness.tools(command, ("Yarnel", "Yarnel-salvage", "Yarnel-scan"))
    cases = fill_cases(t, args.target) + carve_fill_cases(t, args.target)
    if args.target == "posix" and not args.prefix.strip():
        cases += bad_sector_cases(t) + dead_zone_cases(t) + ddrescue_cases(t) + scan_cases(t) + loop_cases(t) + slow_cases(t) + count_search_cases(t)
    cases = [c for c in cases if args.k in c.name]
    return run_all(cases, lambda c: c.run(), args.jobs)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""End-to-end tests of Yarnel-recover, run as a user runs it: an image built
here with containers at aligned and odd offsets (whole, broken in the chain,
one nested, one followed closely by another of the same stream count, one
with nothing to salvage, one cut short by the end of the image) and random
bytes between. Every stream file is compared byte for byte with what the
real Yarnel and Yarnel-salvage write of the same container; the same image
through the FUSE file system with unreadable sectors, and with its holes
zero-filled (or filled with a pattern) and a mapfile of them, and as GNU
ddrescue images it with its own mapfile: the same files from each, failed
reads per bad sector counted, read.map given back; --retries; bad mapfiles;
DIR not empty; DIR on a small tmpfs that fills up; a signal while a
container on a slow disk is written.

    recover.py --binary build/test/Yarnel [--prefix CMD] [--target posix|windows] [-k SUBSTRING]
"""
import json
import os
import struct
import xml.etree.ElementTree as ElementTree
import zlib
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Case, parse_args, run_all  # noqa: E402
from container import container, header, streams, valid_frames  # noqa: E402

SUMMARY = re.compile(rb"\d+ images?, \d+ containers?: \d+ complete, \d+ salvaged \(\d+ frames? lost\), \d+ "
                     rb"unrecoverable; \d+ unreadable ranges? \([^)]*\); \d+ stream files?, [^\n]+\n")


def build_image():
    """The image's bytes, and where each container starts: A whole at an
    aligned offset, B broken in its chain, H a header and noise, E whole
    holding D, F broken where G begins (same stream count), C cut short by
    the end of the image. The second frame of each carries a multiple of 2048
    bytes, so that the first next_size gives the stream count."""
    rng = random.Random(7)
    buf = bytearray(rng.randbytes(4096))
    at = {}

    def add(name, data):
        at[name] = len(buf)
        buf.extend(data)
    add("A", container(valid_frames([[100, 200, 300], [1000, 1000, 48], [1000, 1, 1]], seed=1)))
    buf.extend(rng.randbytes(777))
    b = valid_frames([[10, 20], [1024, 1024], [50, 60], [70, 80], [90, 100], [5, 5]], seed=2)
    b[2]["type"] = 2
    add("B", container(b))
    buf.extend(rng.randbytes(1001))
    add("H", header() + rng.randbytes(3000))
    buf.extend(rng.randbytes(101))
    d = container(valid_frames([[11, 12, 13, 14, 15], [2048, 0, 0, 0, 0]], seed=4))
    e = valid_frames([[64], [4096], [64]], seed=5)
    e[1]["chunks"][0] = rng.randbytes(50) + d + rng.randbytes(4096 - 50 - len(d))
    add("E", container(e))
    at["D"] = at["E"] + 40 + 12 + 64 + 12 + 50
    buf.extend(rng.randbytes(333))
    f = valid_frames([[7] * 6, [2048, 0, 0, 0, 0, 0], [7] * 6, [7] * 6], seed=6)
    # Its last frame says more follows; G's header is there instead.
    f[-1]["next_size"] = 8 + 24 + 42
    add("F", container(f))
    add("G", container(valid_frames([[9] * 6, [1024, 1024, 0, 0, 0, 0], [9] * 6], seed=7)))
    buf.extend(rng.randbytes(300))
    c = container(valid_frames([[100] * 4, [512] * 4] + [[100] * 4] * 3, seed=3))
    add("C", c[:len(c) - 250])
    return bytes(buf), at


IMAGE, AT = build_image()
# What each container must come to: (status, folder made, complete containers
# it must not reach into).
EXPECTED = {"A": "complete", "B": "salvaged", "E": "complete", "F": "salvaged", "G": "complete",
            "H": "unrecoverable", "C": "salvaged"}


def files_of(folder):
    return {n: open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))}


def reference(t, work, source, name, status):
    """The stream files Yarnel (complete) or Yarnel-salvage (salvaged) writes
    of the container at AT[name] in source, as {stream_NNN: bytes}."""
    ref = os.path.join(work, "ref-" + name)
    os.mkdir(ref)
    prefix = os.path.join(ref, "s")
    if status == "complete":
        # Yarnel names its files after its input.
        prefix = os.path.join(ref, "img")
        shutil.copyfile(source, prefix)
        subprocess.run(t["Yarnel"] + [prefix, str(AT[name])], cwd=ref, capture_output=True, check=True)
    else:
        subprocess.run(t["Yarnel-salvage"] + ["--prefix", prefix, source, str(AT[name])], cwd=ref,
                       capture_output=True)
    out = {}
    for n in sorted(os.listdir(ref)):
        if n.startswith(os.path.basename(prefix) + "_"):
            out["stream_" + n[len(os.path.basename(prefix)) + 1:]] = open(os.path.join(ref, n), "rb").read()
    return out


def cut_images(directory):
    """The image cut where the next complete container after each broken one
    starts (whole where none follows), as Yarnel-salvage must see it:
    {name: file name}."""
    names = {}
    for name, status in EXPECTED.items():
        if status != "complete":
            bound = next_complete(name)
            names[name] = f"cut-{name}.bin"
            with open(os.path.join(directory, names[name]), "wb") as f:
                f.write(IMAGE[:bound] if bound is not None else IMAGE)
    return names


def next_complete(name):
    starts = sorted(AT[n] for n, s in EXPECTED.items() if s == "complete")
    later = [s for s in starts if s > AT[name]]
    return later[0] if later else None


def check_recovery(t, work, sources, out_dir, status, stdout, nested, unreadable=False):
    """The problems with a finished run over IMAGE; sources: where the
    references are made from (a whole clean copy for complete containers,
    the cut images for the others)."""
    problems = []
    want_status = 2
    if status != want_status:
        problems.append(f"status {status}, expected {want_status}")
    if not SUMMARY.search(stdout):
        problems.append(f"no summary line in {stdout[-300:]!r}")
    try:
        report = json.load(open(os.path.join(out_dir, "report.json")))
    except (OSError, ValueError) as e:
        return problems + [f"report.json: {e}"]
    containers = {c["offset"]: c for c in report["images"][0]["containers"]}
    expected = dict(EXPECTED)
    if nested:
        expected["D"] = "complete"
    by_offset = {AT[n]: n for n in expected}
    if set(containers) != set(by_offset):
        problems.append(f"containers at {sorted(containers)}, expected {sorted(by_offset)}")
    folders = set(os.listdir(out_dir)) - {"report.json"}
    for offset, name in sorted(by_offset.items()):
        c = containers.get(offset)
        if c is None:
            continue
        want = expected[name]
        if c["status"] != want:
            problems.append(f"{name}: status {c['status']}, expected {want}")
            continue
        folder = f"img.bin@{offset:#x}"
        if want == "unrecoverable":
            if c["folder"] is not None or folder in folders:
                problems.append(f"{name}: a folder for an unrecoverable container")
            continue
        if c["folder"] != folder or folder not in folders:
            problems.append(f"{name}: folder {c['folder']!r}, expected {folder}")
            continue
        if (c["inside"] is not None) != (name == "D"):
            problems.append(f"{name}: inside {c['inside']}")
        got = files_of(os.path.join(out_dir, folder))
        ref = reference(t, work, sources.get(name, sources["whole"]), name, want)
        if got != ref:
            problems.append(f"{name}: files {[(n, len(b)) for n, b in got.items()]}, "
                            f"expected {[(n, len(b)) for n, b in ref.items()]}")
        if [(f["name"], f["bytes"]) for f in c["files"]] != [(n, len(b)) for n, b in got.items()]:
            problems.append(f"{name}: report.json files {c['files']}")
        for f in c["files"]:
            if (f["kind"] is None) != (f["mime"] is None):
                problems.append(f"{name}: kind {f['kind']!r}, mime {f['mime']!r}")
        if f"{offset:#x}".encode() not in stdout:
            problems.append(f"{name}: no line for it")
    if not nested and f"img.bin@{AT['D']:#x}" in folders:
        problems.append("a folder for the nested container without --nested")
    # F must stop where G begins.
    f = containers.get(AT["F"])
    if f is not None and f["offset"] + f["length"] > AT["G"]:
        problems.append(f"F's frames run to {f['offset'] + f['length']}, past G at {AT['G']}")
    if unreadable != bool(report["images"][0]["unreadable"]):
        problems.append(f"unreadable {report['images'][0]['unreadable']}")
    if report["stopped"] is not None:
        problems.append(f"stopped {report['stopped']!r}")
    wanted = {f"{AT['A']:#x} complete": "complete", f"{AT['B']:#x} salvaged": "salvaged"}
    if unreadable:
        wanted["unreadable "] = "unreadable"
    problems += check_map(out_dir, wanted)
    problems += check_domain_map(out_dir, report, sources["whole"])
    return problems



SVG = "{http://www.w3.org/2000/svg}"
COLOURS = {"complete": (0x2e, 0x7d, 0x32), "salvaged": (0xf9, 0xa8, 0x25), "unrecoverable": (0xc6, 0x28, 0x28),
           "unreadable": (0, 0, 0), "mapfile": (0x6a, 0x1b, 0x9a)}


def png_pixels(data):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG that
    is not interlaced."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    step = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up = previous[i]
            corner = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[x * step:x * step + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def check_map(out_dir, wanted):
    """map.svg parses, renders with rsvg-convert, and at the shape whose
    title starts with each of wanted's keys shows that key's colour."""
    path = os.path.join(out_dir, "map.svg")
    try:
        tree = ElementTree.parse(path)
    except (OSError, ElementTree.ParseError) as e:
        return [f"map.svg: {e}"]
    if os.path.getsize(path) > 2 << 20:
        return [f"map.svg of {os.path.getsize(path)} bytes"]
    if shutil.which("rsvg-convert") is None:
        raise harness.Skip("no rsvg-convert (librsvg2-bin) to render map.svg")
    png = path + ".png"
    subprocess.run(["rsvg-convert", "-o", png, path], check=True, capture_output=True)
    _, _, rows = png_pixels(open(png, "rb").read())
    os.remove(png)
    problems = []
    for start, colour in wanted.items():
        shapes = [g for g in tree.iter(SVG + "g") if (g.findtext(SVG + "title") or "").startswith(start)]
        if len(shapes) != 1:
            problems.append(f"map.svg: {len(shapes)} shapes titled {start!r}")
            continue
        rect = shapes[0].find(SVG + "rect")
        x = float(rect.get("x")) + float(rect.get("width")) / 2
        y = float(rect.get("y")) + float(rect.get("height")) / 2
        got = rows[int(y)][int(x)]
        if got != COLOURS[colour]:
            problems.append(f"map.svg: {got} at ({x}, {y}) for {start!r}, expected {colour}")
    return problems


def check_domain_map(out_dir, report, image):
    """domain.map covers the image from 0 in order, its finished blocks
    holding every recovered container's frames and nothing of the noise
    before the first; where ddrescue is installed, ddrescue takes it as a
    domain and copies those blocks only."""
    try:
        lines = [line.split() for line in open(os.path.join(out_dir, "domain.map")) if not line.startswith("#")]
    except OSError as e:
        return [f"domain.map: {e}"]
    problems = []
    blocks = [(int(a, 16), int(b, 16), c) for a, b, c in lines[1:]]
    at = 0
    for pos, size, status in blocks:
        if pos != at or size <= 0 or status not in "+?":
            problems.append(f"domain.map: block {pos:#x} {size:#x} {status} after {at:#x}")
        at = pos + size
    size = report["images"][0]["size"]
    if at != size:
        problems.append(f"domain.map ends at {at:#x}, the image at {size:#x}")
    finished = [(p, p + n) for p, n, c in blocks if c == "+"]
    for c in report["images"][0]["containers"]:
        if c["status"] != "unrecoverable" and not any(a <= c["offset"] and c["offset"] + c["length"] <= b
                                                      for a, b in finished):
            problems.append(f"domain.map: the container at {c['offset']:#x} is not finished")
    if any(a < AT["A"] for a, _ in finished):
        problems.append("domain.map: the noise before the first container is finished")
    if shutil.which("ddrescue") and not problems:
        copy, mapfile = os.path.join(out_dir, "..", "copy.bin"), os.path.join(out_dir, "..", "copy.map")
        result = subprocess.run(["ddrescue", "-m", os.path.join(out_dir, "domain.map"), image, copy, mapfile],
                                capture_output=True, timeout=60)
        if result.returncode != 0:
            return [f"ddrescue -m domain.map: status {result.returncode}: {result.stderr[-200:]!r}"]
        data, original = open(copy, "rb").read(), open(image, "rb").read()
        for a, b in finished:
            if data[a:b] != original[a:b]:
                problems.append(f"ddrescue did not copy {a:#x} to {b:#x}")
        if any(data[a:b].strip(b"\0") for a, b in [(0, AT["A"])]):
            problems.append("ddrescue copied what is outside the domain")
    return problems

def recover_case(t, nested):
    def run():
        with tempfile.TemporaryDirectory(prefix="yarnel-recover-") as work:
            image = os.path.join(work, "img.bin")
            with open(image, "wb") as f:
                f.write(IMAGE)
            args = ["--nested"] if nested else []
            result = subprocess.run(t["Yarnel-recover"] + args + ["-o", "out", "img.bin"], cwd=work,
                                    capture_output=True, timeout=120)
            sources = {name: os.path.join(work, n) for name, n in cut_images(work).items()}
            sources["whole"] = image
            return check_recovery(t, work, sources, os.path.join(work, "out"), result.returncode, result.stdout,
                                  nested)
    return run


def unreadable_case(t):
    """B's fourth frame in an unreadable sector, through the FUSE file
    system: B's files are Yarnel-salvage's of the same path, the range is in
    report.json, and the other containers are as before."""
    def run():
        with tempfile.TemporaryDirectory(prefix="yarnel-recover-") as work:
            source = os.path.join(work, "src")
            os.mkdir(source)
            with open(os.path.join(source, "img.bin"), "wb") as f:
                f.write(IMAGE)
            bad_from = (AT["B"] + 40 + 16 + 30 + 16 + 2048 + 16 + 110) // 512 * 512 + 512
            bad = [[bad_from, bad_from + 512]]
            clean = os.path.join(work, "clean.bin")
            with open(clean, "wb") as f:
                f.write(IMAGE)
            cuts = cut_images(source)
            rules = {"img.bin": bad}
            rules.update({n: bad for n in cuts.values()})
            with harness.faulty_mount(source, rules) as mount:
                image = os.path.join(mount, "img.bin")
                out = os.path.join(work, "out")
                result = subprocess.run(t["Yarnel-recover"] + ["-o", out, image], cwd=work, capture_output=True,
                                        timeout=120)
                report = json.load(open(os.path.join(out, "report.json")))
                ranges = report["images"][0]["unreadable"]
                problems = [] if ranges == [{"from": bad[0][0], "to": bad[0][1], "source": "read"}] else [
                    f"unreadable {ranges}, expected {bad}"]
                b = [c for c in report["images"][0]["containers"] if c["offset"] == AT["B"]]
                if not b or not any(g["unreadable"] for g in b[0]["gaps"]):
                    problems.append(f"B: no gap for the unreadable sector: {b}")
                # The salvages of the references read the same sector on
                # the same faulty disk; the complete ones hold none of it.
                sources = {name: os.path.join(mount, n) for name, n in cuts.items()}
                sources["whole"] = clean
                return problems + check_recovery(t, work, sources, out, result.returncode, result.stdout, False,
                                                 unreadable=True)
    return run


# Bad sectors over IMAGE: in B's chain, in E's big chunk after D, where F
# ends and G begins, in C.
BAD = [((AT["B"] + 40 + 16 + 30 + 16 + 2048 + 16 + 110) // 512 * 512 + 512,) * 2, (0x4800,) * 2,
       (AT["G"] // 512 * 512,) * 2, (0x6400,) * 2]
BAD = [(a, a + 512) for a, _ in BAD]


def map_blocks(text):
    """A mapfile's blocks as (from, to, status)."""
    lines = [line.split() for line in text.splitlines() if line.strip() and not line.startswith("#")]
    return [(int(a, 0), int(a, 0) + int(b, 0), c) for a, b, c in lines[1:]]


def holes_of(blocks):
    """The [from, to) ranges of blocks not marked rescued, neighbours joined."""
    holes = []
    for a, b, c in blocks:
        if c != "+":
            if holes and holes[-1][1] == a:
                holes[-1] = (holes[-1][0], b)
            else:
                holes.append((a, b))
    return holes


def mapfile_text(size, holes):
    """A mapfile over [0, size) whose holes are bad sectors (-), the rest
    rescued."""
    lines, at = ["# written by recover.py", "0x0 +"], 0
    for a, b in holes:
        if a > at:
            lines.append(f"{at:#x} {a - at:#x} +")
        lines.append(f"{a:#x} {b - a:#x} -")
        at = b
    if size > at:
        lines.append(f"{at:#x} {size - at:#x} +")
    return "\n".join(lines) + "\n"


def recovered(t, image, out, args=(), cwd=None):
    """Yarnel-recover of image into out: (status, report, {folder: files},
    read.map's blocks)."""
    result = subprocess.run(t["Yarnel-recover"] + list(args) + ["-o", out, image], cwd=cwd, capture_output=True,
                            timeout=120)
    out = os.path.join(cwd or "", out)
    report = json.load(open(os.path.join(out, "report.json")))
    folders = {c["folder"]: files_of(os.path.join(out, c["folder"]))
               for c in report["images"][0]["containers"] if c["folder"]}
    with open(os.path.join(out, "read.map")) as f:
        blocks = map_blocks(f.read())
    return result.returncode, report, folders, blocks


def failures_per_sector(reads, holes):
    """Of faultfs's reads, the failed ones that touched each sector of holes."""
    sectors = {s for a, b in holes for s in range(a // 512, (b + 511) // 512)}
    counts = {}
    for _, offset, size, failed in reads:
        if failed:
            for s in range((offset // 512), (offset + size + 511) // 512):
                if s in sectors:
                    counts[s] = counts.get(s, 0) + 1
    return counts


def hole_problems(label, report, folders, holes, source, image):
    """No complete container over a hole, the holes listed as unreadable from
    source, and no stream file holding a hole's bytes (image's, filled with
    a pattern where it matters)."""
    problems = []
    listed = [(r["from"], r["to"]) for r in report["images"][0]["unreadable"]]
    sources = {r["source"] for r in report["images"][0]["unreadable"]}
    if listed != [(a, min(b, len(image))) for a, b in holes] or sources != {source}:
        problems.append(f"{label}: unreadable {report['images'][0]['unreadable']}, expected {holes} from {source}")
    for c in report["images"][0]["containers"]:
        if c["status"] == "complete" and any(a < c["offset"] + c["length"] and c["offset"] < b for a, b in holes):
            problems.append(f"{label}: {c['offset']:#x} complete over a hole")
    for a, b in holes:
        piece = image[a:b][:64]
        for folder, files in folders.items():
            for name, data in files.items():
                if len(piece) >= 16 and piece[:16] in data:
                    problems.append(f"{label}: {folder}/{name} holds bytes of a hole (the one at {a:#x} reads so)")
    return problems


def mapfile_case(t):
    """IMAGE through FUSE with BAD unreadable, then the same image with the
    holes zero-filled (and filled with a pattern) and a mapfile of them
    written here, then read.map of the first run given back over FUSE:
    the same folders and stream files from each; no bad sector failed more
    than twice in a run, and none at all given read.map; read.map's holes
    the bad sectors."""
    def run():
        problems = []
        with tempfile.TemporaryDirectory(prefix="yarnel-recover-") as work:
            source = os.path.join(work, "src")
            os.mkdir(source)
            with open(os.path.join(source, "img.bin"), "wb") as f:
                f.write(IMAGE)
            with harness.faulty_mount(source, {"img.bin": BAD}) as mount:
                status, report, over_faults, blocks = recovered(t, os.path.join(mount, "img.bin"),
                                                                os.path.join(work, "faults"))
                counts = failures_per_sector(mount.reads("img.bin"), BAD)
                if status != 2 or max(counts.values(), default=0) > 2 or len(counts) != len(BAD):
                    problems.append(f"over FUSE: status {status}, failed reads per bad sector {counts}")
                if holes_of(blocks) != BAD or {c for _, _, c in blocks} != {"+", "-"}:
                    problems.append(f"read.map: {blocks}")
                problems += hole_problems("over FUSE", report, over_faults, BAD, "read", IMAGE)
                # read.map given back: no bad sector read again.
                before = len(mount.reads("img.bin"))
                with open(os.path.join(work, "read.map"), "w") as f:
                    f.write(open(os.path.join(work, "faults", "read.map")).read())
                status, report, again, _ = recovered(t, os.path.join(mount, "img.bin"), os.path.join(work, "again"),
                                                     ["--mapfile", os.path.join(work, "read.map")])
                failed = sum(1 for r in mount.reads("img.bin")[before:] if r[3])
                if status != 2 or failed != 0 or again != over_faults:
                    problems.append(f"given read.map: status {status}, {failed} failed reads, "
                                    f"files {'the same' if again == over_faults else 'differ'}")
            for fill in (b"\0", b"\xeeHOLE\xee"):
                image = bytearray(IMAGE)
                for a, b in BAD:
                    image[a:b] = (fill * 512)[:b - a]
                label = "zero-filled" if fill == b"\0" else "pattern-filled"
                with open(os.path.join(work, "img.bin"), "wb") as f:
                    f.write(image)
                with open(os.path.join(work, "img.map"), "w") as f:
                    f.write(mapfile_text(len(image), BAD))
                out = os.path.join(work, label)
                status, report, folders, blocks = recovered(t, "img.bin", out, ["--mapfile", "img.map"], cwd=work)
                if status != 2 or folders != over_faults:
                    problems.append(f"{label}: status {status}, folders {sorted(folders)}, over FUSE "
                                    f"{sorted(over_faults)}, files {'the same' if folders == over_faults else 'differ'}")
                problems += hole_problems(label, report, folders, BAD, "mapfile", bytes(image))
                if holes_of(blocks) != BAD:
                    problems.append(f"{label}: read.map {blocks}")
                problems += check_map(out, {f"unreadable {BAD[1][0]:#x}": "mapfile"})
        return problems
    return run


def filled_case(t):
    """Without FUSE, as under Wine too: IMAGE with BAD's areas zero-filled,
    then filled with a pattern, each with a mapfile of them written here:
    the same folders and files from both, no complete container over a
    hole, no hole byte in any stream file, the holes from the mapfile."""
    def run():
        problems, runs = [], []
        with tempfile.TemporaryDirectory(prefix="yarnel-recover-") as work:
            for fill in (b"\0", b"\xeeHOLE\xee"):
                image = bytearray(IMAGE)
                for a, b in BAD:
                    image[a:b] = (fill * 512)[:b - a]
                label = "zero-filled" if fill == b"\0" else "pattern-filled"
                with open(os.path.join(work, "img.bin"), "wb") as f:
                    f.write(image)
                with open(os.path.join(work, "img.map"), "w") as f:
                    f.write(mapfile_text(len(image), BAD))
                status, report, folders, blocks = recovered(t, "img.bin", label, ["--mapfile", "img.map"], cwd=work)
                runs.append(folders)
                if status != 2 or not folders:
                    problems.append(f"{label}: status {status}, folders {sorted(folders)}")
                problems += hole_problems(label, report, folders, BAD, "mapfile", bytes(image))
                if holes_of(blocks) != BAD:
                    problems.append(f"{label}: read.map {blocks}")
        if runs[0] != runs[1]:
            problems.append("the zero-filled and the pattern-filled image give other files")
        return problems
    return run


def crowded_case(t):
    """Forty small containers close together, one nested in a chunk of
    each fourth, and a bad sector every 3 KiB among them, through FUSE, with
    and without --nested: no bad sector fails more than twice in a run,
    however many containers lie around it."""
    def run():
        rng = random.Random(41)
        data = bytearray(rng.randbytes(700))
        for k in range(40):
            second = [3072, 1024] if k % 4 == 0 else [1024, 1024]
            frames = valid_frames([[rng.randint(20, 200)] * 2, second] +
                                  [[rng.randint(20, 300)] * 2 for _ in range(rng.randint(1, 4))], seed=100 + k)
            if k % 4 == 0:
                inner = container(valid_frames([[30, 40], [1024, 1024], [5, 6]], seed=200 + k))
                frames[1]["chunks"][0] = rng.randbytes(10) + inner + rng.randbytes(3072 - 10 - len(inner))
            data += container(frames) + rng.randbytes(rng.randint(0, 90))
        bad = [(a, a + 512) for a in range(1536, len(data) - 512, 3072)]
        problems = []
        for args in ([], ["--nested"]):
            with tempfile.TemporaryDirectory(prefix="yarnel-recover-") as work:
                source = os.path.join(work, "src")
                os.mkdir(source)
                with open(os.path.join(source, "many.bin"), "wb") as f:
                    f.write(data)
                with harness.faulty_mount(source, {"many.bin": bad}) as mount:
                    status, report, _, blocks = recovered(t, os.path.join(mount, "many.bin"),
                                                          os.path.join(work, "out"), args)
                    counts = failures_per_sector(mount.reads("many.bin"), bad)
                found = len(report["images"][0]["containers"])
                if status != 2 or found < 30 or max(counts.values(), default=0) > 2 or len(counts) != len(bad):
                    problems.append(f"{args}: status {status}, {found} containers, failed reads per bad sector "
                                    f"{sorted(counts.values())}")
                if holes_of(blocks) != bad:
                    problems.append(f"{args}: read.map's holes {holes_of(blocks)[:4]}..., bad {bad[:4]}...")
        return problems
    return run


def ddrescue_case(t):
    """GNU ddrescue's own image and mapfile of IMAGE on the failing FUSE
    disk (ddrescue -n: the areas around bad sectors left unread, zeros):
    the same folders and files as over a disk that fails where its holes
    are, the holes unreadable from the mapfile."""
    def run():
        if shutil.which("ddrescue") is None:
            raise harness.Skip("GNU ddrescue is not installed (Debian's gddrescue)")
        problems = []
        with tempfile.TemporaryDirectory(prefix="yarnel-recover-") as work:
            source = os.path.join(work, "src")
            os.mkdir(source)
            with open(os.path.join(source, "img.bin"), "wb") as f:
                f.write(IMAGE)
            image, mapfile = os.path.join(work, "img.bin"), os.path.join(work, "img.map")
            with harness.faulty_mount(source, {"img.bin": BAD}) as mount:
                r = subprocess.run(["ddrescue", "-n", "-q", os.path.join(mount, "img.bin"), image, mapfile],
                                   capture_output=True, timeout=120)
                if r.returncode != 0:
                    return [f"ddrescue: status {r.returncode}, {r.stderr[-300:]!r}"]
            with open(mapfile) as f:
                holes = holes_of(map_blocks(f.read()))
            if not holes or any(not any(a <= x and y <= b for a, b in holes) for x, y in BAD):
                return [f"ddrescue's holes {holes} do not hold the bad sectors {BAD}"]
            status, report, from_image, _ = recovered(t, image, os.path.join(work, "out"), ["--mapfile", mapfile])
            with harness.faulty_mount(source, {"img.bin": holes}) as mount:
                _, _, over_faults, _ = recovered(t, os.path.join(mount, "img.bin"), os.path.join(work, "faults"))
            if status != 2 or from_image != over_faults:
                problems.append(f"status {status}, folders {sorted(from_image)}, over FUSE {sorted(over_faults)}, "
                                f"files {'the same' if from_image == over_faults else 'differ'}")
            problems += hole_problems("ddrescue's image", report, from_image, holes, "mapfile", IMAGE)
        return problems
    return run


def scrape_case(t):
    """A dead zone of 1 MiB in the noise after IMAGE, through FUSE: without
    --scrape its inside is not tried (? in read.map), with it every sector
    is (- only); either way report.json's ranges are the zone, from reads."""
    def run():
        data = IMAGE + random.Random(51).randbytes(3 << 20)
        zone = (len(IMAGE) // 512 * 512 + (1 << 20) + 1536, len(IMAGE) // 512 * 512 + (2 << 20) + 2560)
        problems = []
        for args in ([], ["--scrape"]):
            with tempfile.TemporaryDirectory(prefix="yarnel-recover-") as work:
                source = os.path.join(work, "src")
                os.mkdir(source)
                with open(os.path.join(source, "img.bin"), "wb") as f:
                    f.write(data)
                with harness.faulty_mount(source, {"img.bin": [zone]}) as mount:
                    status, report, _, blocks = recovered(t, os.path.join(mount, "img.bin"),
                                                          os.path.join(work, "out"), args)
                untried = [(a, b) for a, b, c in blocks if c == "?"]
                ranges = report["images"][0]["unreadable"]
                if status != 2 or holes_of(blocks) != [zone] or bool(untried) == bool(args):
                    problems.append(f"{args}: status {status}, read.map {[b for b in blocks if b[2] != '+']}")
                if ([(r["from"], r["to"]) for r in ranges] != [zone] or {r["source"] for r in ranges} != {"read"}):
                    problems.append(f"{args}: unreadable {ranges}")
        return problems
    return run


def retries_case(t):
    """A sector of G that reads on its third try: with --retries 4 G is
    complete and its files Yarnel's; without, it is not."""
    def run():
        problems = []
        at = (AT["G"] + 1024) // 512 * 512
        flaky = [at, at + 512, {"fails": 2}]
        for args, want in (([], "salvaged"), (["--retries", "4"], "complete")):
            with tempfile.TemporaryDirectory(prefix="yarnel-recover-") as work:
                source = os.path.join(work, "src")
                os.mkdir(source)
                with open(os.path.join(source, "img.bin"), "wb") as f:
                    f.write(IMAGE)
                with harness.faulty_mount(source, {"img.bin": [flaky]}) as mount:
                    _, report, folders, _ = recovered(t, os.path.join(mount, "img.bin"), os.path.join(work, "out"),
                                                      args)
                g = [c for c in report["images"][0]["containers"] if c["offset"] == AT["G"]]
                if not g or g[0]["status"] != want:
                    problems.append(f"{args}: G {g}")
                elif want == "complete":
                    with open(os.path.join(work, "img.bin"), "wb") as f:
                        f.write(IMAGE)
                    ref = reference(t, work, os.path.join(work, "img.bin"), "G", "complete")
                    if folders.get(g[0]["folder"]) != ref:
                        problems.append(f"{args}: G's files are not Yarnel's")
        return problems
    return run


def bad_mapfile_cases(t, target):
    """A bad mapfile is refused with its line before DIR is made: status 1."""
    cases = []
    for label, text, why in [
            ("overlapping blocks", "0 +\n0 0x100 +\n0x80 0x100 -\n", "line 3: a block that overlaps the one before it"),
            ("an unknown status", "# a comment\r\n0 +\r\n0 0x100 x\r\n", "line 3: not a block status: x"),
            ("a torn last line", "0 +\n0 0x100 +\n0x100 0x1", "line 3: torn: no end of line")]:
        cases.append(plain_case(t, target, f"--mapfile with {label}: refused", ["--mapfile", "m.map", "-o", "out", "w.bin"],
                                {"w.bin": whole_only(), "m.map": text.encode()}, 1, "",
                                r"Yarnel-recover: --mapfile m\.map: " + re.escape(why) + r"\nusage: [^\n]+\n",
                                lambda d: [] if not os.path.exists(os.path.join(d, "out")) else ["out was made"]))
    cases.append(plain_case(t, target, "--mapfile with two IMAGEs: refused", ["--mapfile", "m.map", "-o", "out", "w.bin",
                                                                             "v.bin"],
                            {"w.bin": whole_only(), "v.bin": whole_only(), "m.map": b"0 +\n0 0x100 +\n"}, 1, "",
                            r"Yarnel-recover: --mapfile: a mapfile is of one IMAGE\nusage: [^\n]+\n",
                            lambda d: [] if not os.path.exists(os.path.join(d, "out")) else ["out was made"]))
    return cases


def plain_case(t, target, name, args, files, status, out_pattern, err_pattern, check=None, dirs=()):
    def run():
        def body(directory, before):
            got, out, err = harness.run(t["Yarnel-recover"] + args, directory, target)
            problems = [] if got == status else [f"status {got}, expected {status}"]
            if not re.fullmatch(out_pattern.encode(), out):
                problems.append(f"stdout {out!r}")
            if not re.fullmatch(err_pattern.encode(), err):
                problems.append(f"stderr {err!r}")
            if check:
                problems += check(directory)
            return problems
        return harness.in_fresh_directory(files, body, dirs)
    return Case(name, run)


def untouched(names):
    def check(directory):
        there = sorted(os.listdir(os.path.join(directory, "out")))
        return [] if there == names else [f"out holds {there}, expected {names}"]
    return check


# The start of a PNG file: signature and header chunk, 1 by 1, 8-bit RGB.
PNG_START = (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0) +
             struct.pack(">I", zlib.crc32(b"IHDR" + struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))))


def whole_only():
    """Noise, then a whole container of two streams, the first a PNG file's
    start, then noise."""
    rng = random.Random(11)
    frames = valid_frames([[5, 6], [1024, 1024], [7, 8]], seed=12)
    frames[0]["chunks"][0] = PNG_START
    return rng.randbytes(1000) + container(frames) + rng.randbytes(9)


def has_libmagic(t):
    help_text = subprocess.run(t["Yarnel-recover"] + ["--help"], capture_output=True).stdout
    return b"no libmagic" not in help_text


def overlapping():
    """A container cut short, whose last chunks run into the first bytes of
    the complete one right after it, and that one's frames."""
    a = container(valid_frames([[7, 30], [1000, 1048], [40, 12]], seed=31))
    b_frames = valid_frames([[9, 4], [1024, 1024], [5, 6]], seed=32)
    return a[:-20] + container(b_frames), len(a) - 20, b_frames


def plain_cases(t, target):
    usage = r"Yarnel-recover: [^\n]+\nusage: Yarnel-recover [^\n]+\n"
    report = r"Yarnel-recover\.cpp:\d+:main: "

    magic = has_libmagic(t)

    def status_zero(directory):
        report_json = json.load(open(os.path.join(directory, "out", "report.json")))
        totals = report_json["totals"]
        want = {"images": 1, "containers": 1, "complete": 1, "salvaged": 0, "unrecoverable": 0}
        problems = [] if all(totals[k] == v for k, v in want.items()) else [f"totals {totals}"]
        # The kinds, as libmagic tells them: null where the build has none.
        files = report_json["images"][0]["containers"][0]["files"]
        kinds = [(f["mime"], (f["kind"] or "").split(",")[0]) for f in files]
        want_kinds = [("image/png", "PNG image data"), ("application/octet-stream", "data")] if magic else [
            (None, ""), (None, "")]
        if kinds != want_kinds:
            problems.append(f"kinds {kinds}, expected {want_kinds}")
        return problems

    def nothing(directory):
        report_json = json.load(open(os.path.join(directory, "out", "report.json")))
        return [] if report_json["totals"]["containers"] == 0 else [f"totals {report_json['totals']}"]

    def json_out(directory):
        return []

    shared, second, second_frames = overlapping()

    # A name that is not UTF-8, with a control in it.
    odd_name = os.fsdecode(b"d\xe9\x01k")

    def odd_map(directory):
        if target != "posix":
            raise harness.Skip("a file name that is not UTF-8 is a POSIX one")
        out_dir = os.path.join(directory, "out")
        problems = check_map(out_dir, {})
        if problems:
            return problems
        svg = open(os.path.join(out_dir, "map.svg"), encoding="utf-8").read()
        return [] if "d\ufffd\\x01k" in svg else ["map.svg does not name d\ufffd\\x01k"]

    def both_recovered(directory):
        report_json = json.load(open(os.path.join(directory, "out", "report.json")))
        got = [(c["offset"], c["status"], c["inside"], c["overlaps"]) for c in report_json["images"][0]["containers"]]
        want = [(0, "complete", None, None), (second, "complete", None, 0)]
        problems = [] if got == want else [f"containers {got}, expected {want}"]
        folder = os.path.join(directory, "out", f"s.bin@{second:#x}")
        want_files = {f"stream_{i:03d}": data for i, data in enumerate(streams(second_frames))}
        if not os.path.isdir(folder) or files_of(folder) != want_files:
            problems.append(f"{folder}: not the second container's streams")
        return problems

    return [
        plain_case(t, target, "only whole containers: status 0", ["-o", "out", "w.bin"], {"w.bin": whole_only()}, 0,
                   r"w\.bin: 0x3e8 complete: 2 streams, 3 frames, \d+ bytes -> out/w\.bin@0x3e8\n"
                   r"1 image, 1 container: 1 complete, 0 salvaged \(0 frames lost\), 0 unrecoverable; "
                   r"0 unreadable ranges \(0 bytes\); 2 stream files, [\d.]+ (KiB|bytes)\n", "", status_zero),
        plain_case(t, target, "nothing found: status 1", ["-o", "out", "r.bin"], {"r.bin": random.Random(5).randbytes(5000)},
                   1, r"1 image, 0 containers: [^\n]+\n", "", nothing),
        plain_case(t, target, "--json prints report.json", ["--json", "--output", "out", "w.bin"], {"w.bin": whole_only()},
                   0, r"\{\"images\":\[\{\"path\":\"w\.bin\",.*\"stopped\":null\}\n", "",
                   lambda d: [] if open(os.path.join(d, "out", "report.json"), "rb").read().endswith(b"null}\n")
                   else ["report.json differs"]),
        plain_case(t, target, "one that starts in a container and ends past it: both recovered, status 2",
                   ["-o", "out", "s.bin"], {"s.bin": shared}, 2,
                   r"s\.bin: 0x0 complete: 2 streams, 3 frames, \d+ bytes -> out/s\.bin@0x0\n"
                   rf"s\.bin: {second:#x} \(overlaps 0x0\) complete: 2 streams, 3 frames, \d+ bytes -> "
                   rf"out/s\.bin@{second:#x}\n1 image, 2 containers: 2 complete, [^\n]+\n", "", both_recovered),
        plain_case(t, target, "map.svg is XML for an image name that is not UTF-8", ["-o", "out", odd_name],
                   {odd_name: whole_only()}, 0, r"(?s).*", "", odd_map),
        plain_case(t, target, "DIR not empty: refused, nothing written", ["-o", "out", "w.bin"],
                   {"w.bin": whole_only(), "out/keep": b"precious"}, 1, "",
                   report + r"out: not empty\n", untouched(["keep"]), dirs=["out"]),
        plain_case(t, target, "DIR is a file: refused", ["-o", "w.bin", "w.bin"], {"w.bin": whole_only()}, 1, "",
                   report + r"w\.bin: Not a directory\n"),
        plain_case(t, target, "an empty DIR is used", ["-o", "out", "w.bin"], {"w.bin": whole_only()}, 0,
                   r"w\.bin: 0x3e8 complete[^\n]+\n1 image[^\n]+\n", "", untouched(["domain.map", "map.svg", "read.map", "report.json", "w.bin@0x3e8"]),
                   dirs=["out"]),
        plain_case(t, target, "a missing IMAGE: refused", ["-o", "out", "none.bin"], {}, 1, "",
                   report + r"none\.bin: No such file or directory\n",
                   lambda d: [] if not os.path.exists(os.path.join(d, "out")) else ["out was made"]),
        plain_case(t, target, "two IMAGEs of one name: refused", ["-o", "out", "w.bin", "sub/w.bin"],
                   {"w.bin": whole_only(), "sub/w.bin": whole_only()}, 1, "",
                   report + r"w\.bin and sub/w\.bin have one name: their folders would be one\n", dirs=["sub"]),
        plain_case(t, target, "no -o: usage error, status 1", ["w.bin"], {"w.bin": whole_only()}, 1, "", usage),
        plain_case(t, target, "no IMAGE: usage error, status 1", ["-o", "out"], {}, 1, "", usage),
        plain_case(t, target, "an unknown option: usage error, status 1", ["-x", "-o", "out", "w.bin"],
                   {"w.bin": whole_only()}, 1, "", usage),
        plain_case(t, target, "--help", ["--help"], {}, 0, r"(?s)usage: Yarnel-recover [^\n]+\n.*Exit status.*", ""),
        plain_case(t, target, "--version", ["--version"], {}, 0, r"Yarnel-recover 0\.0\n", ""),
    ]


def big_container(frames, chunk, streams=2, seed=21):
    """A container of frames frames, chunk bytes per stream each; the second
    frame's chunks fit the stream count rule."""
    sizes = [[chunk] * streams for _ in range(frames)]
    sizes[1] = [2048 * (chunk // 1024)] + [0] * (streams - 1) if streams > 1 else [2048 * (chunk // 2048 + 1)]
    return valid_frames(sizes, seed=seed)


def whole_frames(folder, frames, count):
    """Problems unless the files in folder hold the first k frames of each
    stream whole, for one k; returns (problems, k)."""
    streams = [b"".join(f["chunks"][i] for f in frames) for i in range(count)]
    got = files_of(folder)
    names = [f"stream_{i:03d}" for i in range(count)]
    if sorted(got) != names:
        return [f"files {sorted(got)}"], None
    for k in range(len(frames) + 1):
        if all(got[names[i]] == b"".join(f["chunks"][i] for f in frames[:k]) for i in range(count)):
            return [], k
    return [f"not whole frames: {[len(got[n]) for n in names]} of {[len(s) for s in streams]}"], None


def full_disk_case(t):
    """DIR on a 256 KiB tmpfs, a container of 2 MiB: status 1, the container
    cut back to whole frames, report.json saying why."""
    def run():
        frames = big_container(64, 16384)
        data = b"\0" * 512 + container(frames)
        with tempfile.TemporaryDirectory(prefix="yarnel-recover-") as work:
            with open(os.path.join(work, "big.bin"), "wb") as f:
                f.write(data)
            with harness.small_tmpfs(256 << 10) as mount:
                out = os.path.join(mount, "out")
                result = subprocess.run(t["Yarnel-recover"] + ["-o", out, "big.bin"], cwd=work,
                                        capture_output=True, timeout=120)
                problems = [] if result.returncode == 1 else [f"status {result.returncode}, expected 1"]
                if not re.search(rb"No space left on device\n$", result.stderr):
                    problems.append(f"stderr {result.stderr!r}")
                report = json.load(open(os.path.join(out, "report.json")))
                if "No space left on device" not in (report["stopped"] or ""):
                    problems.append(f"stopped {report['stopped']!r}")
                c = report["images"][0]["containers"]
                if len(c) != 1 or not c[0]["interrupted"]:
                    problems.append(f"containers {c}")
                # Cut short by the disk, not broken: still what the scan found.
                elif c[0]["status"] != "complete" or c[0]["fault"]:
                    problems.append(f"status {c[0]['status']!r}, fault {c[0]['fault']!r}")
                if not re.search(rb"big\.bin: 0x200 complete: 2 streams, \d+ frames, \d+ bytes \(cut short\)", result.stdout):
                    problems.append(f"stdout {result.stdout!r}")
                more, k = whole_frames(os.path.join(out, "big.bin@0x200"), frames, 2)
                problems += more
                if c and k is not None and c[0]["frames"] != k:
                    problems.append(f"report says {c[0]['frames']} frames, the files hold {k}")
            # Too small even for the report's room: no report.json of blanks,
            # nothing but what the run could not do.
            with harness.small_tmpfs(12 << 10) as mount:
                out = os.path.join(mount, "out")
                result = subprocess.run(t["Yarnel-recover"] + ["-o", out, "big.bin"], cwd=work,
                                        capture_output=True, timeout=120)
                if result.returncode != 1 or not re.search(rb"No space left on device\n$", result.stderr):
                    problems.append(f"12 KiB: status {result.returncode}, stderr {result.stderr!r}")
                left = sorted(os.listdir(out)) if os.path.isdir(out) else []
                if "report.json" in left or ".report.json.tmp" in left:
                    problems.append(f"12 KiB: left {left}")
            return problems
    return run


def signal_case(t):
    """SIGTERM while a container is written, its later bytes on a slow disk
    (reads there answer after 3 s): status 1 soon after, the container cut
    back to whole frames, report.json written and saying it was
    interrupted."""
    def run():
        frames = big_container(96, 65536, streams=1)
        data = container(frames)
        slow = [3 << 20, (3 << 20) + 4096, {"delay": 3}]
        with tempfile.TemporaryDirectory(prefix="yarnel-recover-") as work:
            source = os.path.join(work, "src")
            os.mkdir(source)
            with open(os.path.join(source, "slow.bin"), "wb") as f:
                f.write(data)
            with harness.faulty_mount(source, {"slow.bin": [slow]}) as mount:
                out = os.path.join(work, "out")
                process = subprocess.Popen(t["Yarnel-recover"] + ["-o", out, os.path.join(mount, "slow.bin")],
                                           cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                first = os.path.join(out, "slow.bin@0x0", "stream_000")
                deadline = time.monotonic() + 60
                while not os.path.exists(first) and process.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.02)
                if process.poll() is not None:
                    return [f"ended before its files were made: status {process.returncode}"]
                process.send_signal(signal.SIGTERM)
                sent = time.monotonic()
                out_bytes, err = process.communicate(timeout=60)
                took = time.monotonic() - sent
                problems = [] if process.returncode == 1 else [f"status {process.returncode}, expected 1"]
                if took > 4.5:
                    problems.append(f"ended {took:.1f} s after the signal")
                if not re.fullmatch(rb"Yarnel-recover\.cpp:\d+:main: interrupted by SIGTERM\n", err):
                    problems.append(f"stderr {err!r}")
                report = json.load(open(os.path.join(out, "report.json")))
                if report["stopped"] != "interrupted by SIGTERM":
                    problems.append(f"stopped {report['stopped']!r}")
                c = report["images"][0]["containers"]
                if len(c) != 1 or not c[0]["interrupted"] or c[0]["frames"] >= len(frames):
                    problems.append(f"containers {c}")
                more, k = whole_frames(os.path.join(out, "slow.bin@0x0"), frames, 1)
                problems += more
                if c and k is not None and c[0]["frames"] != k:
                    problems.append(f"report says {c[0]['frames']} frames, the files hold {k}")
                return problems
    return run


def info_kinds_case(t):
    """Yarnel-info --kinds on the FUSE file system: the kinds of both
    streams, told from the chunks that fill their first 64 KiB; the middle
    of every later chunk is never read."""
    def run():
        chunk = 256 << 10
        frames = valid_frames([[chunk, chunk]] * 6, seed=31)
        frames[0]["chunks"][0] = PNG_START + frames[0]["chunks"][0][len(PNG_START):]
        data = container(frames)
        with tempfile.TemporaryDirectory(prefix="yarnel-recover-") as work:
            source = os.path.join(work, "src")
            os.mkdir(source)
            with open(os.path.join(source, "k.bin"), "wb") as f:
                f.write(data)
            with harness.faulty_mount(source, {"k.bin": []}) as mount:
                result = subprocess.run(t["Yarnel-info"] + ["--json", "--kinds", os.path.join(mount, "k.bin")],
                                        capture_output=True, timeout=60)
                problems = [] if result.returncode == 0 else [f"status {result.returncode}: {result.stderr!r}"]
                try:
                    kinds = json.loads(result.stdout)["kinds"]
                except (ValueError, KeyError) as e:
                    return problems + [f"stdout {result.stdout[:200]!r}: {e}"]
                want = [("image/png", "PNG image data"), ("application/octet-stream", "data")]
                if not has_libmagic(t):
                    want = [(None, ""), (None, "")]
                got = [(k["mime"], (k["kind"] or "").split(",")[0]) for k in kinds]
                if got != want:
                    problems.append(f"kinds {got}, expected {want}")
                at = 40
                for k, f in enumerate(frames):
                    at += 8 + 8
                    for c in f["chunks"]:
                        # The middle of each chunk after the first 64 KiB of
                        # its stream; stdio's buffer may touch its ends.
                        if k >= 1 and mount.tries("k.bin", at + (64 << 10), at + len(c) - (64 << 10)):
                            problems.append(f"frame {k}: the chunk at {at} was read")
                        at += len(c)
                return problems
    return run


def nested_in_a_chunk_case(t):
    """A broken container O whose frame 2 holds a complete container I in a
    chunk, O's frame 4 damaged after it: I is O's data there, not where O
    ends, so O's folder holds what Yarnel-salvage keeps of O (its frames
    after I too), and I gets a folder of its own."""
    def run():
        rng = random.Random(12)
        inner = container(valid_frames([[30, 40], [1024, 1024], [50, 60]], seed=8))
        frames = valid_frames([[300, 400], [1000, 1048], [len(inner) + 50, 200], [300, 300], [500, 500],
                               [200, 100]], seed=9)
        frames[2]["chunks"][0] = rng.randbytes(20) + inner + rng.randbytes(30)
        frames[4]["type"] = 7
        image = bytes(1024) + container(frames) + bytes(1024)
        with tempfile.TemporaryDirectory(prefix="yarnel-recover-") as work:
            with open(os.path.join(work, "nest.img"), "wb") as f:
                f.write(image)
            result = subprocess.run(t["Yarnel-recover"] + ["-o", "out", "nest.img"], cwd=work,
                                    capture_output=True, timeout=120)
            problems = [] if result.returncode == 2 else [f"status {result.returncode} {result.stderr!r}"]
            ref = os.path.join(work, "ref")
            os.mkdir(ref)
            subprocess.run(t["Yarnel-salvage"] + ["--prefix", os.path.join(ref, "s"), "nest.img", "1024"], cwd=work,
                           capture_output=True)
            want = {"stream_" + n[2:]: open(os.path.join(ref, n), "rb").read() for n in sorted(os.listdir(ref))}
            outer = os.path.join(work, "out", "nest.img@0x400")
            got = files_of(outer) if os.path.isdir(outer) else {}
            if not want or got != want:
                problems.append(f"O: {sorted((k, len(v)) for k, v in got.items())} against Yarnel-salvage's "
                                f"{sorted((k, len(v)) for k, v in want.items())}")
            at = 1024 + 40 + sum(8 + 8 + sum(len(c) for c in f["chunks"]) for f in frames[:2]) + 8 + 8 + 20
            if not os.path.isdir(os.path.join(work, "out", f"nest.img@{at:#x}")):
                problems.append(f"no folder for I at {at:#x}: {sorted(os.listdir(os.path.join(work, 'out')))}")
            return problems
    return run


def main():
    args, command = parse_args(__doc__)
    t = harness.tools(command, ("Yarnel", "Yarnel-info", "Yarnel-salvage", "Yarnel-recover"))
    cases = [Case("an image of every kind of container", recover_case(t, False)),
             Case("--nested", recover_case(t, True))]
    cases += plain_cases(t, args.target) + bad_mapfile_cases(t, args.target)
    cases.append(Case("holes zero-filled and pattern-filled, with a mapfile of them", filled_case(t)))
    cases.append(Case("a complete container in a chunk of a broken one's sound frame is its data, not its end",
                      nested_in_a_chunk_case(t)))
    linux_only = [Case("unreadable sectors (FUSE)", unreadable_case(t)),
                  Case("DIR on a full tmpfs", full_disk_case(t)),
                  Case("SIGTERM on a slow disk (FUSE)", signal_case(t)),
                  Case("Yarnel-info --kinds reads only the first bytes (FUSE)", info_kinds_case(t)),
                  Case("bad sectors (FUSE), then zero-filled with a mapfile, then read.map given back",
                       mapfile_case(t)),
                  Case("ddrescue's own image and mapfile of the failing disk (FUSE)", ddrescue_case(t)),
                  Case("bad sectors among forty containers, each failing at most twice (FUSE)", crowded_case(t)),
                  Case("--retries: a sector that reads on its third try (FUSE)", retries_case(t)),
                  Case("--scrape: a dead zone's inside tried, else ? in read.map (FUSE)", scrape_case(t))]
    if args.target != "posix":
        def skipped():
            raise harness.Skip("FUSE, tmpfs mounts and POSIX signals are not there for a Windows build")
        linux_only = [Case(c.name, skipped) for c in linux_only]
    cases += linux_only
    if args.k:
        cases = [c for c in cases if args.k in c.name]
    return run_all(cases, lambda c: c.run(), args.jobs)


if __name__ == "__main__":
    sys.exit(main())

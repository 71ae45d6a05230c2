#!/usr/bin/env python3
"""Times Yarnel-scan and Yarnel-salvage against `ddrescue -n` on the same
failing disk: a FUSE mirror (tests/e2e/faultfs.py) of a file of containers
with scattered bad sectors and a dead zone, whose failed reads answer after
--delay seconds each, as a dying disk's do. Prints, for each command, the
failed reads the file system saw, all its reads, and the wall time; the
salvage also run after the scan with the scan's --write-mapfile.

Needs root, /dev/fuse, Debian's python3-fusepy and gddrescue. Not in CI.

    failing_bench.py --binary build/test/Yarnel-scan [--size-mib 256] [--bad 300]
                     [--zone-mib 32] [--delay 0.002] [--work DIR]
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tools"))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
from container import container, valid_frames  # noqa: E402
from harness import faulty_mount  # noqa: E402

SECTOR = 512


def build(size, seed=1):
    """Random bytes with containers of 3 streams every 8 MiB or so; their
    starts."""
    rng = random.Random(seed)
    parts, starts, total = [], [], 0
    while total < size:
        junk = rng.randbytes(rng.randint(1 << 20, 3 << 20))
        sizes = [[rng.randint(300, 3000) for _ in range(3)] for _ in range(2000)]
        sizes[1] = [683, 683, 682]
        body = container(valid_frames(sizes, seed=rng.randint(0, 1 << 30)))
        parts += [junk, body]
        starts.append(total + len(junk))
        total += len(junk) + len(body)
    return b"".join(parts), starts


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="Yarnel-scan; Yarnel-salvage is beside it")
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--bad", type=int, default=300, help="scattered bad sectors")
    parser.add_argument("--zone-mib", type=int, default=32, help="a dead zone of this size in the middle")
    parser.add_argument("--delay", type=float, default=0.002, help="seconds each failed read takes")
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    salvage = os.path.join(os.path.dirname(os.path.abspath(args.binary)), "Yarnel-salvage")
    data, starts = build(args.size_mib << 20)
    rng = random.Random(2)
    sectors = len(data) // SECTOR
    zone_from = len(data) // 2 // SECTOR * SECTOR
    zone = (zone_from, zone_from + (args.zone_mib << 20))
    bad = [(s * SECTOR, s * SECTOR + SECTOR) for s in rng.sample(range(sectors), args.bad)
           if not zone[0] <= s * SECTOR < zone[1]]
    rules = [(a, b) for a, b in bad] + [zone]
    rules += [(a, b, {"delay": args.delay}) for a, b in rules]
    # The container the dead zone cuts, salvaged from its start.
    target = max(s for s in starts if s < zone[0])
    with tempfile.TemporaryDirectory(dir=args.work, prefix="failing-bench-") as work:
        os.mkdir(os.path.join(work, "src"))
        with open(os.path.join(work, "src", "disk.bin"), "wb") as f:
            f.write(data)
        print(f"{len(data)} bytes, {len(bad)} scattered bad sectors, a dead zone of {args.zone_mib} MiB, "
              f"{args.delay} s a failed read")
        with faulty_mount(os.path.join(work, "src"), {"disk.bin": rules}) as mount:
            path = os.path.join(mount, "disk.bin")
            scan_map = os.path.join(work, "scan.map")
            runs = [
                ("Yarnel-scan", [args.binary, "--no-progress", path]),
                ("Yarnel-salvage of the cut container", [salvage, "--no-progress", "--prefix",
                                                         os.path.join(work, "s"), path, str(target)]),
                ("Yarnel-scan --write-mapfile", [args.binary, "--no-progress", "--write-mapfile", scan_map, path]),
                ("then Yarnel-salvage --mapfile", [salvage, "--no-progress", "--mapfile", scan_map, "--prefix",
                                                   os.path.join(work, "m"), path, str(target)]),
                ("ddrescue -n", ["ddrescue", "-n", "-q", path, os.path.join(work, "disk.img"),
                                 os.path.join(work, "disk.map")]),
            ]
            for label, command in runs:
                before = len(mount.reads("disk.bin"))
                began = time.monotonic()
                result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                took = time.monotonic() - began
                reads = mount.reads("disk.bin")[before:]
                failed = sum(1 for r in reads if r[3])
                print(f"{label:40} status {result.returncode}  failed reads {failed:7}  reads {len(reads):7}  "
                      f"{took:7.2f} s")


if __name__ == "__main__":
    main()

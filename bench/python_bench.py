#!/usr/bin/env python3
"""Times the Python module against the programs: yarnel.scan over the scan
benchmark's 1 GiB file (scan_bench.py's, 50 containers in random bytes)
against Yarnel-scan on it, four threads scanning it at once, and a loop over
the frames of a 100,000-frame container against a pure-Python walker of the
same file. Not a test.

Each round runs, in turns, Yarnel-scan FILE (its wall time as a process) and
a fresh /usr/bin/python3 that imports yarnel and lists the candidates (both
the process's wall time and the scan's own, timed inside it), on a warm page
cache; prints the medians and the median of the per-round ratios. Every run
checks the 50 containers.

    PYTHONPATH=build/test/python /usr/bin/python3 bench/python_bench.py --binary build/test/Yarnel-scan
"""
import argparse
import collections
import mmap
import os
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import container  # noqa: E402
from scan_bench import COUNT, MiB, prepare  # noqa: E402

SCAN = """
import sys, time, yarnel
began = time.perf_counter()
found = [c.offset for c in yarnel.scan(sys.argv[1]) if c.status == "complete"]
took = time.perf_counter() - began
print(took, *found)
"""


def python_scan(path):
    began = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", SCAN, path], check=True, capture_output=True, text=True).stdout
    wall = time.perf_counter() - began
    took, *found = out.split()
    return wall, float(took), [int(x) for x in found]


def program_scan(binary, path):
    began = time.perf_counter()
    out = subprocess.run([binary, "--json", path], capture_output=True, text=True).stdout
    wall = time.perf_counter() - began
    return wall, [int(line.split('"offset":')[1].split(",")[0]) for line in out.splitlines() if '"complete"' in line]


Frame = collections.namedtuple("Frame", "index position type next_size chunk_sizes")


def python_frames(path, streams):
    """The walker a user would write without the module: mmap, struct and a
    namedtuple per frame (the stream count given, not deduced)."""
    with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        unpack, sizes_format, step = struct.unpack_from, ">%dI" % streams, 8 + 4 * streams
        position, index = 40, 0
        while True:
            type_, next_size = unpack(">II", m, position)
            sizes = list(unpack(sizes_format, m, position + 8))
            yield Frame(index, position, type_, next_size, sizes)
            if next_size == 0:
                return
            position += step + sum(sizes)
            index += 1


def frames_loop(frames):
    total = 0
    for f in frames:
        total += f.index + f.position + len(f.chunk_sizes)
    return total


def frames_case(work, runs):
    """A loop reading index, position and chunk_sizes of each frame of a
    100,000-frame container: yarnel.frames against the pure-Python walker,
    in turns on a warm page cache; the median of the per-round ratios."""
    path = os.path.join(work, "frames100k.bin")
    frames = 100_000
    if not os.path.exists(path):
        sizes = [[13, 20, 7]] * frames
        sizes[1] = [2048 - 40, 20, 20]
        with open(path, "wb") as f:
            f.write(container.container(container.valid_frames(sizes, seed=3)))
    import yarnel
    mine, theirs, ratios = [], [], []
    for round_ in range(runs):
        for which in ([0, 1] if round_ % 2 == 0 else [1, 0]):
            began = time.perf_counter()
            total = frames_loop(yarnel.frames(path) if which == 0 else python_frames(path, 3))
            (mine if which == 0 else theirs).append(time.perf_counter() - began)
            if which == 0:
                got = total
            else:
                expected = total
        if got != expected:
            raise SystemExit("the walks differ")
        ratios.append(mine[-1] / theirs[-1])
    print(f"frames of a {frames:,}-frame container ({os.path.getsize(path) / MiB:.1f} MiB), reading index, position "
          f"and chunk_sizes: yarnel.frames median {statistics.median(mine) * 1000:.1f} ms, pure-Python walker "
          f"median {statistics.median(theirs) * 1000:.1f} ms (ratio {statistics.median(ratios):.2f}) over {runs} "
          f"rounds", flush=True)


def threads_case(path, runs):
    """One yarnel.scan of the file against four threads scanning it at once."""
    import threading
    import yarnel

    def one():
        if sum(1 for c in yarnel.scan(path) if c.status == "complete") != COUNT:
            raise SystemExit("the scan found otherwise")
    alone, together = [], []
    for _ in range(runs):
        began = time.perf_counter()
        one()
        alone.append(time.perf_counter() - began)
        threads = [threading.Thread(target=one) for _ in range(4)]
        began = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        together.append(time.perf_counter() - began)
    print(f"one yarnel.scan of the 1 GiB file: median {statistics.median(alone):.3f} s; "
          f"four threads scanning it at once: median {statistics.median(together):.3f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="Yarnel-scan")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--work", default=None)
    parser.add_argument("--frames-only", action="store_true", help="only the frames loop")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    work = os.path.abspath(args.work or os.path.join(os.path.dirname(binary), "bench"))
    os.makedirs(work, exist_ok=True)
    frames_case(work, args.runs)
    if args.frames_only:
        return
    path, meta = prepare(work)
    with open(path, "rb") as f:
        while f.read(16 * MiB):
            pass
    program, python_wall, python_scan_only, ratios, ratios_scan = [], [], [], [], []
    for round_ in range(args.runs):
        order = [0, 1] if round_ % 2 == 0 else [1, 0]
        for which in order:
            if which == 0:
                wall, found = program_scan(binary, path)
                program.append(wall)
            else:
                wall, took, found = python_scan(path)
                python_wall.append(wall)
                python_scan_only.append(took)
            if found != meta["offsets"] or len(found) != COUNT:
                raise SystemExit("the scan found otherwise")
        ratios.append(python_wall[-1] / program[-1])
        ratios_scan.append(python_scan_only[-1] / program[-1])
        print(f"round {round_ + 1}: Yarnel-scan {program[-1]:.3f} s, python3 + yarnel.scan {python_wall[-1]:.3f} s "
              f"(the scan {python_scan_only[-1]:.3f} s)", flush=True)
    print(f"1 GiB, {COUNT} containers: Yarnel-scan median {statistics.median(program):.3f} s; "
          f"python3 process median {statistics.median(python_wall):.3f} s (ratio {statistics.median(ratios):.2f}); "
          f"yarnel.scan itself median {statistics.median(python_scan_only):.3f} s "
          f"(ratio {statistics.median(ratios_scan):.2f})")
    threads_case(path, args.runs)


if __name__ == "__main__":
    main()

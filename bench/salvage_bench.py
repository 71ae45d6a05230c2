#!/usr/bin/env python3
"""Times Yarnel-salvage: against Yarnel on the intact containers of
run_bench.py (cases A, B, C), and against `cat IN > /dev/null` on a container
with a 100 MiB run of random bytes between two frames (case R), which the
salvage must search through to find the frames after it, and on one with
16 MiB of crafted frame headers there instead (case X), every one of them a
candidate whose next frame lies a MiB or more on, outside the search block.

The two commands of a case alternate, several runs each, in an order that
turns round from run to run, on a warm page cache; outputs are removed, and
dirty pages written back, outside the timed span. Prints per case the median
of the per-run ratios with their range, and the salvage's peak resident
memory. Every run's output sizes are checked, and the first run's bytes; for
R and X, that the salvage finds the one gap.

The intact cases run where the containers are made (--work, the file system
a user splits on: ext4 on most Linux machines), and again with the container
and its stream files copied into --tmpfs (default /dev/shm, when it is a
tmpfs; `--tmpfs none` skips it), since the two file systems write the stream
files out differently. The table names each row's file system.

    salvage_bench.py --binary build/test/Yarnel-salvage [--runs 9] [--work DIR] [--cases A,B,C,R,X] [--cpu N]
                     [--tmpfs DIR|none]
"""
import argparse
import datetime
import hashlib
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import run_bench  # noqa: E402
from container import container, streams, valid_frames  # noqa: E402

MiB = 1 << 20
RANDOM_RUN = 100 * MiB
CRAFTED_RUN = 16 * MiB
# Room after the crafted run, so that the frames its headers point at lie
# within the file and must be read to be ruled out.
CRAFTED_ROOM = 5 * MiB


def prepare_resync(work):
    """Three frames, 100 MiB of random bytes, then three more: the salvage
    meets a bad type after the third frame and finds the fourth past the run."""
    path = os.path.join(work, "R.bin")
    frames = valid_frames([[700, 1341, 300], [1000, 548, 500], [4000, 0, 123], [5, 5000, 2], [64, 64, 64],
                           [9, 8, 7]], seed=31)
    good = container(frames)
    cut = 40 + sum(8 + 12 + sum(len(c) for c in f["chunks"]) for f in frames[:3])
    if not os.path.exists(path) or os.path.getsize(path) != len(good) + RANDOM_RUN:
        print("generating R: 100 MiB of random bytes between two frames", flush=True)
        rng = random.Random(32)
        with open(path, "wb") as out:
            out.write(good[:cut])
            for _ in range(RANDOM_RUN // MiB):
                out.write(rng.randbytes(MiB))
            out.write(good[cut:])
    true = streams(frames)
    meta = {"lengths": [len(s) for s in true], "digests": [hashlib.sha256(s).hexdigest() for s in true]}
    return path, meta, cut


def prepare_crafted(work):
    """Three frames, 16 MiB of frame headers of three streams whose first
    chunk is 1 to 4 MiB, 5 MiB of zeros, then three more frames."""
    path = os.path.join(work, "X.bin")
    frames = valid_frames([[700, 1341, 300], [1000, 548, 500], [4000, 0, 123], [5, 5000, 2], [64, 64, 64],
                           [9, 8, 7]], seed=31)
    good = container(frames)
    cut = 40 + sum(8 + 12 + sum(len(c) for c in f["chunks"]) for f in frames[:3])
    run = CRAFTED_RUN + CRAFTED_ROOM
    if not os.path.exists(path) or os.path.getsize(path) != len(good) + run:
        print("generating X: 16 MiB of crafted frame headers between two frames", flush=True)
        rng = random.Random(33)
        headers = b"".join(struct.pack(">5I", 3, rng.randrange(1, 1 << 30), rng.randrange(MiB, 4 * MiB), 0, 0)
                           for _ in range(CRAFTED_RUN // 20))
        with open(path, "wb") as out:
            out.write(good[:cut])
            out.write(headers + bytes(run - len(headers)))
            out.write(good[cut:])
    true = streams(frames)
    meta = {"lengths": [len(s) for s in true], "digests": [hashlib.sha256(s).hexdigest() for s in true]}
    return path, meta, cut, run


class Timer(run_bench.Timer):
    """run_bench's timer, but a salvage past damage ends with status 3."""

    def run(self, command, stdout=subprocess.DEVNULL):
        start = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", self.rss_file] + self.prefix + command,
                                stdout=stdout, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if result.returncode not in (0, 3):
            raise SystemExit(f"{command[0]} failed with status {result.returncode}: {result.stderr!r}")
        with open(self.rss_file) as f:
            return elapsed, int(f.read().split()[-1])


def file_system(path):
    """The type of the file system that holds path, from the mount table."""
    path = os.path.realpath(path)
    best, kind = "", "unknown"
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            point = fields[1].replace("\\040", " ")
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best):
                best, kind = point, fields[2]
    return kind


def check_gap(salvage, path, name, cut, run):
    """The salvage finds the one gap the run of bytes is."""
    report = subprocess.run([salvage, "--json", path], capture_output=True)
    gaps = json.loads(report.stdout)["gaps"]
    if report.returncode != 3 or [(g["from"], g["to"]) for g in gaps] != [(cut, cut + run)]:
        raise SystemExit(f"{name}: status {report.returncode}, gaps {gaps}")


def time_case(timer, salvage, path, meta, count, baseline, runs):
    """The salvage and its baseline in turns on path: the median ratio with
    its range, the times, and the salvage's peak memory."""
    outs = run_bench.outputs_of(path, count)
    run_bench.warm(path)

    def timed(command, checked):
        def one(run_number):
            if command[0] == "cat":
                with open(os.devnull, "wb") as null:
                    result = timer.run(command, null)
            else:
                result = timer.run(command)
            if checked:
                run_bench.check_outputs(os.path.basename(command[0]), path, meta, with_bytes=run_number == 0)
            run_bench.remove(outs)
            return result
        return one

    results = run_bench.alternate({"salvage": timed([salvage, path], True),
                                   "baseline": timed(baseline, baseline[0] != "cat")}, runs)
    times = {k: [r[0] for r in v] for k, v in results.items()}
    peak = max(r[1] for r in results["salvage"])
    ratio = run_bench.median_ratio(times["salvage"], times["baseline"])
    return ratio, times, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="the Yarnel-salvage binary; Yarnel is beside it")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--work", default=None, help="folder for the containers (default: beside the binary)")
    parser.add_argument("--cases", default="A,B,C,R,X")
    parser.add_argument("--cpu", type=int, default=None, help="pin the timed commands to this CPU")
    parser.add_argument("--tmpfs", default="/dev/shm",
                        help="a tmpfs folder to time the intact cases in too, or none")
    args = parser.parse_args()
    salvage = os.path.abspath(args.binary)
    yarnel = os.path.join(os.path.dirname(salvage), "Yarnel")
    work = args.work or os.path.join(os.path.dirname(salvage), "bench")
    os.makedirs(work, exist_ok=True)
    timer = Timer(work, args.cpu)
    places = [work]
    if args.tmpfs != "none":
        if file_system(args.tmpfs) == "tmpfs" and file_system(work) != "tmpfs":
            places.append(args.tmpfs)
        else:
            print(f"--tmpfs {args.tmpfs}: not a tmpfs apart from {work}; the intact cases run there only",
                  flush=True)
    rows = []
    loads = [run_bench.load_average()]
    for name in args.cases.split(","):
        if name in ("R", "X"):
            if name == "R":
                path, meta, cut = prepare_resync(work)
                run, label = RANDOM_RUN, "100 MiB of random bytes between two frames"
            else:
                path, meta, cut, run = prepare_crafted(work)
                label = "16 MiB of crafted frame headers between two frames"
            check_gap(salvage, path, name, cut, run)
            result = time_case(timer, salvage, path, meta, 3, ["cat", path], args.runs)
            rows.append((name, label, "cat > /dev/null", file_system(path)) + result)
            print(f"{name}: salvage/cat {run_bench.cell(result[0])}", flush=True)
            loads.append(run_bench.load_average())
            continue
        case = run_bench.CASES[name]
        made, meta = run_bench.prepare(work, name, case)
        for place in places:
            path = made
            if place != work:
                path = os.path.join(place, os.path.basename(made))
                shutil.copyfile(made, path)
            try:
                result = time_case(timer, salvage, path, meta, len(meta["lengths"]), [yarnel, path], args.runs)
            finally:
                if path != made:
                    run_bench.remove([path])
            rows.append((name, case["label"], "Yarnel", file_system(path)) + result)
            print(f"{name} on {file_system(path)}: salvage/Yarnel {run_bench.cell(result[0])}", flush=True)
            loads.append(run_bench.load_average())
    print()
    print(f"Measured on {datetime.date.today().isoformat()} on {run_bench.machine()}; "
          f"load average (1, 5, 15 min) at the start and after each case: {'; '.join(loads)}")
    print()
    print(f"| case | container | file system | baseline | salvage/baseline (median of {args.runs}, range) "
          "| salvage s | baseline s | salvage peak RSS |")
    print("|---|---|---|---|---|---|---|---|")
    for name, label, against, kind, ratio, times, peak in rows:
        print(f"| {name} | {label} | {kind} | {against} | {run_bench.cell(ratio)} "
              f"| {statistics.median(times['salvage']):.3f} | {statistics.median(times['baseline']):.3f} "
              f"| {peak / 1024:.1f} MiB |")


if __name__ == "__main__":
    main()

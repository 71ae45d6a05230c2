#!/usr/bin/env python3
"""Times Yarnel-salvage: against Yarnel on the intact containers of
run_bench.py (cases A, B, C), and against `cat IN > /dev/null` on a container
with a 100 MiB run of random bytes between two frames (case R), which the
salvage must search through to find the frames after it.

The two commands of a case alternate, several runs each, on a warm page
cache; outputs are removed, and dirty pages written back, outside the timed
span. Prints per case the median of the per-run ratios. Every run's output
sizes are checked, and the first run's bytes.

    salvage_bench.py --binary build/test/Yarnel-salvage [--runs 9] [--work DIR] [--cases A,B,C,R]
"""
import argparse
import hashlib
import json
import os
import random
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import run_bench  # noqa: E402
from container import container, streams, valid_frames  # noqa: E402

MiB = 1 << 20
RANDOM_RUN = 100 * MiB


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


def warm(path):
    with open(path, "rb") as f:
        while f.read(16 * MiB):
            pass


def paired(first, second, runs, after_second):
    """Alternating timed runs of two commands; returns the median ratio
    second/first and the median times."""
    rss = first["rss"]
    ratios, a_times, b_times = [], [], []
    for run in range(runs):
        os.sync()
        a, _ = run_bench.timed(first["command"], first["stdout"](), rss)
        first["after"]()
        os.sync()
        b = timed_any_status(second["command"], rss)
        after_second(run)
        ratios.append(b / a)
        a_times.append(a)
        b_times.append(b)
    return statistics.median(ratios), statistics.median(a_times), statistics.median(b_times)


def timed_any_status(command, rss_file):
    """Wall time as run_bench.timed takes it; a salvage past damage ends
    with status 3."""
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + command,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode not in (0, 3):
        raise SystemExit(f"{command[0]} failed with status {result.returncode}: {result.stderr!r}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="the Yarnel-salvage binary; Yarnel is beside it")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--work", default=None, help="folder for the containers (default: beside the binary)")
    parser.add_argument("--cases", default="A,B,C,R")
    args = parser.parse_args()
    salvage = os.path.abspath(args.binary)
    yarnel = os.path.join(os.path.dirname(salvage), "Yarnel")
    work = args.work or os.path.join(os.path.dirname(salvage), "bench")
    os.makedirs(work, exist_ok=True)
    rows = []
    for name in args.cases.split(","):
        if name == "R":
            path, meta, cut = prepare_resync(work)
            outs = run_bench.outputs_of(path, 3)
            warm(path)

            def check_resync(run):
                run_bench.check_outputs(path, meta, with_bytes=run == 0)
                if run == 0:
                    report = subprocess.run([salvage, "--json", path], capture_output=True)
                    gaps = json.loads(report.stdout)["gaps"]
                    if report.returncode != 3 or [(g["from"], g["to"]) for g in gaps] != [(cut, cut + RANDOM_RUN)]:
                        raise SystemExit(f"R: status {report.returncode}, gaps {gaps}")
                run_bench.remove(outs)

            cat = {"command": ["cat", path], "stdout": lambda: open(os.devnull, "wb"), "after": lambda: None,
                   "rss": path + ".rss"}
            ratio, base, tool = paired(cat, {"command": [salvage, path]}, args.runs, check_resync)
            rows.append((name, "100 MiB of random bytes between two frames", "cat > /dev/null", ratio, tool, base))
        else:
            case = run_bench.CASES[name]
            path, meta = run_bench.prepare(work, name, case)
            outs = run_bench.outputs_of(path, len(meta["lengths"]))
            warm(path)

            def after_yarnel(path=path, meta=meta, outs=outs):
                run_bench.check_outputs(path, meta, with_bytes=False)
                run_bench.remove(outs)

            def check_intact(run, path=path, meta=meta, outs=outs):
                run_bench.check_outputs(path, meta, with_bytes=run == 0)
                run_bench.remove(outs)

            split = {"command": [yarnel, path], "stdout": lambda: subprocess.DEVNULL, "after": after_yarnel,
                     "rss": path + ".rss"}
            ratio, base, tool = paired(split, {"command": [salvage, path]}, args.runs, check_intact)
            rows.append((name, case["label"], "Yarnel", ratio, tool, base))
        print(f"{name}: ratio {rows[-1][3]:.2f}", flush=True)
    print()
    print(f"| case | container | baseline | salvage/baseline (median of {args.runs}) | salvage s | baseline s |")
    print("|---|---|---|---|---|---|")
    for name, label, baseline, ratio, tool, base in rows:
        print(f"| {name} | {label} | {baseline} | {ratio:.2f} | {tool:.3f} | {base:.3f} |")


if __name__ == "__main__":
    main()

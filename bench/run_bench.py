#!/usr/bin/env python3
"""Times Yarnel against `cat IN > OUT` on the same synthetic containers.

For each case the two commands alternate, several runs each, on a warm page
cache; outputs are removed, and dirty pages written back, outside the timed
span. Prints, per case, the
median of the per-run ratios Yarnel/cat and Yarnel's peak resident memory.
Every run's output sizes are checked, and the first run's bytes (SHA-256).

    run_bench.py --binary build/test/Yarnel [--runs 9] [--work DIR] [--cases A,B,C]
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from container import write_synthetic  # noqa: E402

MiB = 1 << 20
CASES = {
    "A": dict(label="1 GiB, 2 streams, 64 KiB chunks", stream_count=2, payload=1024 * MiB,
              chunk_min=65536, chunk_max=65536),
    "B": dict(label="256 MiB, 509 streams, 2 KiB chunks", stream_count=509, payload=256 * MiB,
              chunk_min=2048, chunk_max=2048),
    "C": dict(label="256 MiB, 16 streams, 8-64 byte chunks", stream_count=16, payload=256 * MiB,
              chunk_min=8, chunk_max=64),
}


def prepare(work, name, case):
    """The case's container, generated once and kept with its digests."""
    path = os.path.join(work, f"{name}.bin")
    meta_path = path + ".json"
    params = {k: v for k, v in case.items() if k != "label"}
    if os.path.exists(meta_path) and os.path.exists(path):
        with open(meta_path) as f:
            meta = json.load(f)
        if meta["params"] == params:
            return path, meta
    print(f"generating {name}: {case['label']}", flush=True)
    lengths, digests = write_synthetic(path, **params)
    meta = {"params": params, "lengths": lengths, "digests": digests}
    with open(meta_path, "w") as f:
        json.dump(meta, f)
    return path, meta


def timed(command, stdout, rss_file):
    """Wall time and peak resident memory (KiB) of one command. GNU time
    measures the memory: a child forked from Python would count Python's."""
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + command,
                            stdout=stdout, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"{command[0]} failed with status {result.returncode}: {result.stderr!r}")
    with open(rss_file) as f:
        return elapsed, int(f.read().split()[-1])


def outputs_of(path, count):
    return [f"{path}_{i:03d}" for i in range(count)]


def check_outputs(path, meta, with_bytes):
    for i, out in enumerate(outputs_of(path, len(meta["lengths"]))):
        size = os.path.getsize(out)
        if size != meta["lengths"][i]:
            raise SystemExit(f"{out}: {size} bytes, expected {meta['lengths'][i]}")
        if with_bytes:
            digest = hashlib.sha256()
            with open(out, "rb") as f:
                for block in iter(lambda: f.read(MiB), b""):
                    digest.update(block)
            if digest.hexdigest() != meta["digests"][i]:
                raise SystemExit(f"{out}: bytes differ from the stream")


def remove(paths):
    for p in paths:
        if os.path.exists(p):
            os.remove(p)


def bench(binary, path, meta, runs):
    copy = path + ".cat"
    rss_file = path + ".rss"
    outs = outputs_of(path, len(meta["lengths"]))
    # Warm the page cache with the input.
    with open(path, "rb") as f:
        while f.read(16 * MiB):
            pass
    ratios, yarnel_times, cat_times, peaks = [], [], [], []
    for run in range(runs):
        # Each timed run starts with no dirty pages left by the one before.
        os.sync()
        with open(copy, "wb") as out:
            cat_time, _ = timed(["cat", path], out, rss_file)
        remove([copy])
        os.sync()
        yarnel_time, peak = timed([binary, path], subprocess.DEVNULL, rss_file)
        check_outputs(path, meta, with_bytes=run == 0)
        remove(outs)
        ratios.append(yarnel_time / cat_time)
        yarnel_times.append(yarnel_time)
        cat_times.append(cat_time)
        peaks.append(peak)
    return statistics.median(ratios), statistics.median(yarnel_times), statistics.median(cat_times), max(peaks)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--work", default=None, help="folder for the containers (default: beside the binary)")
    parser.add_argument("--cases", default="A,B,C")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    work = args.work or os.path.join(os.path.dirname(binary), "bench")
    os.makedirs(work, exist_ok=True)
    rows = []
    for name in args.cases.split(","):
        case = CASES[name]
        path, meta = prepare(work, name, case)
        ratio, yarnel_time, cat_time, peak = bench(binary, path, meta, args.runs)
        rows.append((name, case["label"], ratio, yarnel_time, cat_time, peak))
        print(f"{name}: ratio {ratio:.2f}", flush=True)
    print()
    print(f"| case | container | Yarnel/cat (median of {args.runs}) | Yarnel s | cat s | Yarnel peak RSS |")
    print("|---|---|---|---|---|---|")
    for name, label, ratio, yarnel_time, cat_time, peak in rows:
        print(f"| {name} | {label} | {ratio:.2f} | {yarnel_time:.3f} | {cat_time:.3f} | {peak / 1024:.1f} MiB |")


if __name__ == "__main__":
    main()

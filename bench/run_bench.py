#!/usr/bin/env python3
"""Times Yarnel against `cat IN > OUT` and against the floor (bench/floor.cpp,
the least work a split can do) on the same synthetic containers, and the
companions on case A.

The commands of a case alternate, several runs each, in an order that turns
round from run to run, on a warm page cache; outputs are removed, and dirty
pages written back, outside the timed span. Prints per case the medians of
the per-run ratios Yarnel/cat and Yarnel/floor with their range, and Yarnel's
peak resident memory (GNU time). Every run's output sizes are checked, and
the first run's bytes (SHA-256) of Yarnel and of the floor.

Companions, on case A: Yarnel-info against `cat A > /dev/null` (the time cat
takes to read it), and Yarnel-join of A's two streams against `cat S0 S1 >
OUT`, plain and followed by an fsync of OUT, since Yarnel-join puts its
output on the disk before renaming it into place.

--baseline PATH adds another Yarnel, such as a build from before a change, to
the alternation of every case, checked as Yarnel is, and a column with the
medians of the per-run ratios Yarnel/baseline.

The tables printed at the end are the rows of docs/performance.md. --csv PATH
also writes each case's commands with their median times and their ratios to
cat, which bench/chart.py draws.

    run_bench.py --binary build/test/Yarnel [--runs 15] [--work DIR] [--cases A,B,C]
                 [--floor PATH] [--baseline PATH] [--cpu N] [--no-companions] [--csv PATH]
    run_bench.py --binary build/test/Yarnel --sweep [--sweep-runs 5] [--charts DIR]

--sweep times Yarnel, cat and the floor over stream counts and chunk sizes
(256 MiB each) and over container sizes from 64 MiB to 4 GiB for 2 streams,
writes sweep.csv and draws sweep-chunks.png and sweep-size.png (matplotlib,
Debian's python3-matplotlib) into --charts (default: the work folder). Its
containers are generated one at a time and removed after use.
"""
import argparse
import datetime
import hashlib
import json
import os
import platform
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

SWEEP_STREAMS = [1, 2, 16, 128, 509]
SWEEP_CHUNKS = [16, 256, 2048, 65536]
SWEEP_SIZES_MIB = [64, 128, 256, 512, 1024, 2048, 4096]


def prepare(work, name, case, quiet=False):
    """The case's container, generated once and kept with its digests."""
    path = os.path.join(work, f"{name}.bin")
    meta_path = path + ".json"
    params = {k: v for k, v in case.items() if k != "label"}
    if os.path.exists(meta_path) and os.path.exists(path):
        with open(meta_path) as f:
            meta = json.load(f)
        if meta["params"] == params:
            return path, meta
    if not quiet:
        print(f"generating {name}: {case['label']}", flush=True)
    lengths, digests = write_synthetic(path, **params)
    meta = {"params": params, "lengths": lengths, "digests": digests}
    with open(meta_path, "w") as f:
        json.dump(meta, f)
    return path, meta


class Timer:
    """Runs commands under GNU time, pinned to one CPU when asked. GNU time
    measures the memory: a child forked from Python would count Python's."""

    def __init__(self, work, cpu):
        self.rss_file = os.path.join(work, "rss.txt")
        self.prefix = ["taskset", "-c", str(cpu)] if cpu is not None else []

    def run(self, command, stdout=subprocess.DEVNULL):
        """Wall time and peak resident memory (KiB) of one command."""
        start = time.perf_counter()
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", self.rss_file] + self.prefix + command,
                                stdout=stdout, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            raise SystemExit(f"{command[0]} failed with status {result.returncode}: {result.stderr!r}")
        with open(self.rss_file) as f:
            return elapsed, int(f.read().split()[-1])

    def to_file(self, command, path):
        with open(path, "wb") as out:
            return self.run(command, out)


def outputs_of(path, count):
    return [f"{path}_{i:03d}" for i in range(count)]


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MiB), b""):
            digest.update(block)
    return digest.hexdigest()


def check_outputs(who, path, meta, with_bytes):
    for i, out in enumerate(outputs_of(path, len(meta["lengths"]))):
        size = os.path.getsize(out)
        if size != meta["lengths"][i]:
            raise SystemExit(f"{who}: {out}: {size} bytes, expected {meta['lengths'][i]}")
        if with_bytes and sha256_of(out) != meta["digests"][i]:
            raise SystemExit(f"{who}: {out}: bytes differ from the stream")


def remove(paths):
    for p in paths:
        if os.path.exists(p):
            os.remove(p)


def warm(path):
    """Reads a file once, so that the runs find it in the page cache."""
    with open(path, "rb") as f:
        while f.read(16 * MiB):
            pass


def alternate(commands, runs):
    """Runs each command once per run, in an order that turns round from run
    to run, and returns each one's results in run order. A command is a
    function of the run number that returns (seconds, peak KiB); it cleans
    up after itself."""
    results = {name: [] for name in commands}
    names = list(commands)
    for run in range(runs):
        for k in range(len(names)):
            name = names[(run + k) % len(names)]
            # Each timed run starts with no dirty pages left by the one before.
            os.sync()
            results[name].append(commands[name](run))
    return results


def median_ratio(numerators, denominators):
    ratios = [a / b for a, b in zip(numerators, denominators)]
    return statistics.median(ratios), min(ratios), max(ratios)


def bench_split(timer, binary, floor, path, meta, runs, baseline=None):
    """Yarnel, cat, the floor and the baseline Yarnel on one container: their
    times per run and Yarnel's peak memory."""
    copy = path + ".cat"
    outs = outputs_of(path, len(meta["lengths"]))
    warm(path)

    def cat(run):
        result = timer.to_file(["cat", path], copy)
        remove([copy])
        return result

    def split(program, who):
        def one(run):
            result = timer.run([program, path])
            check_outputs(who, path, meta, with_bytes=run == 0)
            remove(outs)
            return result
        return one

    commands = {"cat": cat, "Yarnel": split(binary, "Yarnel")}
    if floor:
        commands["floor"] = split(floor, "floor")
    if baseline:
        commands["baseline"] = split(baseline, "baseline")
    results = alternate(commands, runs)
    return {name: [t for t, _ in r] for name, r in results.items()}, max(m for _, m in results["Yarnel"])


def bench_companions(timer, binary, path, meta, runs):
    """Yarnel-info on the container and Yarnel-join of its streams, each
    against cat."""
    folder = os.path.dirname(binary)
    info, join = os.path.join(folder, "Yarnel-info"), os.path.join(folder, "Yarnel-join")
    streams = outputs_of(path, len(meta["lengths"]))
    joined, copy = path + ".joined", path + ".cat"
    info_out = path + ".info"
    warm(path)
    # The streams to join: Yarnel's own output, checked whole.
    timer.run([binary, path])
    check_outputs("Yarnel", path, meta, with_bytes=True)
    for s in streams:
        warm(s)

    def run_info(run):
        result = timer.to_file([info, path], info_out)
        with open(info_out, "rb") as f:
            if not f.read().endswith(b"\nok\n"):
                raise SystemExit(f"Yarnel-info did not find {path} sound")
        return result

    def cat_read(run):
        return timer.to_file(["cat", path], os.devnull)

    def run_join(run):
        result = timer.run([join, joined] + streams)
        if run == 0:
            check_joined(binary, info, joined, meta)
        remove([joined])
        return result

    cat_fsync = []

    def cat_streams(run):
        result = timer.to_file(["cat"] + streams, copy)
        # coreutils' sync with a file name calls fsync on it.
        cat_fsync.append(result[0] + timer.run(["sync", copy])[0])
        remove([copy])
        return result

    results = alternate({"info": run_info, "cat_read": cat_read}, runs)
    results.update(alternate({"join": run_join, "cat_streams": cat_streams}, runs))
    remove(streams + [info_out])
    times = {name: [t for t, _ in r] for name, r in results.items()}
    times["cat_fsync"] = cat_fsync
    return times


def check_joined(binary, info, joined, meta):
    """The joined container is sound, and Yarnel splits it back into the
    streams."""
    result = subprocess.run([info, "--json", joined], capture_output=True)
    facts = json.loads(result.stdout)
    if result.returncode != 0 or not facts["ok"] or facts["stream_bytes"] != meta["lengths"]:
        raise SystemExit(f"Yarnel-join's {joined} does not hold the streams: {result.stdout!r}")
    subprocess.run([binary, joined], stdout=subprocess.DEVNULL, check=True)
    check_outputs("Yarnel-join", joined, meta, with_bytes=True)
    remove(outputs_of(joined, len(meta["lengths"])))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine():
    cores = os.cpu_count()
    with open("/proc/meminfo") as f:
        memory = int(f.readline().split()[1]) / (1 << 20)
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    system = f"Linux {platform.release()}"
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    system = line.split("=", 1)[1].strip().strip('"') + ", " + system
    except OSError:
        pass
    return f"{model}, {cores} cores, {memory:.0f} GiB, {system}"


def cell(ratio):
    middle, low, high = ratio
    return f"{middle:.2f} ({low:.2f}-{high:.2f})"


def main_bench(args, binary, floor, baseline, work, timer):
    rows = []
    loads = [load_average()]
    companions = None
    for name in args.cases.split(","):
        case = CASES[name]
        path, meta = prepare(work, name, case)
        times, peak = bench_split(timer, binary, floor, path, meta, args.runs, baseline)
        loads.append(load_average())
        to_cat = median_ratio(times["Yarnel"], times["cat"])
        to_floor = median_ratio(times["Yarnel"], times["floor"]) if floor else None
        to_old = median_ratio(times["Yarnel"], times["baseline"]) if baseline else None
        rows.append((name, case["label"], to_cat, to_floor, to_old, times, peak))
        print(f"{name}: Yarnel/cat {cell(to_cat)}" + (f", Yarnel/floor {cell(to_floor)}" if floor else "")
              + (f", Yarnel/baseline {cell(to_old)}" if baseline else ""), flush=True)
        if name == "A" and not args.no_companions:
            companions = bench_companions(timer, binary, path, meta, args.runs)
            loads.append(load_average())

    print()
    print(f"Measured on {datetime.date.today().isoformat()} on {machine()}; "
          f"load average (1, 5, 15 min) at the start and after each part: {'; '.join(loads)}")
    print()
    runs = args.runs
    if baseline:
        print(f"Baseline: {baseline}")
        print()
    old_head = (f" Yarnel/baseline (median of {runs}, range) |", " baseline s |", "---|---|") if baseline else ("", "", "")
    print(f"| case | container | Yarnel/cat (median of {runs}, range) | Yarnel/floor (median of {runs}, range) "
          f"|{old_head[0]} Yarnel s | cat s | floor s |{old_head[1]} Yarnel peak RSS |")
    print("|---|---|---|---|---|---|---|" + old_head[2] + "---|")
    for name, label, to_cat, to_floor, to_old, times, peak in rows:
        floor_cells = (cell(to_floor), f"{statistics.median(times['floor']):.3f}") if to_floor else ("-", "-")
        old_cells = (f" {cell(to_old)} |", f" {statistics.median(times['baseline']):.3f} |") if baseline else ("", "")
        print(f"| {name} | {label} | {cell(to_cat)} | {floor_cells[0]} |{old_cells[0]} "
              f"{statistics.median(times['Yarnel']):.3f} | {statistics.median(times['cat']):.3f} | {floor_cells[1]} "
              f"|{old_cells[1]} {peak / 1024:.1f} MiB |")
    if args.csv:
        write_csv(args.csv, rows, runs)
    if companions:
        t = companions
        print()
        print(f"| companion, on case A | against | ratio (median of {runs}, range) | companion s | against s |")
        print("|---|---|---|---|---|")
        print(f"| Yarnel-info A.bin | cat A.bin > /dev/null | {cell(median_ratio(t['info'], t['cat_read']))} "
              f"| {statistics.median(t['info']):.3f} | {statistics.median(t['cat_read']):.3f} |")
        print(f"| Yarnel-join OUT S0 S1 | cat S0 S1 > OUT | {cell(median_ratio(t['join'], t['cat_streams']))} "
              f"| {statistics.median(t['join']):.3f} | {statistics.median(t['cat_streams']):.3f} |")
        print(f"| Yarnel-join OUT S0 S1 | cat S0 S1 > OUT, then fsync OUT | "
              f"{cell(median_ratio(t['join'], t['cat_fsync']))} | {statistics.median(t['join']):.3f} "
              f"| {statistics.median(t['cat_fsync']):.3f} |")


def write_csv(path, rows, runs):
    """One line per case and command: the median time, and the median of the
    per-run ratios to cat with their range."""
    with open(path, "w") as f:
        f.write("case,label,runs,command,median_s,to_cat,to_cat_low,to_cat_high\n")
        for name, label, _, _, _, times, _ in rows:
            for command in ("Yarnel", "baseline", "floor", "cat"):
                if command in times:
                    middle, low, high = median_ratio(times[command], times["cat"])
                    f.write(f"{name},\"{label}\",{runs},{command},{statistics.median(times[command]):.4f},"
                            f"{middle:.4f},{low:.4f},{high:.4f}\n")


def sweep(args, binary, floor, work, timer):
    """Yarnel, cat and the floor over chunk sizes and stream counts, and over
    container sizes; a CSV and two charts."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise SystemExit("--sweep draws with matplotlib (Debian: python3-matplotlib); "
                         "run it with a Python that has it, such as /usr/bin/python3")
    if not floor:
        raise SystemExit("--sweep needs the floor program (--floor)")
    folder = os.path.join(work, "sweep")
    charts = args.charts or folder
    os.makedirs(folder, exist_ok=True)
    os.makedirs(charts, exist_ok=True)
    points = [("chunks", s, c, 256) for s in SWEEP_STREAMS for c in SWEEP_CHUNKS]
    points += [("size", 2, 65536, m) for m in SWEEP_SIZES_MIB]
    loads = [load_average()]
    rows = []
    for series, streams, chunk, size_mib in points:
        name = f"s{streams}-c{chunk}-{size_mib}M"
        case = dict(label=name, stream_count=streams, payload=size_mib * MiB, chunk_min=chunk, chunk_max=chunk)
        path, meta = prepare(folder, name, case, quiet=True)
        times, peak = bench_split(timer, binary, floor, path, meta, args.sweep_runs)
        remove([path, path + ".json"])
        payload = sum(meta["lengths"])
        row = dict(series=series, streams=streams, chunk=chunk, size_mib=size_mib, bytes=payload,
                   yarnel_s=statistics.median(times["Yarnel"]), cat_s=statistics.median(times["cat"]),
                   floor_s=statistics.median(times["floor"]), yarnel_rss_kib=peak,
                   yarnel_to_cat=median_ratio(times["Yarnel"], times["cat"])[0],
                   yarnel_to_floor=median_ratio(times["Yarnel"], times["floor"])[0], load=load_average())
        rows.append(row)
        print(f"{name}: Yarnel {row['yarnel_s']:.3f} s, cat {row['cat_s']:.3f} s, floor {row['floor_s']:.3f} s, "
              f"Yarnel/cat {row['yarnel_to_cat']:.2f}, Yarnel/floor {row['yarnel_to_floor']:.2f}, "
              f"{peak / 1024:.1f} MiB", flush=True)
    loads.append(load_average())

    csv_path = os.path.join(charts, "sweep.csv")
    with open(csv_path, "w") as f:
        columns = list(rows[0])
        f.write(",".join(columns) + "\n")
        for row in rows:
            f.write(",".join(f"{row[c]:.4f}" if isinstance(row[c], float) else str(row[c]) for c in columns) + "\n")

    stamp = f"{datetime.date.today().isoformat()}, {machine()}, median of {args.sweep_runs}"
    chunk_rows = [r for r in rows if r["series"] == "chunks"]
    chunk_names = ["16 B", "256 B", "2 KiB", "64 KiB"]
    figure, grid = plt.subplots(2, 3, figsize=(12, 7))
    axes = list(grid.flat)
    for axis, streams in zip(axes, SWEEP_STREAMS):
        mine = [r for r in chunk_rows if r["streams"] == streams]
        for key, label in (("yarnel_s", "Yarnel"), ("floor_s", "floor"), ("cat_s", "cat")):
            axis.plot([r["chunk"] for r in mine], [r["bytes"] / MiB / r[key] for r in mine], marker="o", label=label)
        axis.set_title(f"{streams} stream{'s' if streams > 1 else ''}")
        axis.set_ylabel("MiB/s of payload")
        axis.set_ylim(bottom=0)
    ratios = axes[len(SWEEP_STREAMS)]
    for streams in SWEEP_STREAMS:
        mine = [r for r in chunk_rows if r["streams"] == streams]
        ratios.plot([r["chunk"] for r in mine], [r["yarnel_to_cat"] for r in mine], marker="o", label=f"{streams}")
    ratios.set_title("Yarnel/cat, by stream count")
    ratios.set_ylabel("time ratio")
    ratios.set_ylim(bottom=0)
    ratios.legend(title="streams")
    for axis in axes:
        axis.set_xscale("log", base=2)
        axis.set_xticks(SWEEP_CHUNKS, chunk_names)
        axis.set_xlabel("chunk size (256 MiB of payload)")
        axis.grid(True, alpha=0.3)
    axes[0].legend()
    figure.suptitle(f"Throughput by chunk size ({stamp})", fontsize=9)
    figure.tight_layout()
    figure.savefig(os.path.join(charts, "sweep-chunks.png"), dpi=80)

    size_rows = [r for r in rows if r["series"] == "size"]
    figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
    sizes = [r["size_mib"] for r in size_rows]
    for key, label in (("yarnel_s", "Yarnel"), ("floor_s", "floor"), ("cat_s", "cat")):
        left.plot(sizes, [r[key] for r in size_rows], marker="o", label=label)
    right.plot(sizes, [r["yarnel_rss_kib"] / 1024 for r in size_rows], marker="o", label="Yarnel")
    for axis in (left, right):
        axis.set_xscale("log", base=2)
        axis.set_xticks(sizes, [f"{m} MiB" if m < 1024 else f"{m // 1024} GiB" for m in sizes], rotation=45)
        axis.set_xlabel("container size, 2 streams, 64 KiB chunks")
        axis.grid(True, alpha=0.3)
    left.set_yscale("log")
    left.set_ylabel("seconds")
    left.legend()
    right.set_ylabel("peak RSS, MiB")
    right.set_ylim(bottom=0)
    figure.suptitle(f"Time and peak memory by container size ({stamp})", fontsize=9)
    figure.tight_layout()
    figure.savefig(os.path.join(charts, "sweep-size.png"), dpi=80)
    print(f"\nwrote {csv_path} and the charts beside it; load average before and after: {'; '.join(loads)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--floor", default=None, help="the floor program (default: beside the binary, if there)")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--work", default=None, help="folder for the containers (default: beside the binary)")
    parser.add_argument("--cases", default="A,B,C")
    parser.add_argument("--baseline", default=None,
                        help="another Yarnel (a build from before a change) to time beside it, as a column")
    parser.add_argument("--cpu", type=int, default=None, help="pin every timed command to this CPU")
    parser.add_argument("--no-companions", action="store_true")
    parser.add_argument("--csv", default=None, help="write the cases' medians and ratios to this CSV file")
    parser.add_argument("--sweep", action="store_true")
    parser.add_argument("--sweep-runs", type=int, default=5)
    parser.add_argument("--charts", default=None, help="folder for the sweep's CSV and charts")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    floor = args.floor or os.path.join(os.path.dirname(binary), "floor")
    floor = os.path.abspath(floor) if os.path.exists(floor) else None
    work = args.work or os.path.join(os.path.dirname(binary), "bench")
    os.makedirs(work, exist_ok=True)
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    if baseline and not os.path.isfile(baseline):
        raise SystemExit(f"--baseline {args.baseline}: no such program")
    timer = Timer(work, args.cpu)
    if args.sweep:
        sweep(args, binary, floor, work, timer)
    else:
        main_bench(args, binary, floor, baseline, work, timer)


if __name__ == "__main__":
    main()

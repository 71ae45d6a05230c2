#!/usr/bin/env python3
"""Times Yarnel-scan against `cat FILE > /dev/null` and against
`LC_ALL=C grep -obUaP` for the 8 bytes of intro and header size, what a user
would otherwise reach for, on 1 GiB of random bytes holding 50 small
containers at odd offsets.

The three commands run one after the other in each of several rounds (the
order turning from round to round), on a warm page cache. Prints the medians
of the per-round ratios Yarnel-scan/cat and Yarnel-scan/grep, the median
times, and Yarnel-scan's peak resident memory (GNU time). Every round checks
that the scan found the 50 containers where they are, and grep its 50
matches.

    scan_bench.py --binary build/test/Yarnel-scan [--runs 15] [--work DIR]

With --case carve it times instead `Yarnel-scan --carve DIR FILE` against
`Yarnel-scan FILE` on a file of 10,000 small containers back to back, DIR on
the disk of --work, removed and the disk synced outside the timed span, the
two in turns; it prints the median of the per-round ratios and checks in
every round that 10,000 carves are there.

With --case carve-floor it times `Yarnel-scan --carve DIR` against
carve_floor (bench/carve_floor.cpp: each file read once, each container
written under a temporary name, one syncfs, the renames, one flush of DIR),
on 10,000 separate small files and on one file of 10,000 containers, DIR
emptied and the disk synced outside the timed span, the commands in turns
(with --old BINARY an older build too); it prints the medians of the
per-round ratios to the floor and checks every carve against the floor's.

With --case container it times `Yarnel-scan FILE` against `cat FILE >
/dev/null` on one container of 1 GiB (2 streams, 64 KiB chunks), the two in
turns on a warm page cache, and with --old BINARY an older build beside them;
it prints the medians of the per-round ratios to cat and checks in every round
that the container is found whole.

With --case recover it times `Yarnel-recover -o DIR FILE` (found beside the
binary) against the pipeline it replaces on the 1 GiB file, `Yarnel-scan
--carve DIR FILE` then Yarnel on every carve, the two in turns, outputs
removed outside the timed span; it prints the median of the per-round
ratios, and checks in every round that every stream file of the 50
containers is the pipeline's, byte for byte.

With --case progress it times the scan of the 1 GiB file, given once and
given 24 times (24 GiB, which lasts long enough for the line to be drawn), with
the progress line off (--no-progress) and on (standard error a
pseudo-terminal, whose output is read and counted), the two in turns; it
prints the median of the per-round ratios on/off.
"""
import argparse
import json
import os
import pty
import random
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from container import container, valid_frames, write_synthetic  # noqa: E402

MiB = 1 << 20
SIZE = 1024 * MiB
COUNT = 50
PATTERN = r"\x02\x23\x00\x08\x00\x00\x00\x28"


def prepare(work):
    """The file, generated once and kept with the offsets of its containers."""
    path = os.path.join(work, "scan.bin")
    meta_path = path + ".json"
    params = {"size": SIZE, "count": COUNT, "version": 1}
    if os.path.exists(meta_path) and os.path.exists(path):
        with open(meta_path) as f:
            meta = json.load(f)
        if meta["params"] == params and os.path.getsize(path) == SIZE:
            return path, meta
    print(f"generating {path}: 1 GiB of random bytes with {COUNT} containers", flush=True)
    rng = random.Random(20261222)
    containers = []
    for k in range(COUNT):
        count = rng.choice([1, 2, 3, 5])
        sizes = [[rng.randrange(0, 300) for _ in range(count)] for _ in range(rng.randrange(2, 5))]
        sizes[1] = [0] * count
        sizes[1][0] = 2048
        containers.append(container(valid_frames(sizes, seed=k)))
    slot = SIZE // COUNT
    offsets = [k * slot + 2 * rng.randrange(1000, slot // 2 - 10000) + 1 for k in range(COUNT)]
    with open(path, "wb") as out:
        position = 0
        for offset, data in zip(offsets, containers):
            while position < offset:
                n = min(offset - position, 16 * MiB)
                out.write(os.urandom(n))
                position += n
            out.write(data)
            position += len(data)
        while position < SIZE:
            n = min(SIZE - position, 16 * MiB)
            out.write(os.urandom(n))
            position += n
    meta = {"params": params, "offsets": offsets, "lengths": [len(c) for c in containers]}
    with open(meta_path, "w") as f:
        json.dump(meta, f)
    return path, meta


def timed(command, rss_file, env=None, keep=True):
    """Wall time, peak resident memory (KiB), processor time (user and
    system) and standard output of one command (to /dev/null unless kept). GNU time measures the memory: a child
    forked from Python would count Python's."""
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", rss_file] + command, env=env,
                            stdout=subprocess.PIPE if keep else subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit(f"{command[0]} failed with status {result.returncode}: {result.stderr!r}")
    with open(rss_file) as f:
        peak, user, system = f.read().split()[-3:]
    return elapsed, int(peak), float(user) + float(system), result.stdout


CARVES = 10000


def prepare_carves(work):
    """The file of small containers, generated once."""
    path = os.path.join(work, "carve.bin")
    if os.path.exists(path):
        return path
    print(f"generating {path}: {CARVES} small containers", flush=True)
    rng = random.Random(20261224)
    with open(path, "wb") as out:
        for k in range(CARVES):
            count = rng.choice([1, 2, 3])
            sizes = [[rng.randrange(0, 300) for _ in range(count)] for _ in range(rng.randrange(2, 5))]
            sizes[1] = [0] * count
            sizes[1][0] = 2048
            out.write(bytes(rng.randrange(1, 50)) + container(valid_frames(sizes, seed=k)))
    return path


def carve_case(binary, work, runs):
    path = prepare_carves(work)
    rss_file = path + ".rss"
    carved = os.path.join(work, "carved")
    os.chdir(work)
    scan, carve, ratios = [], [], []
    for round_ in range(runs):
        this = {}
        for name in (["scan", "carve"] if round_ % 2 == 0 else ["carve", "scan"]):
            shutil.rmtree(carved, ignore_errors=True)
            os.mkdir(carved)
            os.sync()
            command = [binary] + (["--carve", carved] if name == "carve" else []) + [os.path.basename(path)]
            this[name] = timed(command, rss_file, keep=False)[0]
            if name == "carve" and len(os.listdir(carved)) != CARVES:
                raise SystemExit(f"{len(os.listdir(carved))} carves, not {CARVES}")
        scan.append(this["scan"])
        carve.append(this["carve"])
        ratios.append(this["carve"] / this["scan"])
        print(f"round {round_ + 1}: carve {this['carve']:.3f} s, scan {this['scan']:.3f} s, "
              f"carve/scan {ratios[-1]:.2f}", flush=True)
    shutil.rmtree(carved, ignore_errors=True)
    print()
    print(f"| file | carve/scan (median of {runs}, range) | carve s | scan s |")
    print("|---|---|---|---|")
    print(f"| {CARVES} small containers | {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f}) | "
          f"{statistics.median(carve):.3f} | {statistics.median(scan):.3f} |")
    ok = statistics.median(ratios) <= 3
    print("target (--carve <= 3x the scan alone):", "met" if ok else "NOT met")
    return 0 if ok else 1


def prepare_carve_files(work):
    """10,000 files of one small container each, after a few zeros, as
    carve.bin holds them, generated once; and their manifest for the floor."""
    folder = os.path.join(work, "files")
    manifest = os.path.join(work, "files.manifest")
    if os.path.exists(manifest):
        with open(manifest) as f:
            entries = [line.split() for line in f]
        return [e[0] for e in entries], manifest
    print(f"generating {folder}: {CARVES} small files", flush=True)
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(20261225)
    lines = []
    for k in range(CARVES):
        count = rng.choice([1, 2, 3])
        sizes = [[rng.randrange(0, 300) for _ in range(count)] for _ in range(rng.randrange(2, 5))]
        sizes[1] = [0] * count
        sizes[1][0] = 2048
        lead = rng.randrange(1, 50)
        data = container(valid_frames(sizes, seed=k))
        path = os.path.join(folder, f"f{k:05d}.bin")
        with open(path, "wb") as out:
            out.write(bytes(lead) + data)
        lines.append(f"{path} {lead} {len(data)}\n")
    with open(manifest + ".part", "w") as f:
        f.writelines(lines)
    os.rename(manifest + ".part", manifest)
    return [line.split()[0] for line in lines], manifest


def carve_file_manifest(work):
    """carve.bin and the manifest of its containers, from a scan of it."""
    path = prepare_carves(work)
    manifest = path + ".manifest"
    if not os.path.exists(manifest):
        with open(path, "rb") as f:
            data = f.read()
        # The generator's own layout: zeros, then a container, 10,000 times.
        rng = random.Random(20261224)
        lines, position = [], 0
        for k in range(CARVES):
            count = rng.choice([1, 2, 3])
            sizes = [[rng.randrange(0, 300) for _ in range(count)] for _ in range(rng.randrange(2, 5))]
            sizes[1] = [0] * count
            sizes[1][0] = 2048
            lead = rng.randrange(1, 50)
            length = len(container(valid_frames(sizes, seed=k)))
            lines.append(f"{path} {position + lead} {length}\n")
            position += lead + length
        if position != len(data):
            raise SystemExit("carve.bin is not as its generator makes it")
        with open(manifest, "w") as f:
            f.writelines(lines)
    return path, manifest


def carve_floor_case(binary, old, floor, work, runs):
    files, files_manifest = prepare_carve_files(work)
    one, one_manifest = carve_file_manifest(work)
    carved = os.path.join(work, "carved")
    rss_file = os.path.join(work, "carve.rss")
    print("| layout | build | --carve/floor (median of the per-round ratios, range) | --carve s | floor s |")
    print("|---|---|---|---|---|")
    results = {}
    for layout, inputs, manifest in (("10,000 separate small files", files, files_manifest),
                                     ("one file of 10,000 containers", [one], one_manifest)):
        commands = {"floor": [floor, carved, manifest], "scan": [binary, "--carve", carved] + inputs}
        if old:
            commands["old"] = [old, "--carve", carved] + inputs
        times = {n: [] for n in commands}
        for round_ in range(runs + 1):
            names = list(commands)
            names = names[round_ % len(names):] + names[:round_ % len(names)]
            this, listing = {}, {}
            for n in names:
                shutil.rmtree(carved, ignore_errors=True)
                os.mkdir(carved)
                os.sync()
                this[n] = timed(commands[n], rss_file, keep=False)[0]
                listing[n] = sorted(os.listdir(carved))
            if len(listing["floor"]) != CARVES or any(listing[n] != listing["floor"] for n in commands):
                raise SystemExit(f"{layout}: the carves differ from the floor's")
            if round_ == 0:
                continue  # warm-up
            for n in commands:
                times[n].append(this[n])
        for n, label in (("scan", "this build"), ("old", "the old build")):
            if n not in commands:
                continue
            ratios = [a / b for a, b in zip(times[n], times["floor"])]
            results[(layout, n)] = statistics.median(ratios)
            print(f"| {layout} | {label} | {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f}) | "
                  f"{statistics.median(times[n]):.3f} | {statistics.median(times['floor']):.3f} |", flush=True)
    shutil.rmtree(carved, ignore_errors=True)
    ok = all(v <= 1.3 for (layout, n), v in results.items() if n == "scan")
    print("target (--carve <= 1.3x the floor, both layouts):", "met" if ok else "NOT met")
    return 0 if ok else 1


def prepare_container(work):
    """One container of 1 GiB, generated once."""
    path = os.path.join(work, "container.bin")
    params = dict(stream_count=2, payload=1024 * MiB, chunk_min=65536, chunk_max=65536)
    meta_path = path + ".json"
    if os.path.exists(path) and os.path.exists(meta_path):
        with open(meta_path) as f:
            if json.load(f) == params:
                return path
    print(f"generating {path}: one container of 1 GiB", flush=True)
    write_synthetic(path, **params)
    with open(meta_path, "w") as f:
        json.dump(params, f)
    return path


def container_case(binary, old, work, runs):
    path = prepare_container(work)
    rss_file = path + ".rss"
    os.chdir(work)
    name = os.path.basename(path)
    with open(path, "rb") as f:
        while f.read(16 * MiB):
            pass
    commands = {"scan": [binary, name], "cat": ["cat", name]}
    if old:
        commands["old"] = [old, name]
    wanted = f"{name}: 0x0 complete: 2 streams, "
    times = {n: [] for n in commands}
    ratios = {n: [] for n in commands if n != "cat"}
    for round_ in range(runs):
        names = list(commands)
        names = names[round_ % len(names):] + names[:round_ % len(names)]
        this = {}
        for n in names:
            this[n], _, _, out = timed(commands[n], rss_file, keep=n != "cat")
            if n != "cat" and not out.decode().startswith(wanted):
                raise SystemExit(f"{n} found otherwise: {out[:200]!r}")
        for n in commands:
            times[n].append(this[n])
        for n in ratios:
            ratios[n].append(this[n] / this["cat"])
        print(f"round {round_ + 1}: " + ", ".join(f"{n}/cat {ratios[n][-1]:.2f}" for n in ratios), flush=True)
    print()
    print(f"| build | Yarnel-scan/cat (median of {runs}, range) | Yarnel-scan s | cat s |")
    print("|---|---|---|---|")
    for n, label in (("scan", "this build"), ("old", "the old build")):
        if n in ratios:
            print(f"| {label} | {statistics.median(ratios[n]):.2f} ({min(ratios[n]):.2f}-{max(ratios[n]):.2f}) | "
                  f"{statistics.median(times[n]):.3f} | {statistics.median(times['cat']):.3f} |")
    ok = statistics.median(ratios["scan"]) <= 1.25
    print("target (the scan of one 1 GiB container <= 1.25x cat):", "met" if ok else "NOT met")
    return 0 if ok else 1


def on_terminal(command):
    """Wall time of command with standard error on a pseudo-terminal, and
    the bytes that reached it."""
    master, slave = pty.openpty()
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    shown = 0
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        shown += len(data)
    status = process.wait()
    elapsed = time.perf_counter() - start
    os.close(master)
    if status != 0:
        raise SystemExit(f"{command[0]} failed with status {status}")
    return elapsed, shown


def progress_case(binary, work, runs):
    path, _ = prepare(work)
    os.chdir(work)
    name = os.path.basename(path)
    print("| files | off s (median) | on s (median) | on/off (median of the per-round ratios, range) | "
          "bytes to the terminal |")
    print("|---|---|---|---|---|")
    for copies in (1, 24):
        files = [name] * copies
        off, on, ratios, shown = [], [], [], 0
        for round_ in range(runs + 1):
            this = {}
            for mode in (["off", "on"] if round_ % 2 == 0 else ["on", "off"]):
                if mode == "off":
                    start = time.perf_counter()
                    result = subprocess.run([binary, "--no-progress"] + files, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE)
                    this[mode] = time.perf_counter() - start
                    if result.returncode != 0 or result.stderr:
                        raise SystemExit(f"the scan failed: {result.returncode} {result.stderr!r}")
                else:
                    this[mode], shown = on_terminal([binary] + files)
            if round_ == 0:
                continue  # warm-up
            off.append(this["off"])
            on.append(this["on"])
            ratios.append(this["on"] / this["off"])
        print(f"| {copies} x 1 GiB | {statistics.median(off):.3f} | {statistics.median(on):.3f} | "
              f"{statistics.median(ratios):.3f} ({min(ratios):.3f}-{max(ratios):.3f}) | {shown} |", flush=True)
    return 0


def recover_case(binary, work, runs):
    path, meta = prepare(work)
    folder = os.path.dirname(binary)
    recover, split = os.path.join(folder, "Yarnel-recover"), os.path.join(folder, "Yarnel")
    out, carved = os.path.join(work, "recovered"), os.path.join(work, "carved-by-hand")
    os.chdir(work)

    def pipeline():
        subprocess.run([binary, "--carve", carved, path], stdout=subprocess.DEVNULL, check=True)
        for name in sorted(os.listdir(carved)):
            subprocess.run([split, name], cwd=carved, stdout=subprocess.DEVNULL, check=True)

    ratios, mine, theirs = [], [], []
    for round_ in range(runs):
        this = {}
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(carved, ignore_errors=True)
        os.mkdir(carved)
        for name in (["recover", "pipeline"] if round_ % 2 == 0 else ["pipeline", "recover"]):
            os.sync()
            if name == "recover":
                start = time.perf_counter()
                result = subprocess.run([recover, "-o", out, path], stdout=subprocess.DEVNULL)
                this[name] = time.perf_counter() - start
                if result.returncode != 0:
                    raise SystemExit(f"Yarnel-recover: status {result.returncode}")
            else:
                start = time.perf_counter()
                pipeline()
                this[name] = time.perf_counter() - start
        # Both outputs of the round, compared.
        files = 0
        for offset in meta["offsets"]:
            mine_dir = os.path.join(out, f"{os.path.basename(path)}@{offset:#x}")
            for stream in sorted(os.listdir(mine_dir)):
                theirs_file = os.path.join(carved, f"{os.path.basename(path)}@{offset:#x}.bin_{stream[7:]}")
                if open(os.path.join(mine_dir, stream), "rb").read() != open(theirs_file, "rb").read():
                    raise SystemExit(f"{mine_dir}/{stream} differs from {theirs_file}")
                files += 1
        mine.append(this["recover"])
        theirs.append(this["pipeline"])
        ratios.append(this["recover"] / this["pipeline"])
        print(f"round {round_ + 1}: recover {this['recover']:.3f} s, pipeline {this['pipeline']:.3f} s, "
              f"ratio {ratios[-1]:.2f}, {files} stream files alike", flush=True)
    shutil.rmtree(out, ignore_errors=True)
    shutil.rmtree(carved, ignore_errors=True)
    print()
    print(f"| file | recover/pipeline (median of {runs}, range) | recover s | pipeline s |")
    print("|---|---|---|---|")
    print(f"| 1 GiB, {COUNT} containers | {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f}) | "
          f"{statistics.median(mine):.3f} | {statistics.median(theirs):.3f} |")
    ok = statistics.median(ratios) <= 1
    print("target (recover at most the pipeline's time):", "met" if ok else "NOT met")
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--work", default=None, help="folder for the file (default: bench/ beside the binary)")
    parser.add_argument("--case", choices=["search", "carve", "progress", "container", "carve-floor", "recover"],
                        default="search")
    parser.add_argument("--old", default=None,
                        help="an older build of Yarnel-scan, timed beside (--case container, carve-floor)")
    parser.add_argument("--floor", default=None, help="carve_floor (--case carve-floor; default: beside --binary)")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    work = os.path.abspath(args.work or os.path.join(os.path.dirname(binary), "bench"))
    os.makedirs(work, exist_ok=True)
    if args.case == "carve":
        return carve_case(binary, work, args.runs)
    if args.case == "progress":
        return progress_case(binary, work, args.runs)
    if args.case == "carve-floor":
        floor = os.path.abspath(args.floor or os.path.join(os.path.dirname(binary), "carve_floor"))
        return carve_floor_case(binary, args.old and os.path.abspath(args.old), floor, work, args.runs)
    if args.case == "container":
        return container_case(binary, args.old and os.path.abspath(args.old), work, args.runs)
    if args.case == "recover":
        return recover_case(binary, work, args.runs)
    path, meta = prepare(work)
    rss_file = path + ".rss"
    expected = [f"{os.path.basename(path)}: {o:#x} complete:" for o in meta["offsets"]]
    grep_env = dict(os.environ, LC_ALL="C")

    # Warm the page cache.
    with open(path, "rb") as f:
        while f.read(16 * MiB):
            pass
    commands = {
        "scan": ([binary, os.path.basename(path)], None),
        "cat": (["cat", os.path.basename(path)], None),
        "grep": (["grep", "-obUaP", PATTERN, os.path.basename(path)], grep_env),
    }
    times = {name: [] for name in commands}
    to_cat, to_grep, peaks, cpu_to_cat = [], [], [], []
    os.chdir(work)
    for round_ in range(args.runs):
        names = list(commands)
        names = names[round_ % 3:] + names[:round_ % 3]
        this, cpu = {}, {}
        for name in names:
            command, env = commands[name]
            elapsed, peak, cpu[name], out = timed(command, rss_file, env, keep=name != "cat")
            this[name] = elapsed
            if name == "scan":
                lines = out.decode().splitlines()
                found = [line for line in lines if " complete:" in line]
                if [line[:len(e)] for line, e in zip(found, expected)] != expected or len(found) != COUNT:
                    raise SystemExit(f"the scan found otherwise: {lines[:3]} ...")
                peaks.append(peak)
            elif name == "grep":
                matches = out.count(b"\n")
                if matches != COUNT:
                    raise SystemExit(f"grep found {matches} matches")
        for name in commands:
            times[name].append(this[name])
        to_cat.append(this["scan"] / this["cat"])
        to_grep.append(this["scan"] / this["grep"])
        cpu_to_cat.append(cpu["scan"] / max(cpu["cat"], 0.01))
        print(f"round {round_ + 1}: scan/cat {to_cat[-1]:.2f}, scan/grep {to_grep[-1]:.2f}, "
              f"processor time scan/cat {cpu_to_cat[-1]:.2f}", flush=True)
    print()
    print(f"| file | Yarnel-scan/cat (median of {args.runs}) | Yarnel-scan/grep | Yarnel-scan s | cat s | grep s "
          "| Yarnel-scan peak RSS |")
    print("|---|---|---|---|---|---|---|")
    print(f"| 1 GiB random, {COUNT} containers at odd offsets | {statistics.median(to_cat):.2f} | "
          f"{statistics.median(to_grep):.2f} | {statistics.median(times['scan']):.3f} | "
          f"{statistics.median(times['cat']):.3f} | {statistics.median(times['grep']):.3f} | "
          f"{max(peaks) / 1024:.1f} MiB |")
    print(f"processor time (user + system), median of the ratios scan/cat: {statistics.median(cpu_to_cat):.2f}")
    ok = statistics.median(to_cat) <= 1.3 and statistics.median(to_grep) < 1 and max(peaks) <= 8 * 1024
    print("targets (scan <= 1.3x cat, faster than grep, peak RSS <= 8 MiB):", "met" if ok else "NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""End-to-end tests of Yarnel-info and Yarnel-join with the splitter, on the
real binaries (found beside --binary, the splitter):

- split(join(S)) == S for random sets of streams, empty ones included;
- join --layout-from C of split(C) == C for random valid containers C;
- Yarnel-info's exit status agrees with the splitter's on valid, truncated
  and damaged containers, and its report names the fault;
- Yarnel-join refuses bad requests with a report and writes nothing.

    companions.py --binary PATH/Yarnel [--prefix 'EMULATOR ARGS'] [--target windows]
"""
import json
import os
import random
import re
import sys

import harness
from harness import in_fresh_directory, parse_args, run_all, walk
from container import container, header, streams, valid_frames  # noqa: E402
import damage_sweep  # noqa: E402


class Case:
    def __init__(self, name, run):
        self.name, self.run = name, run


def tools(command):
    """Commands for the three programs, from the splitter's command."""
    binary = command[-1]
    folder, name = os.path.split(binary)
    suffix = ".exe" if name.endswith(".exe") else ""
    return {tool: command[:-1] + [os.path.join(folder, tool + suffix)] for tool in ("Yarnel", "Yarnel-info", "Yarnel-join")}


def run(command, args, directory, target):
    return harness.run(command + args, directory, target)


def read(directory, path):
    with open(os.path.join(directory, path), "rb") as f:
        return f.read()


def split_join_cases(t, target, rng):
    """Random stream sets joined, then split back."""
    shapes = [(1, [0]), (1, [5000]), (2, [0, 0]), (3, [0, 70000, 1]), (509, None), (16, None), (7, None)]
    cases = []
    for trial in range(14):
        count, lengths = shapes[trial] if trial < len(shapes) else (rng.choice([1, 2, 3, 5, 40, 200]), None)
        if lengths is None:
            lengths = [rng.choice([0, 1, rng.randrange(1, 3000), rng.randrange(1, 200000)]) for _ in range(count)]
        data = [rng.randbytes(n) for n in lengths]
        chunk = rng.choice([None, None, "1", "7", "2048", "100000"]) if count < 100 else rng.choice([None, "500"])
        cases.append(Case(f"split(join(S)): {count} streams, chunk {chunk or 'default'}, {sum(lengths)} bytes",
                          lambda d=data, c=chunk: check_split_join(t, target, d, c)))
    return cases


def check_split_join(t, target, data, chunk):
    files = {f"s{i}.bin": d for i, d in enumerate(data)}
    options = ["--chunk", chunk] if chunk else []

    def check(directory, _before):
        problems = []
        status, out, err = run(t["Yarnel-join"], options + ["joined.bin"] + list(files), directory, target)
        if status != 0:
            return [f"join failed {status}: {err!r}"]
        status, out, err = run(t["Yarnel"], ["joined.bin"], directory, target)
        if status != 0 or not out.endswith(b"Done!\n"):
            return [f"split failed {status}: {err!r}"]
        for i, d in enumerate(data):
            if read(directory, f"joined.bin_{i:03d}") != d:
                problems.append(f"stream {i} differs")
        status, out, err = run(t["Yarnel-info"], ["joined.bin"], directory, target)
        if status != 0 or not out.endswith(b"ok\n"):
            problems.append(f"info says {status}: {out[-200:]!r}")
        return problems

    return in_fresh_directory(files, check)


def random_container(rng):
    count = rng.choice([1, 2, 3, 6, 30])
    frames = [[rng.randrange(0, 3000) for _ in range(count)] for _ in range(rng.randrange(2, 6))]
    # The second frame's chunks add up to a multiple of 2048.
    frames[1] = [0] * count
    frames[1][rng.randrange(count)] = 2048 * rng.randrange(0, 3)
    return valid_frames(frames, seed=rng.randrange(1 << 30))


def layout_cases(t, target, rng):
    cases = []
    for trial in range(8):
        frames = random_container(rng)
        free = rng.randbytes(16)
        good = container(frames, header(free=free))
        offset = rng.choice([0, 0, 333])
        cases.append(Case(f"join --layout-from C of split(C) == C: {len(frames[0]['chunks'])} streams, "
                          f"{len(frames)} frames, offset {offset}",
                          lambda g=good, o=offset, f=frames: check_layout(t, target, g, o, f)))
    return cases


def check_layout(t, target, good, offset, frames):
    data = bytes(offset) + good + b"tail after the last frame"
    count = len(frames[0]["chunks"])

    def check(directory, _before):
        split_args = ["c.bin"] + ([str(offset)] if offset else [])
        status, _, err = run(t["Yarnel"], split_args, directory, target)
        if status != 0:
            return [f"split failed {status}: {err!r}"]
        source = "c.bin" + (f":{offset}" if offset else "")
        names = [f"c.bin_{i:03d}" for i in range(count)]
        status, _, err = run(t["Yarnel-join"], ["--layout-from", source, "back.bin"] + names, directory, target)
        if status != 0:
            return [f"join failed {status}: {err!r}"]
        if read(directory, "back.bin") != good:
            return ["the joined container differs from the original"]
        return []

    return in_fresh_directory({"c.bin": data}, check)


def agreement_cases(t, target, step):
    """Yarnel-info's status must be the splitter's, on the damage sweep's files."""
    damages = damage_sweep.damages()[::step]

    # One case per slice, so that they run in parallel.
    slices = 8
    cases = []
    for k in range(slices):
        part = damages[k::slices]
        cases.append(Case(f"info agrees with the splitter: {len(part)} damaged files ({k + 1}/{slices})",
                          lambda part=part: check_slice(t, target, part)))
    return cases


def check_slice(t, target, damages):
    problems = []
    for d in damages:
        def check(directory, _before, d=d):
            split_status, _, _ = run(t["Yarnel"], ["in.bin"], directory, target)
            info_status, out, _ = run(t["Yarnel-info"], ["in.bin"], directory, target)
            if split_status != info_status:
                return [f"{d.name}: splitter {split_status}, info {info_status}: {out[-120:]!r}"]
            return []
        problems += in_fresh_directory({"in.bin": d.data}, check)
    return problems


def info_cases(t, target):
    frames = valid_frames([[700, 1341, 300], [1000, 548, 500], [4000, 0, 123]], seed=3)
    good = container(frames, header(free=bytes(range(16))))
    lying = valid_frames([[700, 1341, 300], [1000, 548, 500], [4000, 0, 123]], seed=3)
    lying[1]["next_size"] = 4124
    third = 40 + 20 + 2341 + 20 + 2048
    table = [
        ("valid", ["in.bin"], good, 0, [r"container start: 0\n", r"0x08 free +00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n",
                                        r"stream count: 3 \(first next_size 0x00000814\)\n", r"frames: 3\n",
                                        r"stream 0: 5700 bytes\n", r"stream 1: 1889 bytes\n", r"stream 2: 923 bytes\nok\n$"]),
        ("at an offset", ["in.bin", "0x10"], bytes(16) + good, 0, [r"container start: 16\n", r"\nok\n$"]),
        ("size mismatch", ["in.bin"], container(lying), 1,
         [rf"frames: 2\n", rf"fault: frame 2 at byte {third}: size doesn't match calculated \(in the size table\); "
                           rf"expected 0x0000101c, found 0x0000102f\n$"]),
        ("bad intro, every field judged", ["in.bin"], header(intro=1, at24=3) + good[40:], 1,
         [r"0x00 intro +0x00000001  bad intro\n", r"0x24 +0x00000003  expected 2 at 0x24\n",
          r"stream count: none\n", r"fault: bad intro; expected 0x02230008, found 0x00000001\n$"]),
        ("no stream count", ["in.bin"], container(valid_frames([[1, 2, 3]])), 1,
         [r"stream count: none \(first next_size 0x00000000\)\n",
          r"fault: frame 0 at byte 40: can't deduce stream count from first next size"]),
        ("missing input", ["none.bin"], None, 1, [r"fault: fopen input: [^\n]+\n$"]),
        ("bad offset", ["in.bin", "12x"], good, 1, [r"fault: bad number format\n$"]),
    ]
    cases = []
    for label, args, data, status, patterns in table:
        def check_info(args=args, data=data, status=status, patterns=patterns):
            def check(directory, _before):
                problems = []
                got, out, err = run(t["Yarnel-info"], args, directory, target)
                if got != status:
                    problems.append(f"status {got}, expected {status}")
                for p in patterns:
                    if not re.search(p.encode(), out):
                        problems.append(f"{p!r} not in {out!r}")
                got, out, _ = run(t["Yarnel-info"], ["--json"] + args, directory, target)
                try:
                    facts = json.loads(out)
                except ValueError:
                    return problems + [f"not JSON: {out!r}"]
                if facts["ok"] != (status == 0) or got != status:
                    problems.append(f"JSON ok {facts['ok']}, status {got}")
                if sorted(os.listdir(directory)) != sorted(["in.bin"] if data is not None else []):
                    problems.append("info wrote a file")
                return problems
            return in_fresh_directory({"in.bin": data} if data is not None else {}, check)
        cases.append(Case(f"info: {label}", check_info))

    def check_json():
        def check(directory, _before):
            _, out, _ = run(t["Yarnel-info"], ["--json", "in.bin"], directory, target)
            facts = json.loads(out)
            expected = {"stream_count": 3, "frames": 2, "stream_bytes": [1700, 1889, 800], "ok": False,
                        "first_next_size": 0x814}
            problems = [f"{k}: {facts[k]!r}, expected {v!r}" for k, v in expected.items() if facts[k] != v]
            fault = facts["fault"]
            if (fault["message"], fault["frame"], fault["position"], fault["expected"], fault["found"]) != \
                    ("size doesn't match calculated", 2, third, "0x0000101c", "0x0000102f"):
                problems.append(f"fault {fault!r}")
            if facts["header"]["free"] != "00" * 16:
                problems.append(f"free {facts['header']['free']!r}")
            return problems
        return in_fresh_directory({"in.bin": container(lying)}, check)
    cases.append(Case("info --json: the facts of a size mismatch", check_json))
    return cases


def refusal_cases(t, target):
    frames = valid_frames([[5, 6], [2048, 0], [1, 1]])
    good = container(frames)
    table = [
        ("no stream files", ["out.bin"], {}, (), r"no stream files"),
        ("510 stream files", ["out.bin"] + ["a"] * 510, {"a": b"x"}, (), r"510 stream files: .*at most 509"),
        ("output is an input", ["a", "a", "b"], {"a": b"x", "b": b"y"}, (), r"the output a is also an input"),
        ("output is an input by another path", ["sub/../a", "a"], {"a": b"x"}, ("sub",), r"also an input"),
        ("output is the layout", ["--layout-from", "c.bin", "c.bin", "c.bin_000", "c.bin_001"],
         {"c.bin": good, "c.bin_000": bytes(2054), "c.bin_001": bytes(7)}, (), r"also an input"),
        ("missing stream file", ["out.bin", "a", "missing"], {"a": b"x"}, (), r"cannot open stream 1 \(missing\)"),
        ("stream file is a directory", ["out.bin", "a", "sub"], {"a": b"x"}, ("sub",), r"sub"),
        ("stream does not fit the layout", ["--layout-from", "c.bin", "out.bin", "a", "b"],
         {"c.bin": good, "a": b"x" * 2054, "b": b"y" * 8}, (), r"stream 1 \(b\) does not fit the layout: 8 bytes, the layout holds 7"),
        ("layout of another count", ["--layout-from", "c.bin", "out.bin", "a"], {"c.bin": good, "a": b""}, (),
         r"holds 2 streams, 1 stream files given"),
        ("broken layout", ["--layout-from", "c.bin", "out.bin", "a", "b"], {"c.bin": good[:-1], "a": b"", "b": b""}, (),
         r"layout c.bin: fread: unexpected EOF"),
        ("header from a non-container", ["--header-from", "a", "out.bin", "a"], {"a": b"x" * 100}, (), r"header a: bad intro"),
        ("unknown option", ["--frobnicate", "x", "out.bin", "a"], {"a": b""}, (), r"usage: Yarnel-join"),
        ("chunk of 0", ["--chunk", "0", "out.bin", "a"], {"a": b""}, (), r"--chunk"),
    ]
    cases = []
    for label, args, files, dirs, pattern in table:
        def check_refusal(args=args, files=files, dirs=dirs, pattern=pattern):
            def check(directory, before):
                status, out, err = run(t["Yarnel-join"], args, directory, target)
                problems = []
                if status != 1:
                    problems.append(f"status {status}")
                if not re.fullmatch(rb"Yarnel-join\.cpp:\d+:[a-z_]+: [^\n]*" + pattern.encode() + rb"[^\n]*\n", err) and \
                        not re.fullmatch(rb"util\.cpp:\d+:read_long: [^\n]*\n", err):
                    problems.append(f"stderr {err!r} does not match {pattern!r}")
                after = set(walk(directory))
                if after != before:
                    problems.append(f"files written: {sorted(after - before)}")
                return problems
            return in_fresh_directory(files, check, dirs)
        cases.append(Case(f"join refuses: {label}", check_refusal))

    def check_header_from():
        donor = container(valid_frames([[1], [2048]]), header(free=bytes(range(100, 116))))

        def check(directory, _before):
            status, _, err = run(t["Yarnel-join"], ["--header-from", "donor.bin:7", "out.bin", "a"], directory, target)
            if status != 0:
                return [f"join failed: {err!r}"]
            return [] if read(directory, "out.bin")[8:24] == bytes(range(100, 116)) else ["free bytes not copied"]
        return in_fresh_directory({"donor.bin": bytes(7) + donor, "a": b"abc"}, check)
    cases.append(Case("join --header-from copies the free bytes, at an offset", check_header_from))
    return cases


def main():
    args, command = parse_args(__doc__)
    t = tools(command)
    rng = random.Random(20261222)
    cases = (split_join_cases(t, args.target, rng) + layout_cases(t, args.target, rng) + info_cases(t, args.target)
             + refusal_cases(t, args.target) + agreement_cases(t, args.target, 1 if args.target == "posix" else 3))
    cases = [c for c in cases if args.k in c.name]
    return run_all(cases, lambda c: c.run(), args.jobs)


if __name__ == "__main__":
    sys.exit(main())

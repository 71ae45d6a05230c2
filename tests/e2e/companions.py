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
import signal as signal_module
import subprocess
import sys
import tempfile
import threading
import time

import harness
from harness import Case, in_fresh_directory, parse_args, run_all, walk
from container import container, frame, header, streams, valid_frames  # noqa: E402
import damage_sweep  # noqa: E402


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
    cuts = seeking_cuts()
    cases.append(Case(f"info agrees with the splitter where it seeks over chunks: {len(cuts)} cut files",
                      lambda: check_slice(t, target, cuts)))
    return cases


def seeking_cuts():
    """A container whose chunks are longer than the reader reads through, cut
    on both sides of every chunk's start and end, and in its middle: the
    reader seeks over these, and must still find the cut where the splitter
    runs out."""
    frames = valid_frames([[5000, 0, 9000], [6000, 2192, 0], [1, 4097, 4]], seed=5)
    good = container(frames)
    bounds = {len(good)}
    at = 40
    for f in frames:
        at += 8 + 4 * len(f["chunks"])
        for c in f["chunks"]:
            bounds.update({at, at + len(c) // 2})
            at += len(c)
            bounds.add(at)
    lengths = sorted({n + d for n in bounds for d in (-1, 0, 1)} & set(range(len(good) + 1)))
    return [damage_sweep.Damage(f"seeking, cut to {n}", good[:n], n) for n in lengths]


def report_message(err):
    """What Yarnel's report says without its location (and without the size
    diagnostic before it), as Yarnel-info gives it."""
    lines = err.decode(errors="replace").splitlines()
    if lines and lines[0].startswith("offset = "):
        lines = lines[1:]
    if len(lines) != 1:
        return None
    match = re.fullmatch(r"[^:]+:\d+:[a-z_0-9]+:( ?)(.*)", lines[0])
    return match.group(2) if match else None


def check_slice(t, target, damages):
    problems = []
    for d in damages:
        def check(directory, _before, d=d):
            split_status, _, err = run(t["Yarnel"], ["in.bin"], directory, target)
            info_status, out, _ = run(t["Yarnel-info"], ["--json", "in.bin"], directory, target)
            if split_status != info_status:
                return [f"{d.name}: splitter {split_status}, info {info_status}: {out[-120:]!r}"]
            if split_status != 0:
                message = json.loads(out)["fault"]["message"]
                if message != report_message(err):
                    return [f"{d.name}: info says {message!r}, the splitter {err!r}"]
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
        ("missing input", ["none.bin"], None, 2, [r"fault: fopen input: [^\n]+\n$"]),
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

    def check_usage(args, expected_err):
        def check(directory, _before):
            got, out, err = run(t["Yarnel-info"], args, directory, target)
            problems = [] if got == 2 and not out else [f"status {got}, stdout {out!r}"]
            if err != expected_err.encode():
                problems.append(f"stderr {err!r}")
            return problems
        return in_fresh_directory({"in.bin": good}, check)
    usage = "usage: Yarnel-info [--json] [--kinds] infile [offset]\n"
    for label, args, problem in [("bad offset", ["in.bin", "12x"], "offset 12x: bad number format"),
                                 ("unknown option", ["--frob", "in.bin"], "unknown option --frob"),
                                 ("unknown short option in a group", ["-xy", "in.bin"], "unknown option -x in -xy"),
                                 ("a value for a flag", ["--json=3", "in.bin"], "option --json takes no value"),
                                 ("no infile", ["--json"], "no infile"),
                                 ("too many arguments", ["in.bin", "1", "2"], "too many arguments")]:
        cases.append(Case(f"info refuses: {label}", lambda a=args, p=problem: check_usage(
            a, f"Yarnel-info: {p}\n{usage}")))

    def check_conventions():
        def check(directory, _before):
            return harness.conventions(t["Yarnel-info"], directory, target, usage, "Yarnel-info 0.0\n", "in.bin",
                                       lambda out: b"file: --json\n" in out)
        return in_fresh_directory({"in.bin": good, "--json": good}, check)
    cases.append(Case("info: --help, --version, options after operands and --", check_conventions))

    def check_unreadable():
        # A directory: Yarnel fails to open or to read it, and Info says so
        # in the same words, with the status for a file that cannot be read.
        def check(directory, _before):
            split_status, _, err = run(t["Yarnel"], ["sub"], directory, target)
            info_status, out, _ = run(t["Yarnel-info"], ["--json", "sub"], directory, target)
            message = json.loads(out)["fault"]["message"]
            if split_status != 1 or info_status != 2 or message != report_message(err):
                return [f"splitter {split_status} {err!r}, info {info_status} {message!r}"]
            return []
        return in_fresh_directory({}, check, dirs=["sub"])
    cases.append(Case("info on a file that cannot be read: status 2, the splitter's words", check_unreadable))

    def check_offsets():
        # Offsets the splitter cannot take or reach: negative ones, which are
        # operands and not options, and ones past a 32-bit long (on Windows
        # the splitter's strtol refuses those; elsewhere they lie past the
        # end). Info gives the splitter's words and status.
        def check(directory, _before):
            problems = []
            for args in (["-1"], ["-0"], ["-0x10"], ["-1", "--json"], ["2147483648"], ["3000000000"],
                         ["-3000000000"]):
                info_status, out, _ = run(t["Yarnel-info"], ["--json", "in.bin"] + args, directory, target)
                split_status, _, err = run(t["Yarnel"], ["in.bin"] + [a for a in args if a != "--json"],
                                           directory, target)
                try:
                    fault = json.loads(out)["fault"]
                except ValueError:
                    problems.append(f"{args}: info {info_status} {out!r}")
                    continue
                message = fault and fault["message"]
                if info_status != split_status or (split_status != 0 and message != report_message(err)):
                    problems.append(f"{args}: splitter {split_status} {err!r}, info {info_status} {message!r}")
            return problems
        return in_fresh_directory({"in.bin": good}, check)
    cases.append(Case("info on offsets the splitter cannot take or reach: its words and status", check_offsets))

    def check_refused_name():
        # A stream name that is the input: Yarnel refuses it before writing,
        # and Info says so in the same words.
        def check(directory, _before):
            split_status, _, err = run(t["Yarnel"], ["in.bin"], directory, target)
            info_status, out, _ = run(t["Yarnel-info"], ["--json", "in.bin"], directory, target)
            message = json.loads(out)["fault"]["message"]
            if split_status != 1 or info_status != 1 or message != report_message(err) or \
                    message != "stream file in.bin_001 is the input" or read(directory, "in.bin") != good:
                return [f"splitter {split_status} {err!r}, info {info_status} {message!r}"]
            return []
        return in_fresh_directory({"in.bin": good}, check,
                                  setup=lambda d: os.symlink("in.bin", os.path.join(d, "in.bin_001")))
    cases.append(Case("info foresees a stream name that is the input", check_refused_name))

    if target == "posix":
        def check_fifo():
            # Info must stop where the splitter does: at the rewind.
            def check(directory, _before):
                results = []
                for program in ("Yarnel", "Yarnel-info"):
                    path = os.path.join(directory, "f")
                    os.mkfifo(path)

                    def feed():
                        try:
                            with open(path, "wb") as f:
                                f.write(good)
                        except BrokenPipeError:
                            pass
                    writer = threading.Thread(target=feed)
                    writer.start()
                    results.append(run(t[program], (["--json"] if program == "Yarnel-info" else []) + ["f"],
                                       directory, target))
                    writer.join()
                    os.remove(path)
                (split_status, _, err), (info_status, out, _) = results
                message = json.loads(out)["fault"]
                if split_status != 1 or info_status != 1 or message is None or \
                        message["message"] != report_message(err) or not message["message"].startswith("fseek: "):
                    return [f"splitter {split_status} {err!r}, info {info_status} {out!r}"]
                return []
            return in_fresh_directory({}, check)
        cases.append(Case("info on a pipe fails where the splitter does", check_fifo))

        def check_name_bytes():
            # A name that is not UTF-8 still gives valid JSON, with U+FFFD.
            def check(directory, _before):
                name = b"caf\xe9.bin"
                with open(os.path.join(os.fsencode(directory), name), "wb") as f:
                    f.write(good)
                status, out, _ = run(t["Yarnel-info"], ["--json", name], directory, target)
                try:
                    facts = json.loads(out.decode("utf-8"))
                except ValueError as e:
                    return [f"not JSON in UTF-8: {e}: {out[:80]!r}"]
                return [] if status == 0 and facts["file"] == "caf\ufffd.bin" else [f"{status} {facts['file']!r}"]
            return in_fresh_directory({}, check)
        cases.append(Case("info --json: a name that is not UTF-8", check_name_bytes))
    return cases


JOIN_USAGE = ("usage: Yarnel-join [--chunk BYTES] [--header-from CONTAINER[:offset]] "
              "[--layout-from CONTAINER[:offset]] [--[no-]progress] outfile stream0 [stream1 ...]\n")


def refusal_cases(t, target):
    """Requests Yarnel-join must refuse, writing nothing: usage errors (status
    2, the problem and the usage line) and reports (status 1, one located
    report naming what is wrong)."""
    frames = valid_frames([[5, 6], [2048, 0], [1, 1]])
    good = container(frames)
    layout = {"c.bin": good, "c.bin_000": bytes(2054), "c.bin_001": bytes(7)}
    usage = [
        ("no stream files", ["out.bin"], {}, "no stream files: a container holds 1 to 509 streams"),
        ("510 stream files", ["out.bin"] + ["a"] * 510, {"a": b"x"}, "510 stream files: a container holds at most 509 streams"),
        ("unknown option", ["--frobnicate", "x", "out.bin", "a"], {"a": b""}, "unknown option --frobnicate"),
        ("option without its value", ["out.bin", "a", "--chunk"], {"a": b""}, "option --chunk needs a value"),
        ("a value for a flag", ["--help=2", "out.bin", "a"], {"a": b""}, "option --help takes no value"),
        ("chunk of 0", ["--chunk", "0", "out.bin", "a"], {"a": b""}, "--chunk 0: not a number of bytes from 1 to 4294967295"),
        ("chunk of 2^32", ["--chunk=4294967296", "out.bin", "a"], {"a": b""},
         "--chunk 4294967296: not a number of bytes from 1 to 4294967295"),
        ("chunk in another notation", ["--chunk", "1e3", "out.bin", "a"], {"a": b""},
         "--chunk 1e3: not a number of bytes from 1 to 4294967295"),
        ("chunk too large for a frame", ["--chunk", "4294967295", "out.bin", "a", "a"], {"a": b""},
         "--chunk too large: a frame of 2 streams must fit in 32 bits"),
        ("chunk with a layout", ["--chunk", "9", "--layout-from", "c.bin", "out.bin", "c.bin_000", "c.bin_001"], layout,
         "--chunk and --layout-from do not go together"),
        ("a colon and a bad offset", ["--header-from", "c.bin:08", "out.bin", "a"], {"a": b"", "c.bin": good},
         "--header-from c.bin:08: bad offset after the last colon"),
    ]
    fifo = (lambda d: os.mkfifo(os.path.join(d, "f"))) if hasattr(os, "mkfifo") else None
    reports = [
        ("output is an input", ["a", "a", "b"], {"a": b"x", "b": b"y"}, (), None, "check_output: the output a is also an input"),
        ("output is an input by another path", ["sub/../a", "a"], {"a": b"x"}, ("sub",), None,
         "check_output: the output sub/../a is also an input"),
        ("output is the layout", ["--layout-from", "c.bin", "c.bin", "c.bin_000", "c.bin_001"], layout, (), None,
         "check_output: the output c.bin is also an input"),
        ("output is a directory", ["sub", "a"], {"a": b"x"}, ("sub",), None,
         "check_output: output sub exists and is not a regular file"),
        ("missing stream file", ["out.bin", "a", "missing"], {"a": b"x"}, (), None,
         "open_streams:fopen input missing: .+"),
        ("stream file is a directory", ["out.bin", "a", "sub"], {"a": b"x"}, ("sub",), None,
         "open_streams: stream file sub is not a regular file"),
        ("stream does not fit the layout", ["--layout-from", "c.bin", "out.bin", "a", "b"],
         {"c.bin": good, "a": b"x" * 2054, "b": b"y" * 8}, (), None,
         r"check_layout: stream 1 \(b\) does not fit the layout: 8 bytes, the layout holds 7"),
        ("layout of another count", ["--layout-from", "c.bin", "out.bin", "a"], {"c.bin": good, "a": b""}, (), None,
         "check_layout: layout c.bin holds 2 streams, 1 stream files given"),
        ("broken layout", ["--layout-from", "c.bin", "out.bin", "a", "b"], {"c.bin": good[:-1], "a": b"", "b": b""},
         (), None, "walk_layout: layout c.bin: fread: unexpected EOF"),
        ("header from a non-container", ["--header-from", "a", "out.bin", "a"], {"a": b"x" * 100}, (), None,
         "copy_free_bytes: header a: bad intro"),
        ("header from a short file", ["--header-from", "a:70", "out.bin", "a"], {"a": b"x" * 100}, (), None,
         "copy_free_bytes:fread header a: unexpected EOF"),
        ("layout is a directory", ["--layout-from", "sub", "out.bin", "a"], {"a": b""}, ("sub",), None,
         "open_container: container sub is not a regular file"),
    ]
    if target == "posix":
        reports += [
            ("stream that never ends", ["out.bin", "/dev/zero"], {}, (), None,
             "open_streams: stream file /dev/zero is not a regular file"),
            ("stream from a pipe", ["out.bin", "f"], {}, (), fifo, "open_streams: stream file f is not a regular file"),
            ("output is a pipe", ["f", "a"], {"a": b"x"}, (), fifo, "check_output: output f exists and is not a regular file"),
            ("header from a pipe", ["--header-from", "f", "out.bin", "a"], {"a": b"x"}, (), fifo,
             "open_container: container f is not a regular file"),
        ]
    cases = []

    def refusal(args, files, dirs, setup, status, expected):
        def check(directory, before):
            got, out, err = run(t["Yarnel-join"], args, directory, target)
            problems = [] if got == status else [f"status {got}, expected {status}"]
            if not re.fullmatch(expected.encode(), err):
                problems.append(f"stderr {err!r} does not match {expected!r}")
            after = set(walk(directory))
            if after != before:
                problems.append(f"files written: {sorted(after - before)}")
            return problems
        return in_fresh_directory(files, check, dirs, setup)

    for label, args, files, problem in usage:
        cases.append(Case(f"join refuses: {label}", lambda a=args, f=files, p=problem: refusal(
            a, f, (), None, 2, re.escape(f"Yarnel-join: {p}\n{JOIN_USAGE}"))))
    for label, args, files, dirs, setup, report in reports:
        cases.append(Case(f"join refuses: {label}", lambda a=args, f=files, d=dirs, s=setup, r=report: refusal(
            a, f, d, s, 1, r"(Yarnel-join|tool)\.cpp:\d+:" + r + r"\n")))
    return cases + join_output_cases(t, target)


def join_output_cases(t, target):
    """How Yarnel-join puts its output in place."""
    cases = []
    donor = container(valid_frames([[1], [2048]]), header(free=bytes(range(100, 116))))
    layout = container([frame([bytes(3)]), frame([bytes(2048)])], header(free=bytes(range(50, 66))))

    def joined(args, files, check_output, setup=None):
        def check(directory, before):
            status, out, err = run(t["Yarnel-join"], args, directory, target)
            if status != 0:
                return [f"join failed {status}: {err!r}"]
            left = [p for p in set(walk(directory)) - before if p.endswith(".tmp")]
            if left:
                return [f"temporary files left: {left}"]
            return check_output(directory, out)
        return in_fresh_directory(files, check, setup=setup)

    cases.append(Case("join --header-from copies the free bytes, at an offset", lambda: joined(
        ["--header-from", "donor.bin:7", "out.bin", "a"], {"donor.bin": bytes(7) + donor, "a": b"abc"},
        lambda d, _: [] if read(d, "out.bin")[8:24] == bytes(range(100, 116)) else ["free bytes not copied"])))
    cases.append(Case("join: --header-from wins over --layout-from for the free bytes", lambda: joined(
        ["--header-from", "donor.bin", "--layout-from", "l.bin", "out.bin", "a"],
        {"donor.bin": donor, "l.bin": layout, "a": bytes(2051)},
        lambda d, _: [] if read(d, "out.bin") == layout[:8] + bytes(range(100, 116)) + layout[24:]
        else ["not the layout with the donor's free bytes"])))
    def far(directory):
        # The containers 3e9 bytes in, past a 32-bit long, in a sparse file.
        with open(os.path.join(directory, "far.bin"), "wb") as f:
            f.seek(3000000000)
            f.write(layout)
    cases.append(Case("join --header-from and --layout-from at an offset past 2^31", lambda: joined(
        ["--header-from", "far.bin:3000000000", "--layout-from", "far.bin:0xb2d05e00", "out.bin", "a"],
        {"a": bytes(2051)}, lambda d, _: [] if read(d, "out.bin") == layout else ["not the layout"], setup=far)))
    cases.append(Case("join: one stream is one stream", lambda: joined(
        ["out.bin", "a"], {"a": b"abc"},
        lambda d, out: [] if out.replace(b"\r\n", b"\n") == b"out.bin: 1 stream, 2 frames\n" else [f"said {out!r}"])))

    def replaces(d, _):
        problems = [] if read(d, "out.bin") != b"old" else ["the old output is still there"]
        if target == "posix" and os.stat(os.path.join(d, "out.bin")).st_mode & 0o777 != 0o600:
            problems.append(f"mode {os.stat(os.path.join(d, 'out.bin')).st_mode & 0o777:o}, expected 600")
        return problems
    cases.append(Case("join over an existing output replaces it and keeps its permission bits", lambda: joined(
        ["out.bin", "a"], {"out.bin": b"old", "a": b"abc"}, replaces,
        setup=lambda d: os.chmod(os.path.join(d, "out.bin"), 0o600))))
    # The longest name a file system allows: the temporary name must not be longer.
    long_name = "o" * 250 + ".bin"
    cases.append(Case("join to a 254-byte name", lambda: joined(
        [long_name, "a"], {"a": b"abc"}, lambda d, _: [] if os.path.isfile(os.path.join(d, long_name)) else ["no output"])))
    if target != "posix":
        return cases + ([Case("join: Ctrl-C, twice, removes the temporary file", lambda: interrupted_under_wine(t))]
                        if target == "windows" else [])

    def through_a_link():
        # The file a link points at is replaced; the link stays a link.
        def check(directory, before):
            status, _, err = run(t["Yarnel-join"], ["sub/link.bin", "a"], directory, target)
            problems = [] if status == 0 else [f"join failed: {err!r}"]
            if not os.path.islink(os.path.join(directory, "sub", "link.bin")):
                problems.append("the link was replaced")
            if read(directory, "real.bin")[:4] != b"\x02\x23\x00\x08":
                problems.append("the file it points at was not")
            return problems
        return in_fresh_directory({"real.bin": b"old", "a": b"abc"}, check, dirs=["sub"],
                                  setup=lambda d: os.symlink("../real.bin", os.path.join(d, "sub", "link.bin")))
    cases.append(Case("join through a symbolic link replaces what it points at", through_a_link))

    def file_size_limit():
        # Past the limit a write fails and is reported; nothing is left.
        def check(directory, before):
            with open(os.path.join(directory, "big"), "wb") as f:
                f.truncate(1 << 22)
            status, _, err = harness.run(t["Yarnel-join"] + ["out.bin", "big"], directory, target, 1 << 20)
            problems = [] if status == 1 else [f"status {status}"]
            if not re.fullmatch(rb"Yarnel-join\.cpp:\d+:(copy|write):fwrite out\.bin: File too large\n", err):
                problems.append(f"stderr {err!r}")
            left = sorted(set(os.listdir(directory)) - {"big"})
            return problems + ([f"files left: {left}"] if left else [])
        return in_fresh_directory({}, check)
    cases.append(Case("join past a file-size limit: reported, nothing left", file_size_limit))

    def removed_after_failure():
        # /proc files are regular but report size 0, then read as more: the
        # join fails after its temporary file exists.
        def check(directory, before):
            status, _, err = run(t["Yarnel-join"], ["out.bin", "a", "/proc/self/status"], directory, target)
            problems = [] if status == 1 else [f"status {status}"]
            if not re.fullmatch(rb"Yarnel-join\.cpp:\d+:check_streams_unchanged: stream file /proc/self/status "
                                rb"changed size while it was read\n", err):
                problems.append(f"stderr {err!r}")
            after = set(walk(directory))
            if after != before:
                problems.append(f"files left: {sorted(after - before)}")
            return problems
        return in_fresh_directory({"a": b"abc"}, check)
    cases.append(Case("join: a failure after the temporary file exists removes it", removed_after_failure))

    def on_slow_disk(body):
        """body(directory, big) with big a 256 MiB stream file on a disk
        whose read at its middle answers 3 s late: the join is caught in the
        middle however fast the machine."""
        def check(directory, _before):
            source = os.path.join(directory, "src")
            os.mkdir(source)
            with open(os.path.join(source, "big"), "wb") as f:
                f.truncate(256 << 20)
            with harness.faulty_mount(source, {"big": [(128 << 20, (128 << 20) + 512, {"delay": 3})]}) as mount:
                return body(directory, os.path.join(mount, "big"))
        return in_fresh_directory({}, check)

    def removed_on_signal(signal):
        def body(directory, big):
            process = subprocess.Popen(t["Yarnel-join"] + ["out.bin", big], cwd=directory,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 20
            while not any(n.endswith(".tmp") for n in os.listdir(directory)) and time.monotonic() < deadline:
                if process.poll() is not None:
                    return ["the join ended before it could be interrupted"]
                time.sleep(0.001)
            process.send_signal(signal)
            status = process.wait()
            problems = [] if status == -signal else [f"status {status}, expected death by signal {signal}"]
            left = sorted(set(os.listdir(directory)) - {"src"})
            if left:
                problems.append(f"files left: {left}")
            return problems
        return on_slow_disk(body)
    for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"):
        sig = getattr(signal_module, name)
        cases.append(Case(f"join: {name} removes the temporary file", lambda s=sig: removed_on_signal(s)))

    def sighup_while_staged(ignored):
        # Sent while the process is stopped with its output staged: ignored,
        # as under nohup, it changes nothing; else it ends the join.
        def body(directory, big):
            status, err = harness.signalled_while_staged(t["Yarnel-join"] + ["out.bin", big], directory, ".",
                                                         signal_module.SIGHUP, ignored)
            if status is None:
                return [f"the join: {err}"]
            left = sorted(n for n in os.listdir(directory) if n.endswith(".tmp"))
            problems = [f"temporary files left: {left}"] if left else []
            if not ignored:
                if status != -signal_module.SIGHUP or os.path.exists(os.path.join(directory, "out.bin")):
                    problems.append(f"status {status}, expected death by SIGHUP and no output")
                return problems
            if status != 0 or err:
                return problems + [f"status {status} {err!r}, expected the join to finish"]
            info, out, _ = run(t["Yarnel-info"], ["out.bin"], directory, target)
            if info != 0 or b"stream 0: 268435456 bytes\n" not in out:
                problems.append(f"the output: {info} {out[-200:]!r}")
            return problems
        return on_slow_disk(body)
    cases.append(Case("join: SIGHUP ignored from the start stays ignored, and the join finishes",
                      lambda: sighup_while_staged(True)))
    cases.append(Case("join: SIGHUP not ignored ends the join and leaves nothing", lambda: sighup_while_staged(False)))
    return cases + faultfs_cases(t, target)


def interrupted_under_wine(t):
    """Wine turns SIGINT into a console Ctrl-C event: sent twice, as by a user
    who presses it again, it ends the join, and the temporary file goes."""
    def check(directory, before):
        # The stream file on a disk whose read at its middle answers 3 s
        # late: the join is caught in the middle however fast the machine.
        source = os.path.join(directory, "src")
        os.mkdir(source)
        with open(os.path.join(source, "big"), "wb") as f:
            f.truncate(256 << 20)
        with harness.faulty_mount(source, {"big": [(128 << 20, (128 << 20) + 512, {"delay": 3})]}) as mount:
            return interrupt(directory, os.path.join(mount, "big"))

    def interrupt(directory, big):
        process = subprocess.Popen(t["Yarnel-join"] + ["out.bin", big], cwd=directory,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not any(n.endswith(".tmp") for n in os.listdir(directory)):
            if process.poll() is not None or time.monotonic() > deadline:
                process.kill()
                return ["the join ended, or took too long, before it could be interrupted"]
            time.sleep(0.001)
        process.send_signal(signal_module.SIGINT)
        process.send_signal(signal_module.SIGINT)
        status = process.wait(timeout=120)
        # The low byte of STATUS_CONTROL_C_EXIT.
        problems = [] if status == 0x3A else [f"status {status}, expected 58"]
        # A file deleted while open goes when its last handle closes, which
        # Wine's server does after the process is reaped: give it time.
        deadline = time.monotonic() + 10
        while set(os.listdir(directory)) - {"src"} and time.monotonic() < deadline:
            time.sleep(0.01)
        left = sorted(set(os.listdir(directory)) - {"src"})
        return problems + ([f"files left: {left}"] if left else [])
    return in_fresh_directory({}, check)


def faultfs_cases(t, target):
    """On a writable faultfs mirror where every read of eio.bin fails, and
    whose directories may fail to flush: Yarnel-join names the file and says
    the call once; Yarnel-info gives the splitter's words, status 2."""
    good = container(valid_frames([[5, 6], [2048, 0], [1, 1]]))

    def on_fs(files, body, fsyncdir=None, fsync=None):
        # The files are written through the mount, as the join writes.
        with tempfile.TemporaryDirectory(prefix="yarnel-faultfs-src-") as source, \
                harness.faulty_mount(source, {"eio.bin": [(0, 1 << 62)]}, writable=True, fsyncdir=fsyncdir,
                                     fsync=fsync) as mount:
            for name, data in files.items():
                with open(os.path.join(mount, name), "wb") as f:
                    f.write(data)
            return body(mount)

    def join_fails(args, report):
        def body(mount):
            status, _, err = run(t["Yarnel-join"], args, mount, target)
            problems = [] if status == 1 else [f"status {status}"]
            if not re.fullmatch(rb"Yarnel-join\.cpp:\d+:" + report.encode() + rb": Input/output error\n", err):
                problems.append(f"stderr {err!r}")
            if sorted(os.listdir(mount)) != sorted(["a", "b", "eio.bin"]):
                problems.append(f"files left: {sorted(os.listdir(mount))}")
            return problems
        return lambda: on_fs({"a": bytes(2054), "b": bytes(7), "eio.bin": good}, body)

    cases = [Case(f"join: a read error in {label} names the file once", join_fails(args, report)) for label, args, report in [
        ("a stream file", ["out.bin", "a", "eio.bin"], r"copy:fread eio\.bin"),
        ("the --header-from container", ["--header-from", "eio.bin", "out.bin", "a"],
         r"copy_free_bytes:fread header eio\.bin"),
        ("the --layout-from container", ["--layout-from", "eio.bin", "out.bin", "a", "b"],
         r"walk_layout:fread header eio\.bin"),
    ]]

    def info_read_error(mount):
        split_status, _, err = run(t["Yarnel"], ["eio.bin"], mount, target)
        info_status, out, _ = run(t["Yarnel-info"], ["--json", "eio.bin"], mount, target)
        message = json.loads(out)["fault"]["message"]
        if (split_status, info_status) != (1, 2) or message != report_message(err) or "Input/output error" not in message:
            return [f"splitter {split_status} {err!r}, info {info_status} {message!r}"]
        return []
    cases.append(Case("info on a read error: status 2, the splitter's words",
                      lambda: on_fs({"eio.bin": good}, info_read_error)))

    def directory_flush(error):
        # The rename is done when its directory's fsync fails: reported with
        # the output in place. A file system that cannot flush a directory
        # (EINVAL) is no failure.
        def body(mount):
            status, _, err = run(t["Yarnel-join"], ["out.bin", "a"], mount, target)
            problems = [] if os.path.exists(os.path.join(mount, "out.bin")) else ["no output in place"]
            if [n for n in os.listdir(mount) if n.endswith(".tmp")]:
                problems.append(f"files left: {os.listdir(mount)}")
            if error == "EINVAL":
                return problems + ([] if (status, err) == (0, b"") else [f"status {status} {err!r}"])
            if status != 1 or not re.fullmatch(rb"tool\.cpp:\d+:commit_output:fsync directory \. after the rename "
                                               rb"to out\.bin: Input/output error\n", err):
                problems.append(f"status {status} {err!r}")
            return problems
        return lambda: on_fs({"a": b"abc"}, body, fsyncdir=error)
    cases.append(Case("join: a directory that fails to flush after the rename is reported", directory_flush("EIO")))
    cases.append(Case("join: a directory the file system cannot flush is no failure", directory_flush("EINVAL")))

    def file_flush(mount):
        # The output not on the disk: no rename, the old file kept.
        status, out, err = run(t["Yarnel-join"], ["out.bin", "a"], mount, target)
        problems = [] if status == 1 else [f"status {status}"]
        if not re.fullmatch(rb"tool\.cpp:\d+:commit_output:fsync out\.bin: Input/output error\n", err):
            problems.append(f"stderr {err!r}")
        if read(mount, "out.bin") != b"old":
            problems.append("the old output is not kept")
        if sorted(os.listdir(mount)) != ["a", "out.bin"]:
            problems.append(f"files left: {sorted(os.listdir(mount))}")
        return problems
    cases.append(Case("join: an output that fails to flush is not renamed, the old one kept",
                      lambda: on_fs({"a": b"abc", "out.bin": b"old"}, file_flush, fsync="EIO")))
    return cases


def unicode_cases(t, target):
    """Names in any language, in a non-ASCII directory, through Info and Join
    and back through the splitter."""
    frames = valid_frames([[5, 6], [2048, 0], [1, 1]], seed=21)
    good = container(frames)

    def check(directory, _before):
        problems = []
        source = "données/ムービー🎬.bin"
        status, out, _ = run(t["Yarnel-info"], [source], directory, target)
        if status != 0 or not out.startswith(f"file: {source}\n".encode()):
            problems.append(f"info: {status} {out[:60]!r}")
        status, out, _ = run(t["Yarnel-info"], ["--json", source], directory, target)
        if status != 0 or json.loads(out)["file"] != source:
            problems.append(f"info --json: {status} {out[:60]!r}")
        parts = ["données/ταινία", "données/café"]
        for part, data in zip(parts, streams(frames)):
            with open(os.path.join(directory, part), "wb") as f:
                f.write(data)
        joined = "données/日本語.bin"
        status, out, err = run(t["Yarnel-join"], ["--layout-from", source, joined] + parts, directory, target)
        if status != 0 or not out.startswith(f"{joined}: 2 streams".encode()):
            problems.append(f"join: {status} {out!r} {err!r}")
        elif read(directory, joined) != good:
            problems.append("join did not rebuild the container")
        return problems

    return [Case("info and join: names in any language", lambda: in_fresh_directory(
        {"données/ムービー🎬.bin": good}, check, dirs=["données"]))]


def main():
    args, command = parse_args(__doc__)
    t = harness.tools(command, ("Yarnel", "Yarnel-info", "Yarnel-join"))
    rng = random.Random(20261222)
    cases = (split_join_cases(t, args.target, rng) + layout_cases(t, args.target, rng) + info_cases(t, args.target)
             + refusal_cases(t, args.target) + unicode_cases(t, args.target) + agreement_cases(t, args.target, 1 if args.target == "posix" else 3))
    cases = [c for c in cases if args.k in c.name]
    return run_all(cases, lambda c: c.run(), args.jobs)


if __name__ == "__main__":
    sys.exit(main())

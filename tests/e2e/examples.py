#!/usr/bin/env python3
"""End-to-end tests of the examples built on the library, held against the
programs they stand beside (found beside the given binary):

- scan_file on files holding containers whole, broken, inside others and
  back to back, with and without --nested: the candidates, in order, of
  Yarnel-scan --json, with "-" for its nulls;
- salvage_to_memory on every damage of Yarnel-salvage's table that takes no
  option: each stream's length and FNV-1a hash are those of Yarnel-salvage's
  stream files, its gap count that of Yarnel-salvage's summary, and its
  status Yarnel-salvage's exit status;
- the README's short run, command by command under bash in a fresh
  directory with the programs on the PATH: what each prints, as the README
  shows it (native builds only).

    examples.py --binary PATH/Yarnel [--prefix 'EMULATOR ARGS'] [--target windows]
"""
import json
import os
import shutil
import subprocess
import sys

import harness
from harness import Case, in_fresh_directory, parse_args, run_all
import salvage
import scan


def fnv1a_64(data):
    value = 0xcbf29ce484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return value


def check_salvage_to_memory(t, target, case):
    if target == "windows" and not case.path.isascii():
        # The example takes its arguments as the C runtime gives them there,
        # in the ANSI code page.
        raise harness.Skip("salvage_to_memory takes no UTF-8 name on Windows")

    def check(directory, before):
        args = [case.path] + ([case.offset] if case.offset else [])
        status, out, err = harness.run(t["Yarnel-salvage"] + ["--json"] + args, directory, target)
        expected = []
        gaps = 0
        if status in (0, 3):
            facts = json.loads(out.decode("utf-8"))
            gaps = len(facts["gaps"])
            for i, s in enumerate(facts["streams"]):
                with open(os.path.join(directory, s["name"]), "rb") as f:
                    data = f.read()
                expected.append(f"stream {i} {len(data)} {fnv1a_64(data):016x}")
        expected += [f"gaps {gaps}", f"status {status}"]
        got_status, got, got_err = harness.run(t["salvage_to_memory"] + args, directory, target)
        problems = []
        if got_status != 0 or got_err:
            problems.append(f"salvage_to_memory: status {got_status}, stderr {got_err[-300:]!r}")
        # A run that salvages nothing tells its gaps only on stderr.
        lines = got.decode("utf-8").splitlines()
        if status not in (0, 3):
            lines = [line for line in lines if not line.startswith("gaps ")]
            expected = [line for line in expected if not line.startswith("gaps ")]
        if lines != expected:
            problems.append(f"salvage_to_memory says {lines}, Yarnel-salvage's files {expected}")
        return problems

    return in_fresh_directory({case.path: case.data}, check,
                              dirs=[os.path.dirname(case.path)] if os.path.dirname(case.path) else [])


def scan_inputs():
    """Files for the scan: name -> bytes."""
    good, _ = scan.small()
    little, _ = scan.tiny()
    cut = good[:len(good) - 7]
    holder = salvage.container(salvage.valid_frames([[10, 4], [2048 - len(little) - 20, len(little) + 20], [3, 3]],
                                                    seed=6))
    # The second frame's chunk of stream 1 carries the tiny container, and
    # a broken one after it.
    at = 40 + 16 + 14 + 16 + (2048 - len(little) - 20)
    holder = holder[:at] + little + cut[:20] + holder[at + len(little) + 20:]
    return {
        "empty": b"",
        "junk around two": scan.junk(1000) + good + scan.junk(333, seed=2) + little + scan.junk(77),
        "broken then whole": cut + good + cut[:100],
        "back to back": good + good + little + little,
        "inside another": scan.junk(5) + holder + scan.junk(5),
    }


def check_scan_file(t, target, name, data):
    def check(directory, before):
        problems = []
        for options in ([], ["--nested"]):
            status, out, err = harness.run(t["Yarnel-scan"] + ["--json"] + options + ["f.bin"], directory, target)
            if status not in (0, 1) or err:
                return [f"Yarnel-scan {options}: status {status}, {err[-300:]!r}"]
            expected = []
            for line in out.decode("utf-8").splitlines():
                c = json.loads(line)
                dash = lambda v: "-" if v is None else str(v)  # noqa: E731
                expected.append(f"{c['offset']} {c['status']} {dash(c['streams'])} {c['frames']} {dash(c['length'])}")
            got_status, got, got_err = harness.run(t["scan_file"] + options + ["f.bin"], directory, target)
            if got_status != 0 or got_err:
                problems.append(f"scan_file {options}: status {got_status}, {got_err[-300:]!r}")
            if got.decode("utf-8").splitlines() != expected:
                problems.append(f"scan_file {options} says {got!r}, Yarnel-scan {expected}")
        return problems

    return in_fresh_directory({"f.bin": data}, check)


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def readme_run():
    """The README's short run: [(command, the lines it prints)]."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## A short run\n"):]
    section = section[:section.index("\n## ", 1)]
    steps = []
    for line in section.splitlines():
        if not line.startswith("    "):
            continue
        if line.startswith("    $ "):
            steps.append((line[6:], []))
        else:
            steps[-1][1].append(line[4:])
    return steps


def check_readme_run(binary, prefix, target):
    if target == "windows" or prefix:
        raise harness.Skip("the README's run is of the native programs under a shell")
    steps = readme_run()
    if len(steps) < 4:
        return [f"the README's short run has {len(steps)} commands"]

    def check(directory, before):
        os.makedirs(os.path.join(directory, "tools"))
        shutil.copy(os.path.join(os.path.dirname(README), "tools", "container.py"), os.path.join(directory, "tools"))
        env = dict(os.environ, PATH=os.path.dirname(binary) + os.pathsep + os.environ.get("PATH", ""))
        problems = []
        for command, expected in steps:
            result = subprocess.run(["bash", "-c", command], cwd=directory, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, timeout=300)
            got = result.stdout.decode("utf-8", "replace").splitlines()
            if got != expected:
                problems.append(f"{command}: prints {got}, the README shows {expected}")
        return problems

    return in_fresh_directory({}, check)


def main():
    args, command = parse_args(__doc__)
    t = harness.tools(command, ("Yarnel-salvage", "salvage_to_memory", "Yarnel-scan", "scan_file"))
    damages = salvage.damage_cases() + salvage.guessed_count_cases()
    cases = [Case(f"salvage_to_memory: {c.name}", lambda c=c: check_salvage_to_memory(t, args.target, c))
             for c in damages if not c.args and c.sparse_at is None]
    cases += [Case(f"scan_file: {name}", lambda name=name, data=data: check_scan_file(t, args.target, name, data))
              for name, data in scan_inputs().items()]
    cases.append(Case("README: the short run", lambda: check_readme_run(command[-1], args.prefix, args.target)))
    cases = [c for c in cases if args.k in c.name]
    return run_all(cases, lambda c: c.run(), args.jobs)


if __name__ == "__main__":
    sys.exit(main())

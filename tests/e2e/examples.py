#!/usr/bin/env python3
"""End-to-end tests of the examples built on the library, held against the
programs they stand beside (found beside the given binary):

- salvage_to_memory on every damage of Yarnel-salvage's table that takes no
  option: each stream's length and FNV-1a hash are those of Yarnel-salvage's
  stream files, its gap count that of Yarnel-salvage's summary, and its
  status Yarnel-salvage's exit status.

    examples.py --binary PATH/Yarnel [--prefix 'EMULATOR ARGS'] [--target windows]
"""
import json
import os
import sys

import harness
from harness import Case, in_fresh_directory, parse_args, run_all
import salvage


def fnv1a_64(data):
    value = 0xcbf29ce484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return value


def check_salvage_to_memory(t, target, case):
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


def main():
    args, command = parse_args(__doc__)
    t = harness.tools(command, ("Yarnel-salvage", "salvage_to_memory"))
    damages = salvage.damage_cases() + salvage.guessed_count_cases()
    cases = [Case(f"salvage_to_memory: {c.name}", lambda c=c: check_salvage_to_memory(t, args.target, c))
             for c in damages if not c.args and c.sparse_at is None]
    cases = [c for c in cases if args.k in c.name]
    return run_all(cases, lambda c: c.run(), args.jobs)


if __name__ == "__main__":
    sys.exit(main())

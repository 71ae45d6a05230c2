#!/usr/bin/env python3
"""Runs the real Yarnel binary under valgrind's memcheck on successful and
failing splits, and Yarnel-scan (beside it) on scans and carves: no invalid
access anywhere, and no lost memory. Memory still
reachable at exit is no leak: a report ends the process without freeing by
design, and the input stream is left to the exit path.

    memcheck.py --binary PATH
"""
import os
import sys

from harness import parse_args, run_all, run_in_directory
from container import container, valid_frames  # noqa: E402

VALGRIND = ["valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
            "--errors-for-leak-kinds=definite,indirect,possible"]


class Case:
    def __init__(self, name, data, status, dirs=(), scan=None):
        self.name, self.data, self.status, self.dirs = name, data, status, dirs
        self.scan = scan  # Yarnel-scan's arguments before in.bin, or None for Yarnel


def cases():
    good = container(valid_frames([[700, 5000, 300], [1000, 548, 500], [4000, 0, 123]], seed=11))
    many = container(valid_frames([[1] * 509, [4] * 508 + [16], [2] * 509], seed=12))
    lying = valid_frames([[700, 5000, 300], [1000, 548, 500], [4000, 0, 123]], seed=11)
    lying[1]["next_size"] = 99
    return [
        Case("success: three streams", good, 0),
        Case("success: 509 streams", many, 0),
        Case("failure: truncated in a chunk", good[:3000], 1),
        Case("failure: size chain mismatch", container(lying), 1),
        Case("failure: bad intro", b"\0" * 40, 1),
        Case("failure: output cannot be created", good, 1, dirs=["in.bin_002"]),
        Case("scan: nested and carved", b"junk" + good + good[:3000] + many + container(lying), 0, dirs=["out"],
             scan=["--nested", "--carve", "out", "--block-size", "1000"]),
        Case("scan: JSON, and a missing file", b"x" + good, 2, scan=["--json", "missing.bin"]),
        Case("scan: nothing found", b"\x02\x23" * 100, 1, scan=[]),
    ]


def main():
    args, command = parse_args(__doc__)

    def run(case):
        def check(result, _before):
            if result.status != case.status:
                return [f"status {result.status}, expected {case.status}: {result.err[-2000:].decode(errors='replace')}"]
            return []
        program = command
        if case.scan is not None:
            scan = "Yarnel-scan-blocks" if "--block-size" in case.scan else "Yarnel-scan"
            program = command[:-1] + [os.path.join(os.path.dirname(command[-1]), scan)]
        return run_in_directory(VALGRIND + program, (case.scan or []) + ["in.bin"], args.target,
                                {"in.bin": case.data}, check, case.dirs)

    return run_all([c for c in cases() if args.k in c.name], run, args.jobs)


if __name__ == "__main__":
    sys.exit(main())

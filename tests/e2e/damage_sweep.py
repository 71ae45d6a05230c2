#!/usr/bin/env python3
"""Damage sweep: runs the real Yarnel binary on every truncation of a small
valid container and on single-byte changes of its header and of every
frame's type, size and size-table fields.

Every run must end either with a complete split (status 0, "Done!", nothing
on stderr) or with exactly one report (status 1, no "Done!"), the report
preceded only by the size diagnostic where a size mismatch is reported.
Where the damage lies after the first frame's size table, every stream file
must also be a prefix of its true stream.

    damage_sweep.py --binary PATH [--prefix 'EMULATOR ARGS'] [--target windows]
"""
import re
import sys

from harness import parse_args, run_all, run_in_directory
from container import container, streams, valid_frames  # noqa: E402

# The second frame is empty, so its size (8 + 4N) alone gives the count.
FRAMES = valid_frames([[3, 5, 2], [0, 0, 0], [4, 1, 6], [7, 0, 3], [2, 2, 2]], seed=9)
GOOD = container(FRAMES)
STREAMS = streams(FRAMES)
COUNT = len(STREAMS)
FIRST_TABLE_END = 40 + 8 + 4 * COUNT

REPORT = re.compile(rb"[A-Za-z]+\.cpp:\d+:[a-z_0-9]+(: [^\n]+|:[a-z ]+: [^\n]+)\n")
DIAGNOSTIC = re.compile(rb"offset = [0-9a-f]+ size \(from previous\) = [0-9a-f]+\n")
SIZE_REPORT = re.compile(rb"Yarnel\.cpp:\d+:main: size doesn't match calculated\n")


class Damage:
    def __init__(self, name, data, at):
        self.name, self.data, self.at = name, data, at


def field_offsets():
    """Byte positions of the header and of each frame's type, next_size and
    size table."""
    positions = list(range(40))
    start = 40
    for f in FRAMES:
        positions += range(start, start + 8 + 4 * COUNT)
        start += 8 + 4 * COUNT + sum(len(c) for c in f["chunks"])
    return positions


def damages():
    out = [Damage(f"truncated to {n}", GOOD[:n], n) for n in range(len(GOOD))]
    for at in field_offsets():
        old = GOOD[at]
        for new in sorted({0x00, 0xFF, old ^ 0x01, old ^ 0x80} - {old}):
            out.append(Damage(f"byte {at:#x} {old:#04x} -> {new:#04x}", GOOD[:at] + bytes([new]) + GOOD[at + 1:], at))
    return out


def check(damage):
    def verdict(run, _before):
        problems = []
        if run.status == 0:
            if not run.out.endswith(b"Done!\n") or run.err:
                problems.append(f"status 0 without a clean finish: {run.out[-40:]!r} {run.err!r}")
        elif run.status == 1:
            if b"Done!" in run.out:
                problems.append("status 1 after Done!")
            err = run.err
            diagnostic = DIAGNOSTIC.match(err)
            if diagnostic:
                err = err[diagnostic.end():]
                if not SIZE_REPORT.fullmatch(err):
                    problems.append(f"diagnostic without the size report: {run.err!r}")
            if not REPORT.fullmatch(err):
                problems.append(f"stderr is not exactly one report: {run.err!r}")
        else:
            problems.append(f"status {run.status}: {run.err[-300:]!r}")
        if damage.at >= FIRST_TABLE_END:
            for i, true in enumerate(STREAMS):
                try:
                    got = run.read(f"in.bin_{i:03d}")
                except FileNotFoundError:
                    problems.append(f"stream file {i} missing")
                    continue
                if true[:len(got)] != got:
                    problems.append(f"stream file {i} is not a prefix of its stream")
        return problems

    return verdict


def main():
    args, command = parse_args(__doc__)
    cases = [d for d in damages() if args.k in d.name]
    return run_all(cases, lambda d: run_in_directory(command, ["in.bin"], args.target, {"in.bin": d.data}, check(d)),
                   args.jobs, verbose=False)


if __name__ == "__main__":
    sys.exit(main())

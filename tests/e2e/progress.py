#!/usr/bin/env python3
"""End-to-end tests of the progress line of Yarnel-scan, Yarnel-salvage and
Yarnel-join, and of Yarnel-scan's total line and --no-summaries, on the real
binaries (found beside --binary, the splitter):

- on a pseudo-terminal, a run that lasts over a second shows the line,
  redraws it in place, erases it at the end and before a report, and leaves
  standard output byte for byte as with --no-progress;
- with standard error a pipe: no line, but plain lines with --progress;
- slow runs come from a slow input, whatever the machine's speed: a FUSE
  mirror whose reads of some ranges answer late.

    progress.py --binary PATH/Yarnel [--prefix 'EMULATOR ARGS'] [--target windows]
"""
import os
import pty
import random
import re
import select
import subprocess
import signal as signal_module
import sys
import tempfile
import time

import harness
from harness import Case, Skip, faulty_mount, in_fresh_directory, parse_args, run_all
from container import container, valid_frames  # noqa: E402

# What the line looks like: "3/120 disk3.img: 1.2/4.0 GiB 30%, 85.3 MiB/s, 0:36 left; ..."
FIGURES = rb"[\d.]+( B| KiB| MiB| GiB)?/[\d.]+ (B|KiB|MiB|GiB) \d+%, [\d.]+ (B|KiB|MiB|GiB)/s, \d+:\d\d left; "
# The erase: back to the start, blanks over the line, back again.
ERASE = re.compile(rb"\r +\r")


def junk(n):
    return b"\x11" * n


def frames_of(count, seed):
    """count frames of three streams; the second frame's chunks add up to 2048."""
    rng = random.Random(seed)
    sizes = [[rng.randint(300, 1500) for _ in range(3)] for _ in range(count)]
    sizes[1] = [682, 683, 683]
    return valid_frames(sizes, seed=seed)


def terminal_only(target):
    if target != "posix":
        raise Skip("a pseudo-terminal is no Windows console under Wine")


def on_terminal(command, directory, columns=200, stdout_too=False):
    """Runs command with standard error on a pseudo-terminal of that width and
    stdout a pipe (or the same terminal, stdout_too): status, stdout, and
    what reached the terminal."""
    master, slave = pty.openpty()
    import fcntl
    import struct
    import termios
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    process = subprocess.Popen(command, cwd=directory, stdout=slave if stdout_too else subprocess.PIPE, stderr=slave,
                               stdin=subprocess.DEVNULL)
    os.close(slave)
    screen = b""
    out = b""
    # Read both as they come: a full pipe or terminal would stall the run.
    streams = [master] + ([] if stdout_too else [process.stdout.fileno()])
    while streams:
        ready, _, _ = select.select(streams, [], [], 300)
        if not ready:
            process.kill()
            raise RuntimeError("timed out")
        for fd in ready:
            try:
                data = os.read(fd, 65536)
            except OSError:  # the terminal's other end closed
                data = b""
            if not data:
                streams.remove(fd)
            elif fd == master:
                screen += data
            else:
                out += data
    os.close(master)
    return process.wait(), out, screen


def signalled_on_terminal(command, directory, signal, drawn=FIGURES):
    """Runs command with standard error on a pseudo-terminal and stdout a
    pipe; once the progress line is drawn, sends it signal. Its status, the
    seconds from the signal to its end, and what reached the terminal."""
    master, slave = pty.openpty()
    process = subprocess.Popen(command, cwd=directory, stdout=subprocess.DEVNULL, stderr=slave,
                               stdin=subprocess.DEVNULL)
    os.close(slave)
    screen = b""
    sent = None
    deadline = time.monotonic() + 120
    while True:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                data = b""
            if not data:
                break
            screen += data
        if sent is None and re.search(drawn, screen):
            process.send_signal(signal)
            sent = time.monotonic()
        if time.monotonic() > deadline:
            process.kill()
            break
    status = process.wait()
    os.close(master)
    return status, None if sent is None else time.monotonic() - sent, screen


def line_problems(screen, counts):
    """What is wrong with the progress line on the terminal: drawn at least
    twice in place, with the counts' words, and erased at the very end."""
    problems = []
    draws = [d for d in screen.split(b"\r") if d.strip()]
    pattern = rb"(\d+/\d+ [^:]+: )?" + FIGURES + counts
    if len(draws) < 2:
        problems.append(f"not redrawn in place: {screen[-400:]!r}")
    if not any(re.match(pattern, d) for d in draws):
        problems.append(f"no line like {pattern!r}: {screen[-400:]!r}")
    if b"\n" in screen:
        problems.append(f"a line break on the terminal: {screen[-400:]!r}")
    if not ERASE.search(screen[-300:]) or not screen.endswith(b"\r"):
        problems.append(f"not erased at the end: {screen[-300:]!r}")
    return problems


def slow_mount(files, slow, body):
    """body(work, mount) with files (name -> bytes) on a FUSE mirror whose
    reads of the ranges in slow (name -> ranges) answer late."""
    with tempfile.TemporaryDirectory(prefix="yarnel-progress-") as work:
        os.mkdir(os.path.join(work, "src"))
        for name, data in files.items():
            with open(os.path.join(work, "src", name), "wb") as f:
                f.write(data)
        with faulty_mount(os.path.join(work, "src"), slow) as mount:
            return body(work, mount)


def scan_cases(t, target):
    cases = []
    good = container(frames_of(8, 1))
    files = {"a.bin": junk(1 << 20) + good + junk(500000), "b.bin": junk(700000) + good}
    # The first block of a.bin answers after 1.2 s, past the line's quiet
    # start, and one after its first MiB 0.3 s late: the line is drawn, then
    # redrawn, however fast the machine.
    slow = {"a.bin": [(0, 512, {"delay": 1.2}), ((1 << 20) + 300000, (1 << 20) + 300512, {"delay": 0.3})]}

    def scan_terminal(work, mount):
        terminal_only(target)
        command = t["Yarnel-scan"] + ["a.bin", "b.bin"]
        status, out, screen = on_terminal(command, mount)
        quiet = subprocess.run(command + ["--no-progress"], cwd=mount, capture_output=True, timeout=300)
        problems = [] if status == 0 == quiet.returncode else [f"status {status}, {quiet.returncode}"]
        problems += line_problems(screen, rb"\d+ candidates?, \d+ complete")
        # Named with its place, over the bytes of both files.
        total = len(files["a.bin"]) + len(files["b.bin"])
        if not re.search(rb"[12]/2 [ab]\.bin: [\d.]+( KiB)?/%.1f MiB " % (total / 2 ** 20), screen):
            problems.append(f"no file and place, or not the total of both: {screen[-300:]!r}")
        if out != quiet.stdout or quiet.stderr:
            problems.append(f"stdout differs: {out!r}\n{quiet.stdout!r} {quiet.stderr!r}")
        if not out.endswith(b"total: 2 files, 2 candidates, 2 complete, 0 broken, 0 unreadable ranges\n"):
            problems.append(f"no total: {out!r}")
        # Never on a terminal with --no-progress.
        _, _, screen = on_terminal(command + ["--no-progress"], mount)
        if screen:
            problems.append(f"--no-progress: {screen[:200]!r}")
        return problems
    cases.append(Case("progress: scan of two files on a terminal, then no line with --no-progress",
                      lambda: slow_mount(files, slow, scan_terminal)))

    def scan_report(work, mount):
        terminal_only(target)
        # A report while the line is up starts on a clean line.
        status, out, screen = on_terminal(t["Yarnel-scan"] + ["a.bin", "missing.bin"], mount, columns=60)
        problems = [] if status == 2 else [f"status {status}"]
        at = screen.find(b"Yarnel-scan.cpp:")
        if at < 0 or not ERASE.search(screen[max(0, at - 100):at]) or not screen[:at].endswith(b"\r"):
            problems.append(f"the report is not after an erase: {screen[-300:]!r}")
        if not re.search(rb":scan_file:fopen missing\.bin: [^\r\n]+\r?\n$", screen):
            problems.append(f"report: {screen[-200:]!r}")
        # Not wider than the terminal.
        if any(len(d.decode()) >= 60 for d in screen[:at].split(b"\r")):
            problems.append(f"wider than 60 columns: {screen[:at][-300:]!r}")
        return problems + ([] if b"total: 2 files" in out else [f"stdout {out!r}"])
    cases.append(Case("progress: a report on the terminal comes after the line is erased, which fits the width",
                      lambda: slow_mount(files, slow, scan_report)))

    # A name longer than the terminal gives way to the figures, which are
    # shown whole.
    long_name = "x" * 200 + ".bin"
    long_files = {long_name: files["a.bin"], "b.bin": files["b.bin"]}

    def long_name_fits(work, mount):
        terminal_only(target)
        status, _, screen = on_terminal(t["Yarnel-scan"] + [long_name, "b.bin"], mount, columns=120)
        problems = [] if status == 0 else [f"status {status}"]
        drawn = [d for d in screen.split(b"\r") if b"1/2 " in d]
        if not drawn:
            problems.append(f"no line drawn: {screen[-300:]!r}")
        if any(len(d.decode()) >= 120 or not re.search(rb"\.\.\.: .*\d+ candidates?, \d+ complete", d)
               for d in drawn):
            problems.append(f"wider than 120 columns, or no figures: {drawn!r}")
        return problems
    cases.append(Case("progress: a name longer than the terminal gives way to the figures, the line fits the width",
                      lambda: slow_mount(long_files, {long_name: slow["a.bin"]}, long_name_fits)))

    def scan_piped(work, mount):
        command = t["Yarnel-scan"] + ["a.bin"]
        problems = []
        status, out, err = harness.run(command, mount, target)
        if (status, err) != (0, b""):
            problems.append(f"stderr a pipe: {status} {err!r}")
        status, out_logged, err = harness.run(command + ["--progress"], mount, target)
        # Plain lines for a log, each ending in a line break.
        lines = err.split(b"\n")
        if status != 0 or lines[-1] != b"" or not all(re.fullmatch(FIGURES + rb"\d+ candidates?, \d+ complete", x)
                                                     for x in lines[:-1]) or len(lines) < 2:
            problems.append(f"--progress: {status} {err!r}")
        if out_logged != out:
            problems.append(f"stdout differs: {out_logged!r} {out!r}")
        return problems
    cases.append(Case("progress: scan with stderr a pipe, no line; plain lines with --progress",
                      lambda: slow_mount(files, slow, scan_piped)))

    def quiet_listing(directory, _before):
        names = ["a.bin", "b.bin", "c.bin"]
        status, out, err = harness.run(t["Yarnel-scan"] + ["--no-summaries"] + names, directory, target)
        lines = out.decode().splitlines()
        want = [f"a.bin: {1 << 20:#x} complete: 3 streams, 8 frames, {len(good)} bytes",
                f"b.bin: {700000:#x} complete: 3 streams, 8 frames, {len(good)} bytes"]
        problems = []
        if status != 0 or err or lines[:2] != want or len(lines) != 4 or not lines[2].startswith(
                "c.bin: 0x0 broken at frame 7 "):
            problems.append(f"{status} {err!r} {out!r}")
        if b"candidate," in out or b"candidates," in out.split(b"total:")[0]:
            problems.append(f"a summary line: {out!r}")
        if not out.endswith(b"total: 3 files, 3 candidates, 2 complete, 1 broken, 0 unreadable ranges\n"):
            problems.append(f"total: {out!r}")
        # JSON Lines have no summary and get no total.
        status, out_json, _ = harness.run(t["Yarnel-scan"] + ["--json", "--no-summaries"] + names, directory,
                                          target)
        _, out_plain_json, _ = harness.run(t["Yarnel-scan"] + ["--json"] + names, directory, target)
        if out_json != out_plain_json or b"total" in out_json or out_json.count(b"\n") != 3:
            problems.append(f"json: {out_json!r}")
        # One FILE: no total.
        _, out, _ = harness.run(t["Yarnel-scan"] + ["--no-summaries", "a.bin"], directory, target)
        if out.count(b"\n") != 1 or b"total" in out:
            problems.append(f"one file: {out!r}")
        return problems
    # A walk held on a slow disk: frames of about 300 KiB, each 128 KiB of
    # them answering 0.2 s late, some 9 s for the walk of the container.
    rng = random.Random(5)
    walked = container(valid_frames([[rng.randint(90000, 110000) for _ in range(3)] if i != 1 else [682, 683, 683]
                                     for i in range(20)], seed=5))
    held = {"w.bin": [(at, at + 512, {"delay": 0.2}) for at in range(1 << 19, len(walked), 1 << 17)]}

    def scan_signalled(work, mount):
        terminal_only(target)
        problems = []
        for signal in (signal_module.SIGINT, signal_module.SIGTERM, signal_module.SIGHUP):
            status, seconds, screen = signalled_on_terminal(t["Yarnel-scan"] + ["w.bin"], mount, signal)
            name = signal_module.Signals(signal).name
            if seconds is None:
                problems.append(f"{name}: no line drawn during the walk: {screen[-300:]!r}")
                continue
            if status != -signal or seconds > 1.5:
                problems.append(f"{name}: status {status} after {seconds:.2f} s")
            if not ERASE.search(screen[-300:]) or not screen.endswith(b"\r"):
                problems.append(f"{name}: not erased: {screen[-300:]!r}")
        return problems
    cases.append(Case("progress: SIGINT, SIGTERM and SIGHUP during a walk over a slow disk end the scan "
                      "within 1.5 s, the line erased",
                      lambda: slow_mount({"w.bin": walked}, held, scan_signalled)))

    def same_terminal(work, mount):
        # stdout on the terminal too: each line of the listing starts where
        # the progress line was erased, never after its figures.
        terminal_only(target)
        status, _, screen = on_terminal(t["Yarnel-scan"] + ["a.bin", "b.bin"], mount, stdout_too=True)
        # The terminal turns each line break into CR LF.
        screen = screen.replace(b"\r\n", b"\n")
        problems = [] if status == 0 else [f"status {status}"]
        first = screen.find(b"a.bin: 0x")
        if first < 0 or not re.search(FIGURES, screen[:first]):
            return problems + [f"no line drawn before the listing: {screen[:400]!r}"]
        for m in re.finditer(rb"[ab]\.bin: 0x|[ab]\.bin: 1 candidate|total: ", screen):
            before = screen[:m.start()]
            if not (before.endswith(b"\n") or ERASE.search(before[-300:]) and before.endswith(b"\r")):
                problems.append(f"{m.group()!r} not after an erase: {before[-200:]!r}")
        if not screen.replace(b"\r", b"").rstrip(b" ").endswith(b"0 unreadable ranges\n"):
            problems.append(f"the end: {screen[-200:]!r}")
        return problems
    cases.append(Case("progress: stdout on the same terminal: the line is erased before each line of the listing",
                      lambda: slow_mount(files, slow, same_terminal)))

    def quiet_start(directory, _before):
        # A run that ends well within the line's quiet start draws nothing;
        # one that did not end so soon tells nothing of it.
        terminal_only(target)
        began = time.monotonic()
        status, out, screen = on_terminal(t["Yarnel-scan"] + ["a.bin"], directory)
        took = time.monotonic() - began
        if took > 0.5:
            raise Skip(f"the run took {took:.2f} s, not well within the quiet start of 1 s")
        problems = [] if status == 0 and b"complete" in out else [f"status {status}, stdout {out!r}"]
        return problems + ([f"drawn: {screen!r}"] if screen else [])
    cases.append(Case("progress: a run within the quiet start shows nothing on a terminal",
                      lambda: in_fresh_directory({"a.bin": good}, quiet_start)))

    def control_names(work, mount):
        # DEL, an escape and a line break in the name of the slow file:
        # '?' on the line.
        terminal_only(target)
        names = ["a\x7fb\x1b[2Jc\n.bin", "d.bin"]
        status, out, screen = on_terminal(t["Yarnel-scan"] + names, mount)
        problems = [] if status == 0 else [f"status {status}"]
        if not re.search(rb"1/2 a\?b\?\[2Jc\?\.bin: " + FIGURES, screen):
            problems.append(f"not a?b?[2Jc?.bin: {screen[-300:]!r}")
        if re.search(rb"[\x00-\x0c\x0e-\x1f\x7f]", screen):
            problems.append(f"control bytes on the terminal: {screen[-300:]!r}")
        return problems
    cases.append(Case("progress: control bytes and DEL in a name are '?' on the line",
                      lambda: slow_mount({"a\x7fb\x1b[2Jc\n.bin": files["a.bin"], "d.bin": files["b.bin"]},
                                         {"a\x7fb\x1b[2Jc\n.bin": slow["a.bin"]}, control_names)))

    broken = good[:-10]
    cases.append(Case("scan: --no-summaries lists the containers of several files and one total",
                      lambda: in_fresh_directory(dict(files, **{"c.bin": broken}), quiet_listing)))
    return cases


def slow_cases(t, target):
    """Salvage and join over a FUSE mirror whose reads of two ranges answer
    late."""
    frames = frames_of(3000, 2)
    data = container(frames)
    # Junk after frame 4: a gap.
    cut = 40 + sum(8 + 12 + sum(len(c) for c in f["chunks"]) for f in frames[:5])
    damaged = data[:cut] + junk(3000) + data[cut:]
    mib = 1 << 20
    slow = [(mib, mib + 512, {"delay": 1.2}), (2 * mib, 2 * mib + 512, {"delay": 0.3})]

    def with_mount(body):
        terminal_only(target)
        return slow_mount({"c.bin": damaged, "s0": damaged}, {"c.bin": slow, "s0": slow}, body)

    def salvage(work, mount):
        command = t["Yarnel-salvage"] + ["--prefix", os.path.join(work, "s"), os.path.join(mount, "c.bin")]
        status, out, screen = on_terminal(command, work)
        quiet = subprocess.run(command + ["--no-progress"], capture_output=True, timeout=300)
        problems = [] if status == 3 == quiet.returncode else [f"status {status} {quiet.returncode}"]
        problems += line_problems(screen, rb"\d+ frames, 1 gap, 3000 bytes skipped")
        if out != quiet.stdout or quiet.stderr or b"gaps: 1\n" not in out:
            problems.append(f"stdout differs: {out!r}\n{quiet.stdout!r} {quiet.stderr!r}")
        return problems

    def join(work, mount):
        out_file = os.path.join(work, "j.bin")
        command = t["Yarnel-join"] + [out_file, os.path.join(mount, "s0")]
        status, out, screen = on_terminal(command, work)
        problems = [] if status == 0 else [f"status {status}"]
        problems += line_problems(screen, rb"\d+ frames written")
        if not re.fullmatch(rb".*j\.bin: 1 stream, \d+ frames\n", out):
            problems.append(f"stdout {out!r}")
        piped = subprocess.run(command, capture_output=True, timeout=300)
        if piped.returncode != 0 or piped.stderr or piped.stdout != out:
            problems.append(f"stderr a pipe: {piped.returncode} {piped.stderr!r} {piped.stdout!r}")
        return problems

    # The container 4 MiB into a disk of 4 MiB more after it: the line's
    # figures are over the container's span, from its offset to --end.
    disk = junk(4 * mib) + damaged + junk(4 * mib)
    inside = [(4 * mib + a, 4 * mib + b, how) for a, b, how in slow]

    def salvage_span(work, mount):
        end = 4 * mib + len(damaged)
        command = t["Yarnel-salvage"] + ["--prefix", os.path.join(work, "s"), "--end", str(end),
                                         os.path.join(mount, "disk.img"), str(4 * mib)]
        status, out, screen = on_terminal(command, work)
        problems = [] if status == 3 else [f"status {status}"]
        problems += line_problems(screen, rb"\d+ frames, 1 gap, 3000 bytes skipped")
        span = b"/%.1f MiB " % (len(damaged) / mib)
        if not re.search(rb"\r[\d.]+( KiB)?" + re.escape(span), screen):
            problems.append(f"not over the span of {len(damaged)} bytes: {screen[-300:]!r}")
        return problems

    return [Case("progress: salvage of a slow file on a terminal", lambda: with_mount(salvage)),
            Case("progress: a salvage's line is over its container's span, not the disk from 0",
                 lambda: (terminal_only(target), slow_mount({"disk.img": disk}, {"disk.img": inside},
                                                            salvage_span))[1]),
            Case("progress: join of a slow stream file on a terminal, and with stderr a pipe",
                 lambda: with_mount(join))]


def failing_cases(t, target):
    """A scan and a salvage over a dead zone whose reads fail late: the line
    counts the unreadable bytes, says how long ago the last good read was,
    and is redrawn while the zone is worked through."""
    mib = 1 << 20
    good = container(frames_of(3000, 2))
    files = {"d.bin": junk(mib) + good}
    # Every read in the zone fails after 0.15 s: over 4 s of failures in a
    # row before the zone's first skip.
    zone = (good_at := mib + 300000, good_at + mib)
    slow = {"d.bin": [zone, zone + ({"delay": 0.15},)]}

    def check(command, work):
        terminal_only(target)
        status, out, screen = on_terminal(command, work)
        draws = [d for d in screen.split(b"\r") if b"unreadable" in d]
        problems = [] if status in (2, 3) else [f"status {status}"]
        if len({d for d in draws}) < 3:
            problems.append(f"fewer than 3 different lines with unreadable bytes: {screen[-600:]!r}")
        if not any(re.search(rb"[\d.]+ (B|KiB|MiB) unreadable, last good read 0:0[2-9] ago", d) for d in draws):
            problems.append(f"no time since the last good read: {screen[-600:]!r}")
        return problems

    def scan(work, mount):
        return check(t["Yarnel-scan"] + [os.path.join(mount, "d.bin")], work)

    def salvage(work, mount):
        return check(t["Yarnel-salvage"] + ["--prefix", os.path.join(work, "s"), os.path.join(mount, "d.bin"),
                                            str(mib)], work)

    return [Case("progress: scan over a failing dead zone, the line moves and counts the damage",
                 lambda: slow_mount(files, slow, scan)),
            Case("progress: salvage over a failing dead zone, the line moves and counts the damage",
                 lambda: slow_mount(files, slow, salvage))]


def main():
    args, command = parse_args(__doc__)
    t = harness.tools(command, ("Yarnel-scan", "Yarnel-salvage", "Yarnel-join"))
    cases = scan_cases(t, args.target) + slow_cases(t, args.target) + failing_cases(t, args.target)
    cases = [c for c in cases if args.k in c.name]
    return run_all(cases, lambda c: c.run(), args.jobs)


if __name__ == "__main__":
    sys.exit(main())

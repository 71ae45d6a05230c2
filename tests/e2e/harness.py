"""What the end-to-end drivers share: the command line, the programs'
commands, running them in a fresh directory, links to set up, the companions'
command-line conventions, a signal sent while an output is staged, real
faults to run them on (unreadable sectors, a full disk, a block device, a
faulty file system) and skipping a case where the machine cannot set them up,
and running a table of cases in parallel."""
import argparse
import concurrent.futures
import contextlib
import json
import os
import shlex
import shutil
import signal as signal_module
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))


def parse_args(description):
    """The drivers' options, and the command that runs the binary."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="the Yarnel binary")
    parser.add_argument("--prefix", default="", help="command in front of the binary, such as an emulator")
    parser.add_argument("--target", choices=["posix", "windows"], default="posix",
                        help="what the binary was built for")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("-k", default="", help="run only the cases whose name contains this")
    args = parser.parse_args()
    return args, shlex.split(args.prefix) + [os.path.abspath(args.binary)]


class Run:
    """One finished run: status, stdout and stderr, and the directory it ran in
    (which exists only inside the callback given to run_in_directory)."""

    def __init__(self, status, out, err, directory):
        self.status, self.out, self.err, self.directory = status, out, err, directory

    def read(self, path):
        with open(os.path.join(self.directory, path), "rb") as f:
            return f.read()


def in_fresh_directory(files, body, dirs=(), setup=None):
    """Writes files (path -> bytes) and makes dirs in a fresh directory, then
    returns body(directory, before), before listing the files there."""
    with tempfile.TemporaryDirectory(prefix="yarnel-e2e-") as directory:
        for d in dirs:
            os.makedirs(os.path.join(directory, d), exist_ok=True)
        for path, data in files.items():
            with open(os.path.join(directory, path), "wb") as f:
                f.write(data)
        if setup:
            setup(directory)
        return body(directory, set(walk(directory)))


def run(command, directory, target, file_size_limit=None):
    """Status, stdout and stderr of a command run in directory, with an
    optional limit on the size of the files it writes."""
    def limit():
        import resource
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
    result = subprocess.run(command, cwd=directory, capture_output=True, timeout=300,
                            preexec_fn=limit if file_size_limit else None)
    out, err = result.stdout, result.stderr
    if target == "windows":
        # The console streams are text streams there: lines end in CR LF.
        out, err = out.replace(b"\r\n", b"\n"), err.replace(b"\r\n", b"\n")
    return result.returncode, out, err


def run_counting_reads(command, directory):
    """Runs command in directory under a shell, which the kernel's I/O counts
    (/proc/PID/io) take its reaped children into: status, stdout, stderr, and
    the bytes and the read calls of the run (and of one small cat). Linux
    only."""
    script = 'cat /proc/$$/io > .io.before; "$@"; s=$?; cat /proc/$$/io > .io.after; exit $s'
    result = subprocess.run(["sh", "-c", script, "sh"] + command, cwd=directory, capture_output=True, timeout=300)
    counts = []
    for name in (".io.before", ".io.after"):
        path = os.path.join(directory, name)
        with open(path) as f:
            counts.append(dict((k, int(v)) for k, v in (line.split(": ") for line in f)))
        os.remove(path)
    return (result.returncode, result.stdout, result.stderr, counts[1]["rchar"] - counts[0]["rchar"],
            counts[1]["syscr"] - counts[0]["syscr"])


def run_in_directory(command, args, target, files, check, dirs=(), setup=None, file_size_limit=None):
    """Runs the command with args in a fresh directory holding files and
    returns check(run, before)."""
    def body(directory, before):
        try:
            status, out, err = run(command + args, directory, target, file_size_limit)
        except subprocess.TimeoutExpired:
            return ["timed out"]
        return check(Run(status, out, err, directory), before)

    return in_fresh_directory(files, body, dirs, setup)


class Case:
    """A case of a driver: a name, and what runs it (-> a list of problems)."""
    def __init__(self, name, run):
        self.name, self.run = name, run


def tools(command, names):
    """Commands for the named programs, found beside the splitter's command."""
    binary = command[-1]
    folder, name = os.path.split(binary)
    suffix = ".exe" if name.endswith(".exe") else ""
    return {tool: command[:-1] + [os.path.join(folder, tool + suffix)] for tool in names}


def link(kind, name, to):
    """A setup that makes name a symbolic or a hard link to to."""
    def setup(directory):
        if kind == "symbolic":
            os.symlink(to, os.path.join(directory, name))
        else:
            os.link(os.path.join(directory, to), os.path.join(directory, name))
    return setup


def conventions(command, directory, target, usage, version, operand, after_dashes):
    """--help, --version, an option after the operand and -- before a name
    that looks like an option (after_dashes(stdout) says whether that name was
    taken as a file): the problems."""
    problems = []
    status, out, _ = run(command + ["--help"], directory, target)
    if status != 0 or not out.startswith(usage.encode()):
        problems.append(f"--help: {status} {out[:80]!r}")
    status, out, _ = run(command + ["--version"], directory, target)
    if status != 0 or out != version.encode():
        problems.append(f"--version: {status} {out!r}")
    status, out, _ = run(command + [operand, "--json"], directory, target)
    if status != 0 or not out.startswith(b"{"):
        problems.append(f"an option after the operand: {status} {out[:40]!r}")
    status, out, _ = run(command + ["--", "--json"], directory, target)
    if status != 0 or not after_dashes(out):
        problems.append(f"after --: {status} {out[:40]!r}")
    return problems


def signalled_while_staged(command, directory, staged_in, signal, ignored):
    """Runs command in directory; once a temporary file (*.tmp) is in
    staged_in, stops the process, checks that the file is still there, sends
    it signal, which it inherited ignored when ignored is true, and lets it
    go on. Returns its status and stderr, or None and a problem."""
    if ignored:
        # As nohup leaves SIGHUP: ignored in the process from its start.
        command = ["sh", "-c", f"trap '' {signal_module.Signals(signal).name[3:]}; exec \"$@\"", "sh"] + command
    def staged():
        return any(n.endswith(".tmp") for n in os.listdir(os.path.join(directory, staged_in)))
    process = subprocess.Popen(command, cwd=directory, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while not staged():
            if process.poll() is not None or time.monotonic() > deadline:
                return None, "it ended, or took too long, before its output was staged"
            time.sleep(0.001)
        process.send_signal(signal_module.SIGSTOP)
        with open(f"/proc/{process.pid}/stat") as f:
            while f.read().rsplit(")", 1)[1].split()[0] != "T":
                time.sleep(0.001)
                f.seek(0)
        if not staged():
            return None, "its output was in place before it could be signalled"
        process.send_signal(signal)
        process.send_signal(signal_module.SIGCONT)
        _, err = process.communicate(timeout=240)
        return process.returncode, err
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def unprivileged(command):
    """command as a user without privileges: as itself when not root, as
    nobody through setpriv when root (root may write anywhere); raises Skip
    where neither can be."""
    if os.geteuid() != 0:
        return command
    prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    # The program, and an emulator in front of it, must be nobody's to run.
    try:
        usable = all(subprocess.run(prefix + ["test", "-x", c, "-a", "-r", c], capture_output=True).returncode == 0
                     for c in (shutil.which(command[0]) or command[0], command[-1]))
    except FileNotFoundError:
        raise Skip("root, and no setpriv to run as another user")
    if not usable:
        raise Skip(f"root, and nobody cannot run {' '.join(command)}")
    return prefix + command


def walk(directory):
    """Every file under directory, symbolic links included, as relative paths."""
    for root, dirs, files in os.walk(directory):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            yield os.path.normpath(os.path.relpath(os.path.join(root, name), directory))


class Skip(Exception):
    """Raised by a case this machine cannot set up; its text is the reason.
    run_all counts the case as skipped, never as passed."""


# Debian's fusepy is installed for the system's interpreter only.
FUSE_PYTHON = "/usr/bin/python3"
FAULTFS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "faultfs.py")


def _first_line(text):
    return text.strip().splitlines()[0] if text.strip() else ""


def _mounted(path):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == path for line in f)


def _unmount(path, commands):
    """Tries each command that exists (then a lazy umount) until path is no
    longer a mount point."""
    for command in commands + [["umount", "-l"]]:
        if not _mounted(path):
            return
        if shutil.which(command[0]):
            subprocess.run(command + [path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if _mounted(path):
        raise RuntimeError(f"cannot unmount {path}")


class FaultyMount(str):
    """A faultfs mount point (a str), which also tells what reads reached it."""

    def __new__(cls, path, log):
        mount = super().__new__(cls, path)
        mount.log = log
        return mount

    def reads(self, name=None):
        """The reads that reached the file system so far, in order, as
        (name, offset, size, failed); only those of name when given."""
        with open(self.log) as f:
            lines = [json.loads(line) for line in f if line.endswith("\n")]
        reads = [(r["path"].lstrip("/"), r["offset"], r["size"], r["failed"]) for r in lines]
        return [r for r in reads if name is None or r[0] == name.strip("/")]

    def tries(self, name, start, end):
        """How many reads of name so far touched the bytes [start, end)."""
        return sum(1 for _, offset, size, _ in self.reads(name) if offset < end and start < offset + size)

    def failures(self, name, start=0, end=2**64):
        """How many failed reads of name so far touched the bytes [start, end)."""
        return sum(1 for _, offset, size, failed in self.reads(name)
                   if failed and offset < end and start < offset + size)


@contextlib.contextmanager
def _faultfs(source_dir, bad, writable=False, fsyncdir=None, fsync=None):
    with tempfile.TemporaryDirectory(prefix="yarnel-faultfs-") as work:
        mountpoint, rules, log = (os.path.join(work, n) for n in ("mnt", "rules.json", "reads.log"))
        os.mkdir(mountpoint)
        with open(rules, "w") as f:
            json.dump({name: [list(r) for r in ranges] for name, ranges in bad.items()}, f)
        open(log, "w").close()
        with open(os.path.join(work, "stderr"), "w+") as err:
            process = subprocess.Popen([FUSE_PYTHON, FAULTFS, os.path.abspath(source_dir), mountpoint,
                                        "--rules", rules, "--log", log] + (["--writable"] if writable else []) +
                                       (["--fsyncdir", fsyncdir] if fsyncdir else []) +
                                       (["--fsync", fsync] if fsync else []),
                                       stdout=subprocess.DEVNULL, stderr=err)
            try:
                deadline = time.monotonic() + 10
                while not _mounted(mountpoint):
                    if process.poll() is not None or time.monotonic() > deadline:
                        err.seek(0)
                        # libfuse's own complaint, else the last line of a traceback.
                        lines = err.read().strip().splitlines()
                        why = [line for line in lines if line.startswith("fuse")][:1] or lines[-1:]
                        raise RuntimeError(": ".join(["faultfs did not mount"] + why))
                    time.sleep(0.02)
                yield FaultyMount(mountpoint, log)
            finally:
                try:
                    _unmount(mountpoint, [["fusermount3", "-u"], ["fusermount", "-u"], ["umount"]])
                finally:
                    try:
                        process.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        process.kill()
                        process.wait()


@contextlib.contextmanager
def faulty_mount(source_dir, bad, writable=False, fsyncdir=None, fsync=None):
    """Mounts a read-only mirror of source_dir in which every read of a file
    named in bad (its path under source_dir -> a list of [from, to) byte
    ranges) fails with EIO when it touches one of its ranges; yields the mount
    point, a FaultyMount. Reads arrive with their caller's offset and size (no
    page cache): a 512-byte read beside a bad sector succeeds. The kernel
    splits a read into requests of at most 128 KiB at page boundaries of the
    caller's buffer, so a read whose later request fails returns short, and
    the next one fails. A range given as (from, to, {"errno": N}) fails with
    another error, one given as (from, to, {"delay": S}) answers after S
    seconds instead: a slow disk. Writes fail with EROFS, unless writable:
    then they reach source_dir, and flushing a directory fails with the
    error named by fsyncdir (such as "EIO") when given, and flushing a
    file with the one named by fsync. Unmounts on exit;
    Skip where the machine cannot mount it."""
    require("fuse")
    with _faultfs(source_dir, bad, writable, fsyncdir, fsync) as mount:
        yield mount


@contextlib.contextmanager
def _tmpfs(size_bytes):
    with tempfile.TemporaryDirectory(prefix="yarnel-tmpfs-") as mountpoint:
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_bytes}", "tmpfs", mountpoint],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(_first_line(result.stderr) or f"mount -t tmpfs: status {result.returncode}")
        try:
            yield mountpoint
        finally:
            _unmount(mountpoint, [["umount"]])


@contextlib.contextmanager
def small_tmpfs(size_bytes):
    """Mounts a fresh tmpfs of size_bytes (the kernel rounds up to whole
    pages, and each file takes whole pages) on a temporary directory and
    yields its path; writes past that fail with ENOSPC. Unmounts on exit,
    dropping what is left in it; Skip where the machine cannot mount it."""
    require("tmpfs")
    with _tmpfs(size_bytes) as mountpoint:
        yield mountpoint


@contextlib.contextmanager
def _loop(image_path, read_only):
    result = subprocess.run(["losetup", "-f", "--show"] + (["-r"] if read_only else []) + [image_path],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(_first_line(result.stderr) or f"losetup: status {result.returncode}")
    device = result.stdout.strip()
    try:
        yield device
    finally:
        subprocess.run(["losetup", "-d", device], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # While anyone else holds the device open (another losetup looking
        # for a free one, say), the kernel only marks it to be detached.
        backing = f"/sys/block/{os.path.basename(device)}/loop/backing_file"
        image, deadline = os.path.realpath(image_path), time.monotonic() + 10
        while True:
            try:
                with open(backing) as f:
                    if not f.read().startswith(image):
                        break
            except FileNotFoundError:
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"{device} is still attached to {image_path}")
            time.sleep(0.01)


@contextlib.contextmanager
def loop_device(image_path, read_only=True):
    """Attaches image_path to a free loop device (read-only unless told
    otherwise) and yields its path, /dev/loopN; detaches it on exit. Skip
    where the machine has no loop devices or may not attach them."""
    require("loop")
    with _loop(image_path, read_only) as device:
        yield device


def _try(setup):
    """None if setup(done) runs, else why not. Once setup has called done(),
    what goes wrong is not the machine's: it is raised."""
    ready = []
    try:
        setup(lambda: ready.append(True))
    except Exception as e:
        if ready:
            raise
        return str(e) or type(e).__name__


def _can_fuse():
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if subprocess.run([FUSE_PYTHON, "-c", "import fusepy"], capture_output=True).returncode != 0:
        return f"no fusepy for {FUSE_PYTHON} (Debian's python3-fusepy)"

    def mount(done):
        with tempfile.TemporaryDirectory() as source, _faultfs(source, {}) as mount:
            os.listdir(mount)
            done()
    reason = _try(mount)
    return reason and f"FUSE mount refused: {reason}"


def _can_tmpfs():
    if os.geteuid() != 0:
        return "not root: cannot mount a tmpfs"

    def mount(done):
        with _tmpfs(4096) as directory:
            os.listdir(directory)
            done()
    reason = _try(mount)
    return reason and f"tmpfs mount refused: {reason}"


def _can_loop():
    if os.geteuid() != 0:
        return "not root: cannot attach a loop device"
    if not shutil.which("losetup") or not os.path.exists("/dev/loop-control"):
        return "no loop devices (losetup, /dev/loop-control)"

    def attach(done):
        with tempfile.NamedTemporaryFile() as image:
            image.write(b"\xa5" * 4096)
            image.flush()
            with _loop(image.name, True) as device:
                with open(device, "rb") as f:
                    if f.read() != b"\xa5" * 4096:
                        raise RuntimeError(f"{device} does not read back its image")
                done()
    reason = _try(attach)
    return reason and f"no loop device: {reason}"


_CHECKS = {"fuse": _can_fuse, "tmpfs": _can_tmpfs, "loop": _can_loop}
_capabilities = {}
_capabilities_lock = threading.Lock()


def require(capability):
    """Raises Skip unless this machine can set up capability: "fuse"
    (faulty_mount), "tmpfs" (small_tmpfs) or "loop" (loop_device). Each is
    tried once, by really mounting or attaching, and the answer kept."""
    with _capabilities_lock:
        if capability not in _capabilities:
            linux = sys.platform.startswith("linux")
            _capabilities[capability] = _CHECKS[capability]() if linux else "not Linux"
        reason = _capabilities[capability]
    if reason:
        raise Skip(reason)


def run_all(cases, run_case, jobs, verbose=True):
    """Runs run_case(case) -> list of problems for each case (each has a
    .name), prints the outcome, and returns the exit status. A case that
    raises Skip is listed with its reason and counted apart."""
    def outcome(case):
        try:
            problems = run_case(case)
        except Skip as skip:
            return [], str(skip)
        except Exception:  # a case that breaks fails alone; the others still report
            return traceback.format_exc().rstrip().splitlines(), None
        return problems, None

    failed = skipped = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for case, (problems, skip) in zip(cases, pool.map(outcome, cases)):
            if skip is not None:
                skipped += 1
                print(f"skip {case.name}: {skip}")
            elif problems:
                failed += 1
                print(f"FAIL {case.name}")
                for p in problems:
                    print(f"     {p}")
            elif verbose:
                print(f"ok   {case.name}")
    print(f"{len(cases) - failed - skipped} passed, {failed} failed, {skipped} skipped")
    return 1 if failed or not cases else 0

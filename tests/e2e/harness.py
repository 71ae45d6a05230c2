"""What the end-to-end drivers share: the command line, the programs'
commands, running them in a fresh directory, links to set up, the companions'
command-line conventions, a signal sent while an output is staged, a faulty
file system, and running a table of cases in parallel."""
import argparse
import concurrent.futures
import functools
import os
import shlex
import shutil
import signal as signal_module
import subprocess
import sys
import tempfile
import time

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


class Skipped(list):
    """What a case returns when it cannot be set up on this machine: no
    problem, and no pass either."""
    def __init__(self, why):
        super().__init__()
        self.why = why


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
    nobody through setpriv when root (root may write anywhere); a Skipped
    where neither can be."""
    if os.geteuid() != 0:
        return command
    prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    # The program, and an emulator in front of it, must be nobody's to run.
    try:
        usable = all(subprocess.run(prefix + ["test", "-x", c, "-a", "-r", c], capture_output=True).returncode == 0
                     for c in (shutil.which(command[0]) or command[0], command[-1]))
    except FileNotFoundError:
        return Skipped("root, and no setpriv to run as another user")
    if not usable:
        return Skipped(f"root, and nobody cannot run {' '.join(command)}")
    return prefix + command


FAULTY_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "faulty_fs.py")


@functools.lru_cache(maxsize=None)
def fuse_python():
    """A Python that has fusepy (Debian's comes first), or None."""
    for python in ("/usr/bin/python3", sys.executable):
        if os.path.exists(python) and subprocess.run(
                [python, "-c", "import fusepy"], capture_output=True).returncode == 0:
            return python
    return None


def on_faulty_fs(body, fsyncdir=None):
    """body(mountpoint) -> problems, with faulty_fs.py mounted on a fresh
    directory (reads of files named eio* fail with EIO; a directory's fsync
    fails with the error named by fsyncdir); Skipped where it cannot be
    mounted."""
    python = fuse_python()
    if python is None:
        return Skipped("no Python here has fusepy (python3-fusepy)")
    with tempfile.TemporaryDirectory(prefix="yarnel-fuse-") as directory:
        mount = os.path.join(directory, "mnt")
        os.mkdir(mount)
        process = subprocess.Popen([python, FAULTY_FS, mount] + (["--fsyncdir", fsyncdir] if fsyncdir else []),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not os.path.ismount(mount):
            if process.poll() is not None or time.monotonic() > deadline:
                process.kill()
                why = process.communicate()[1].decode(errors="replace").strip()
                return Skipped(f"no FUSE file system could be mounted: {why[-200:]}")
            time.sleep(0.01)
        try:
            return body(mount)
        finally:
            if subprocess.run(["fusermount3", "-u", mount], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", mount], capture_output=True)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def walk(directory):
    """Every file under directory, symbolic links included, as relative paths."""
    for root, dirs, files in os.walk(directory):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            yield os.path.normpath(os.path.relpath(os.path.join(root, name), directory))


def run_all(cases, run_case, jobs, verbose=True):
    """Runs run_case(case) -> list of problems for each case (each has a
    .name), prints the outcome, and returns the exit status."""
    failed = skipped = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for case, problems in zip(cases, pool.map(run_case, cases)):
            if isinstance(problems, Skipped):
                skipped += 1
                print(f"skip {case.name}: {problems.why}")
            elif problems:
                failed += 1
                print(f"FAIL {case.name}")
                for p in problems:
                    print(f"     {p}")
            elif verbose:
                print(f"ok   {case.name}")
    print(f"{len(cases) - failed - skipped} passed, {failed} failed, {skipped} skipped")
    return 1 if failed or not cases else 0

"""What the Python module's tests share: the built programs to hold it
against, a tiny builder of containers on tools/container.py, and the
end-to-end harness's real faults (a FUSE disk that fails or delays reads, a
small tmpfs), skipped where the machine cannot set them up."""
import contextlib
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import container as builder  # noqa: E402
import harness  # noqa: E402


@contextlib.contextmanager
def _or_skip(manager):
    try:
        entered = manager.__enter__()
    except harness.Skip as skip:
        pytest.skip(str(skip))
    try:
        yield entered
    except BaseException:
        if not manager.__exit__(*sys.exc_info()):
            raise
    else:
        manager.__exit__(None, None, None)


def faulty_mount(source_dir, bad, **flushes):
    """harness.faulty_mount: source_dir mirrored, reads of bad's ranges
    failing, or answering late with {"delay": S}; writable with a failing
    flush where flushes say so (writable=True, fsync="EIO")."""
    return _or_skip(harness.faulty_mount(str(source_dir), bad, **flushes))


def small_tmpfs(size_bytes):
    return _or_skip(harness.small_tmpfs(size_bytes))


def program(name):
    """The built program beside the module's build, as YARNEL_BIN_DIR names it."""
    directory = os.environ.get("YARNEL_BIN_DIR")
    if not directory:
        pytest.skip("YARNEL_BIN_DIR not set: the programs to compare with are unknown")
    return os.path.join(directory, name)


def run(name, *args, cwd=None):
    """Exit status and stdout of a built program."""
    result = subprocess.run([program(name), *args], cwd=cwd, capture_output=True, timeout=120)
    return result.returncode, result.stdout


def run_json(name, *args, cwd=None):
    status, out = run(name, "--json", *args, cwd=cwd)
    return status, [json.loads(line) for line in out.splitlines() if line.strip()]


def sample_frames(seed=1, count=3, streams=3):
    """count frames of streams chunks of random bytes, the second frame's
    padded as the format needs for the count to be deduced."""
    return builder.valid_frames(list(builder.plan(streams, 0, 10, 90, seed=seed))[:2] +
                                [[20 + 13 * i + 5 * s for s in range(streams)] for i in range(count - 2)], seed=seed)


def sample(seed=1, count=3, streams=3):
    return builder.container(sample_frames(seed, count, streams))


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path

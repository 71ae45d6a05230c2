"""What the Python module's tests share: the built programs to hold it
against, and a tiny builder of containers on tools/container.py."""
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

import container as builder  # noqa: E402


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

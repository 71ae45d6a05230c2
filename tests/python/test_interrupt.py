"""Ctrl-C during a long call: the call stops within a fraction of a second
and raises KeyboardInterrupt, its stream files holding whole frames. The
inputs are large sparse files, so that the calls would run for many seconds."""
import _thread
import os
import sys
import threading
import time

import pytest

import yarnel
from conftest import builder, sample, sample_frames

SIZE = 64 << 30


def sparse(path, size=SIZE):
    with open(path, "ab") as f:
        f.truncate(size)
    if os.stat(path).st_blocks * 512 > 1 << 20:
        pytest.skip("the file system does not keep sparse files sparse")
    return path


def interrupted(call):
    """Seconds from the start of call to its KeyboardInterrupt, Ctrl-C as
    Python tells it coming after 0.5 s."""
    timer = threading.Timer(0.5, _thread.interrupt_main)
    began = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        timer.cancel()
    return time.monotonic() - began


def test_scan_step(workdir):
    """The search through 64 GiB of zeros, to a container at the end."""
    sparse("big.bin")
    with open("big.bin", "r+b") as f:
        f.seek(SIZE)
        f.write(sample())
    scan = yarnel.scan("big.bin")
    assert interrupted(lambda: next(scan)) < 2
    assert list(scan) == []  # a scan stopped is over


def huge_container(path, streams=16):
    """Two small frames, then one whose chunks of about 4 GiB each are the
    file's sparse zeros."""
    frames = sample_frames(count=3, streams=streams)[:2]
    sizes = [0xF0000000] * streams
    frames.append(builder.frame([b""] * streams, sizes=sizes))
    frames[1]["next_size"] = 8 + 4 * streams + sum(sizes)
    data = builder.container(frames)
    with open(path, "wb") as f:
        f.write(data)
    sparse(path, len(data) + sum(sizes))
    return frames[:2]


def to_null(prefix, streams=16):
    for i in range(streams):
        os.symlink(os.devnull, "%s_%03d" % (prefix, i))


@pytest.mark.parametrize("call", ["split", "salvage"])
def test_a_copy_of_huge_chunks(workdir, call):
    huge_container("huge.bin")
    to_null("null")
    assert interrupted(lambda: getattr(yarnel, call)("huge.bin", prefix="null")) < 2


def test_salvage_in_a_search_keeps_its_frames(workdir):
    """A frame that points into 64 GiB of zeros: the search for the next
    sound frame is stopped, the frames before it kept whole."""
    frames = sample_frames(count=3)
    frames[-1]["next_size"] = 100
    data = builder.container(frames)
    sparse("broken.bin")
    with open("broken.bin", "r+b") as f:
        f.write(data)
    assert interrupted(lambda: yarnel.salvage("broken.bin", prefix="s")) < 2
    assert [open("s_%03d" % i, "rb").read() for i in range(3)] == builder.streams(frames)


def test_scan_in_a_walk_over_a_slow_disk(tmp_path):
    """A candidate's walk held on slow reads: a FUSE mirror whose every
    128 KiB of the container answers 0.2 s late, some 9 s for the walk."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
    import harness
    import random
    rng = random.Random(5)
    data = builder.container(builder.valid_frames(
        [[rng.randint(90000, 110000) for _ in range(3)] if i != 1 else [682, 683, 683] for i in range(20)], seed=5))
    os.mkdir(tmp_path / "src")
    (tmp_path / "src" / "w.bin").write_bytes(data)
    slow = {"w.bin": [(at, at + 512, {"delay": 0.2}) for at in range(1 << 19, len(data), 1 << 17)]}
    try:
        with harness.faulty_mount(str(tmp_path / "src"), slow) as mount:
            scan = yarnel.scan(os.path.join(str(mount), "w.bin"))
            # Ctrl-C 0.5 s in, during the walk of the container at 0.
            assert interrupted(lambda: next(scan)) - 0.5 < 1.5
            assert list(scan) == []
    except harness.Skip as why:
        pytest.skip(str(why))

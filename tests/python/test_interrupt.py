"""Ctrl-C during a long call: the call stops within a fraction of a second
and raises KeyboardInterrupt, its stream files holding whole frames and no
carve or temporary file left. The inputs lie on the FUSE disk whose reads
answer late, so that each call would run for many seconds whatever the
machine's speed."""
import _thread
import os
import sys
import threading
import time

import pytest

import yarnel
from conftest import builder, faulty_mount, sample, sample_frames

# Each request to the disk (128 KiB at most) that touches a slow range is
# answered this late: the calls' reads of 256 KiB or 1 MiB take 0.2 or 0.8 s,
# and 64 MiB of them many seconds.
DELAY = 0.1
SLOW = 64 << 20
# The first 2 MiB after the frames read at once: the salvage reads a MiB
# ahead before it writes a frame.
FAST = 2 << 20


def interrupted(call):
    """Seconds from Ctrl-C, as Python tells it 0.5 s after the start of
    call, to call's KeyboardInterrupt."""
    timer = threading.Timer(0.5, _thread.interrupt_main)
    began = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        timer.cancel()
    return time.monotonic() - began - 0.5


def write(path, data, zeros=0):
    """data, then zeros bytes of zeros (sparse where the file system can)."""
    with open(path, "wb") as f:
        f.write(data)
        f.truncate(len(data) + zeros)
    return len(data) + zeros


def test_scan_step(workdir):
    """The search through 64 MiB of slow zeros, to a container at the end."""
    size = write("big.bin", b"", SLOW)
    with open("big.bin", "ab") as f:
        f.write(sample())
    with faulty_mount(workdir, {"big.bin": [[0, size, {"delay": DELAY}]]}) as mount:
        scan = yarnel.scan(mount + "/big.bin")
        assert interrupted(lambda: next(scan)) < 1.5
        assert list(scan) == []  # a scan stopped is over
        del scan  # closes the file, for the mirror to unmount at once


def big_container(path, streams=4):
    """Two small frames, then one of 16 MiB chunks of zeros; where they begin."""
    frames = sample_frames(count=3, streams=streams)[:2]
    sizes = [SLOW // streams] * streams
    frames.append(builder.frame([b""] * streams, sizes=sizes))
    frames[1]["next_size"] = 8 + 4 * streams + sum(sizes)
    data = builder.container(frames)
    write(path, data, sum(sizes))
    return len(data)


@pytest.mark.parametrize("call", ["split", "salvage"])
def test_a_copy_of_huge_chunks(workdir, call):
    start = big_container("big.bin")
    os.mkdir("out")
    with faulty_mount(workdir, {"big.bin": [[start + FAST, start + SLOW, {"delay": DELAY}]]}) as mount:
        assert interrupted(lambda: getattr(yarnel, call)(mount + "/big.bin", prefix="out/s")) < 1.5
    # The files hold the two small frames, not a byte of the third.
    kept = builder.streams(sample_frames(count=3, streams=4)[:2])
    assert [open("out/s_%03d" % i, "rb").read() for i in range(4)] == kept


def test_salvage_in_a_search_keeps_its_frames(workdir):
    """A frame that points into 64 MiB of slow zeros: the search for the next
    sound frame is stopped, the frames before it kept whole."""
    frames = sample_frames(count=3)
    frames[-1]["next_size"] = 100
    data = builder.container(frames)
    write("broken.bin", data, SLOW)
    os.mkdir("out")
    with faulty_mount(workdir, {"broken.bin": [[len(data) + FAST, len(data) + SLOW, {"delay": DELAY}]]}) as mount:
        assert interrupted(lambda: yarnel.salvage(mount + "/broken.bin", prefix="out/s")) < 1.5
    assert [open("out/s_%03d" % i, "rb").read() for i in range(3)] == builder.streams(frames)


def test_info_in_a_walk_over_a_slow_disk(workdir):
    """The info walk through 160 frames of some 120 KiB each, every read
    of them late: some 15 s for the walk."""
    data = builder.container(builder.valid_frames(
        [[40000 + s for s in range(3)] if i != 1 else [682, 683, 683] for i in range(160)], seed=3))
    write("many.bin", data)
    with faulty_mount(workdir, {"many.bin": [[0, len(data), {"delay": DELAY}]]}) as mount:
        assert interrupted(lambda: yarnel.info(mount + "/many.bin")) < 1.5


def test_carve_leaves_nothing(workdir):
    """A carve of a 64 MiB container read slowly: no carve, no temporary."""
    start = big_container("big.bin")
    [candidate] = list(yarnel.scan("big.bin"))
    assert candidate.status == "complete"
    os.mkdir("out")
    with faulty_mount(workdir, {"big.bin": [[start, start + SLOW, {"delay": DELAY}]]}) as mount:
        assert interrupted(lambda: yarnel.carve(mount + "/big.bin", candidate, "out")) < 1.5
    assert os.listdir("out") == []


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

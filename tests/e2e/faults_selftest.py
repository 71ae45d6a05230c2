#!/usr/bin/env python3
"""The real faults the end-to-end tests run the programs on, tried on this
machine without the programs: through faultfs, good bytes read back byte for
byte and reads touching a bad range fail with EIO, each arriving with its own
offset and size, and mounted writable, writes reach its source and a
directory's and a file's flush fail as told; a small tmpfs fills up with ENOSPC; a read-only loop device
reads back its image and refuses writes; each helper cleans up when the case
fails. What the machine cannot set up is skipped.

    faults_selftest.py [--jobs N] [-k TEXT]
"""
import argparse
import errno
import mmap
import os
import random
import stat
import subprocess

import harness
from harness import Case, faulty_mount, loop_device, run_all, small_tmpfs

DATA = random.Random(20).randbytes(256 << 10)
# Bad sectors, a bad 4 KiB page, and a bad sector in a file in a directory.
BAD = {"f.bin": [(8192, 8704), (65536, 69632), (256000, 256512)], "d/g.bin": [(1024, 1536)]}

# Reads through faultfs: offset, size, and whether they fail with EIO.
READS = [
    (0, 512, False),
    (8192, 512, True),  # the bad sector
    (8704, 512, False),  # its neighbour in the same page
    (7680, 512, False),  # the sector before it
    (8703, 1, True),  # its last byte
    (8704, 3584, False),  # the rest of its page
    (0, 8193, True),  # up to its first byte
    (65536 - 512, 512, False),
    (69632, 512, False),
    (69631, 2, True),
    (0, 128 << 10, True),  # 128 KiB touching both
    (128 << 10, 120 << 10, False),  # good bytes after them
    (8704, 56832, False),  # all the good bytes between the two
    (len(DATA) - 100, 512, False),  # a short read at the end
]


def check_reads(directory):
    problems = []
    with faulty_mount(directory, BAD) as mount:
        path = os.path.join(mount, "f.bin")
        st = os.stat(path)
        if not stat.S_ISREG(st.st_mode) or st.st_size != len(DATA):
            problems.append(f"stat: mode {st.st_mode:o}, size {st.st_size}")
        # A page-aligned buffer, so that a 128 KiB read reaches the file
        # system as one request.
        buffer = mmap.mmap(-1, (128 << 10) + 4096)
        fd = os.open(path, os.O_RDONLY)
        try:
            for offset, size, fails in READS:
                try:
                    got = os.preadv(fd, [memoryview(buffer)[:size]], offset)
                    if fails:
                        problems.append(f"read {offset}+{size}: {got} bytes, not EIO")
                    elif buffer[:got] != DATA[offset:offset + size]:
                        problems.append(f"read {offset}+{size}: {got} bytes, not the file's")
                except OSError as e:
                    if not fails or e.errno != errno.EIO:
                        problems.append(f"read {offset}+{size}: {e}")
            seen = [(offset, size) for _, offset, size, _ in mount.reads("f.bin")]
            if seen != [(offset, size) for offset, size, _ in READS]:
                problems.append(f"the reads that arrived: {seen}")
            # 128 KiB from 512 bytes into a page span 33 pages: the kernel asks
            # for 32 pages' worth, then the rest, so a read whose bad sector is
            # in the rest comes back short.
            offset, first = 256000 - 130560, 130560
            got = os.preadv(fd, [memoryview(buffer)[512:512 + (128 << 10)]], offset)
            if got != first or buffer[512:512 + got] != DATA[offset:offset + got]:
                problems.append(f"read {offset}+128 KiB from an unaligned buffer: {got} bytes")
            if mount.reads("f.bin")[len(READS):] != [("f.bin", offset, first, False), ("f.bin", 256000, 512, True)]:
                problems.append(f"its requests: {mount.reads('f.bin')[len(READS):]}")
        finally:
            os.close(fd)
        tries = mount.tries("f.bin", 8192, 8704)
        if tries != sum(1 for offset, size, _ in READS if offset < 8704 and 8192 < offset + size):
            problems.append(f"tries of the bad sector: {tries}")
        # A bad sector in a file in a directory, read as programs read.
        try:
            with open(os.path.join(mount, "d", "g.bin"), "rb") as f:
                problems.append(f"d/g.bin read whole: {len(f.read())} bytes")
        except OSError as e:
            if e.errno != errno.EIO:
                problems.append(f"d/g.bin: {e}")
        with open(os.path.join(mount, "h.bin"), "rb") as f:
            if f.read() != DATA:
                problems.append("h.bin, with no bad range, does not read back")
        if sorted(os.listdir(mount)) != ["d", "f.bin", "h.bin"]:
            problems.append(f"listing: {sorted(os.listdir(mount))}")
        for name, flags in (("f.bin", os.O_WRONLY), ("f.bin", os.O_RDWR), ("new.bin", os.O_WRONLY | os.O_CREAT)):
            try:
                os.close(os.open(os.path.join(mount, name), flags, 0o644))
                problems.append(f"{name} opened for writing")
            except OSError as e:
                if e.errno != errno.EROFS:
                    problems.append(f"{name} opened for writing: {e}")
    return problems


def faultfs_case():
    return harness.in_fresh_directory({"f.bin": DATA, "h.bin": DATA, "d/g.bin": DATA[:4096]},
                                      lambda directory, _: check_reads(directory), dirs=["d"])


def fails_case():
    """A range with {"fails": 2} fails the first two reads that touch it, then
    reads; failures() counts them, and a range beside it is not counted."""
    def check(directory, _):
        problems = []
        with faulty_mount(directory, {"f.bin": [(4096, 4608, {"fails": 2}), (9216, 9728)]}) as mount:
            fd = os.open(os.path.join(mount, "f.bin"), os.O_RDONLY)
            try:
                outcomes = []
                for _ in range(4):
                    try:
                        outcomes.append(os.pread(fd, 512, 4096) == DATA[4096:4608])
                    except OSError as e:
                        outcomes.append(e.errno)
                if outcomes != [errno.EIO, errno.EIO, True, True]:
                    problems.append(f"four reads of the sector: {outcomes}")
                try:
                    os.pread(fd, 512, 9216)
                    problems.append("the other bad sector read")
                except OSError:
                    pass
            finally:
                os.close(fd)
            counts = (mount.failures("f.bin", 4096, 4608), mount.failures("f.bin", 9216, 9728), mount.failures("f.bin"))
            if counts != (2, 1, 3):
                problems.append(f"failures counted: {counts}")
        return problems
    return harness.in_fresh_directory({"f.bin": DATA}, check)


def writable_case():
    """Writes and renames through a writable mirror reach its source; reads of
    a bad range still fail; a directory's and a file's flush fail as told."""
    def check(directory, _):
        problems = []
        source = os.path.join(directory, "src")
        with faulty_mount(source, {"bad.bin": [(0, 1 << 62)]}, writable=True, fsyncdir="EIO", fsync="ENOSPC") as mount:
            for name in ("new.tmp", "bad.bin"):
                with open(os.path.join(mount, name), "wb") as f:
                    f.write(DATA[:5000])
            os.rename(os.path.join(mount, "new.tmp"), os.path.join(mount, "new.bin"))
            with open(os.path.join(source, "new.bin"), "rb") as f:
                if f.read() != DATA[:5000] or os.path.exists(os.path.join(source, "new.tmp")):
                    problems.append("the write and the rename did not reach the source")
            try:
                with open(os.path.join(mount, "bad.bin"), "rb") as f:
                    f.read()
                problems.append("bad.bin read")
            except OSError as e:
                if e.errno != errno.EIO:
                    problems.append(f"bad.bin: {e}")
            fd = os.open(mount, os.O_RDONLY)
            try:
                os.fsync(fd)
                problems.append("the directory flushed")
            except OSError as e:
                if e.errno != errno.EIO:
                    problems.append(f"the directory's flush: {e}")
            finally:
                os.close(fd)
            with open(os.path.join(mount, "new.bin"), "ab") as f:
                try:
                    os.fsync(f.fileno())
                    problems.append("a file flushed")
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        problems.append(f"a file's flush: {e}")
        return problems
    return harness.in_fresh_directory({}, check, dirs=["src"])


def tmpfs_case():
    problems = []
    with small_tmpfs(64 << 10) as directory:
        fd = os.open(os.path.join(directory, "f"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            if os.write(fd, DATA[:64 << 10]) != 64 << 10:
                problems.append("the first 64 KiB did not fit")
            try:
                os.write(fd, b"x")
                problems.append("a byte past its size was written")
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    problems.append(f"a byte past its size: {e}")
        finally:
            os.close(fd)
        with open(os.path.join(directory, "f"), "rb") as f:
            if f.read() != DATA[:64 << 10]:
                problems.append("what fitted does not read back")
    return problems


def loop_case():
    def body(directory, _):
        problems = []
        with loop_device(os.path.join(directory, "image")) as device:
            if not stat.S_ISBLK(os.stat(device).st_mode):
                problems.append(f"{device} is not a block device")
            with open(device, "rb") as f:
                if f.read() != DATA:
                    problems.append(f"{device} does not read back the image")
            try:
                fd = os.open(device, os.O_WRONLY)
                try:
                    os.write(fd, b"x" * 512)
                    os.fsync(fd)
                    problems.append(f"{device} took a write")
                finally:
                    os.close(fd)
            except OSError as e:
                if e.errno not in (errno.EPERM, errno.EROFS, errno.EACCES):
                    problems.append(f"write to {device}: {e}")
        return problems
    return harness.in_fresh_directory({"image": DATA}, body)


def cleanup_case(helper, gone):
    """gone(directory, where): the helper's mount or device (where) is gone
    after its case raised."""
    def run():
        def body(directory, _):
            try:
                with helper(directory) as where:
                    raise ValueError(where)
            except ValueError as e:
                where = str(e)
            return [] if gone(directory, where) else [f"{where} is still there after a failed case"]
        return harness.in_fresh_directory({"image": DATA}, body)
    return run


def unmounted(_, mountpoint):
    return not harness._mounted(mountpoint)


def detached(directory, _):
    # Another case may have the same device by now: ask for this image's.
    return subprocess.run(["losetup", "-j", os.path.join(directory, "image")], capture_output=True).stdout == b""


CASES = [
    Case("faultfs: good bytes read back, reads touching bad ranges fail with EIO", faultfs_case),
    Case("faultfs: a range that fails its first reads only, failed reads counted", fails_case),
    Case("faultfs, writable: writes reach the source, bad reads and a directory's and a file's flush fail", writable_case),
    Case("small tmpfs: a write past its size fails with ENOSPC", tmpfs_case),
    Case("read-only loop device: reads back its image, refuses writes", loop_case),
    Case("faulty_mount unmounts after a failed case",
         cleanup_case(lambda d: faulty_mount(d, {}), unmounted)),
    Case("small_tmpfs unmounts after a failed case",
         cleanup_case(lambda d: small_tmpfs(4096), unmounted)),
    Case("loop_device detaches after a failed case",
         cleanup_case(lambda d: loop_device(os.path.join(d, "image")), detached)),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("-k", default="", help="run only the cases whose name contains this")
    args = parser.parse_args()
    return run_all([c for c in CASES if args.k in c.name], lambda c: c.run(), args.jobs)


if __name__ == "__main__":
    raise SystemExit(main())

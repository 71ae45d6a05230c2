#!/usr/bin/python3
"""A mirror of a directory whose reads fail with EIO wherever they touch
given byte ranges of given files: unreadable sectors for the tests.

    faultfs.py SOURCE MOUNTPOINT [--rules RULES] [--bad NAME FROM TO]... [--log LOG]
               [--writable] [--fsyncdir ERRNO] [--fsync ERRNO]

RULES is a JSON file mapping a file's path under SOURCE to a list of
[from, to) byte ranges; --bad adds one range. A range may carry a third
item, {"errno": N} to fail with another error than EIO, {"delay": S} to
answer after S seconds instead of failing: a slow disk, or {"fails": K} to
fail only the first K reads that touch it: a sector that reads on a retry. LOG, when given, gets a JSON
line per read: {"path", "offset", "size", "failed"}. Read-only unless
--writable, which passes writes, renames and removals through to SOURCE;
--fsyncdir names the error (EIO, EINVAL, ...) with which flushing a
directory fails, --fsync the one with which flushing a file fails. Runs in the foreground until unmounted. Needs Debian's python3-fusepy (libfuse2), hence
/usr/bin/python3."""
import argparse
import errno
import json
import os
import threading
import time

from fusepy import FUSE, FuseOSError, Operations


class FaultFS(Operations):
    use_ns = True

    def __init__(self, source, bad, log, writable=False, fsyncdir_error=0, fsync_error=0):
        self.source = os.path.realpath(source)
        self.writable, self.fsyncdir_error, self.fsync_error = writable, fsyncdir_error, fsync_error
        self.bad = {"/" + name.strip("/"): [(int(r[0]), int(r[1]), r[2] if len(r) > 2 else {}) for r in ranges]
                    for name, ranges in bad.items()}
        self.log = open(log, "a", buffering=1) if log else None
        self.log_lock = threading.Lock()
        # Failures left for each rule with "fails", by its place.
        self.fails_left = {(name, k): how["fails"] for name, ranges in self.bad.items()
                           for k, (_, _, how) in enumerate(ranges) if "fails" in how}

    def _real(self, path):
        return os.path.join(self.source, path.lstrip("/"))

    def getattr(self, path, fh=None):
        st = os.lstat(self._real(path))
        return {key: getattr(st, key) for key in
                ("st_mode", "st_size", "st_nlink", "st_uid", "st_gid", "st_ino", "st_blocks")} | {
                "st_atime": st.st_atime_ns, "st_mtime": st.st_mtime_ns, "st_ctime": st.st_ctime_ns}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._real(path))

    def readlink(self, path):
        return os.readlink(self._real(path))

    def statfs(self, path):
        st = os.statvfs(self._real(path))
        return {key: getattr(st, key) for key in
                ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail", "f_files", "f_ffree", "f_namemax")}

    def open(self, path, flags):
        if not self.writable:
            if flags & (os.O_WRONLY | os.O_RDWR):
                raise FuseOSError(errno.EROFS)
            return os.open(self._real(path), os.O_RDONLY)
        return os.open(self._real(path), flags & ~(os.O_CREAT | os.O_EXCL))

    def read(self, path, size, offset, fh):
        touched = []
        with self.log_lock:
            for k, (a, b, how) in enumerate(self.bad.get(path, ())):
                if not (a < offset + size and offset < b):
                    continue
                if "fails" in how:
                    if self.fails_left[(path, k)] == 0:
                        continue
                    self.fails_left[(path, k)] -= 1
                touched.append(how)
        delay = max((how["delay"] for how in touched if "delay" in how), default=0)
        failed = [how.get("errno", errno.EIO) for how in touched if "delay" not in how]
        if self.log:
            with self.log_lock:
                self.log.write(json.dumps({"path": path, "offset": offset, "size": size, "failed": bool(failed)})
                               + "\n")
        if delay:
            time.sleep(delay)
        if failed:
            raise FuseOSError(failed[0])
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)

    # With --writable, the rest passes through to SOURCE; the kernel refuses
    # them on a read-only mount.
    def create(self, path, mode, fi=None):
        return os.open(self._real(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        os.truncate(self._real(path), length)

    def chmod(self, path, mode):
        os.chmod(self._real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._real(path), ns=times) if times else os.utime(self._real(path))

    def rename(self, old, new):
        os.rename(self._real(old), self._real(new))

    def unlink(self, path):
        os.unlink(self._real(path))

    def mkdir(self, path, mode):
        os.mkdir(self._real(path), mode)

    def rmdir(self, path):
        os.rmdir(self._real(path))

    def symlink(self, target, source):
        os.symlink(source, self._real(target))

    def link(self, target, source):
        os.link(self._real(source), self._real(target))

    def fsync(self, path, datasync, fh):
        if self.fsync_error:
            raise FuseOSError(self.fsync_error)
        os.fsync(fh)

    def fsyncdir(self, path, datasync, fh):
        if self.fsyncdir_error:
            raise FuseOSError(self.fsyncdir_error)
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source")
    parser.add_argument("mountpoint")
    parser.add_argument("--rules", help="JSON: file name -> list of [from, to) byte ranges")
    parser.add_argument("--bad", nargs=3, action="append", default=[], metavar=("NAME", "FROM", "TO"))
    parser.add_argument("--log", help="a JSON line per read is appended here")
    parser.add_argument("--writable", action="store_true", help="pass writes through to SOURCE")
    parser.add_argument("--fsyncdir", help="the error number's name for a directory's fsync, such as EIO")
    parser.add_argument("--fsync", help="the error number's name for a file's fsync, such as EIO")
    args = parser.parse_args()
    bad = {}
    if args.rules:
        with open(args.rules) as f:
            bad = json.load(f)
    for name, a, b in args.bad:
        bad.setdefault(name, []).append((a, b))
    # direct_io: no page cache and no readahead, so every read arrives with
    # its caller's own offset and size, and a good sector beside a bad one in
    # the same page stays readable.
    error = getattr(errno, args.fsyncdir) if args.fsyncdir else 0
    file_error = getattr(errno, args.fsync) if args.fsync else 0
    FUSE(FaultFS(args.source, bad, args.log, args.writable, error, file_error), args.mountpoint, foreground=True,
         ro=not args.writable, direct_io=True, fsname="faultfs")


if __name__ == "__main__":
    main()

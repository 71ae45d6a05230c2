"""A file system in memory whose faults are set by name, for the end-to-end
tests: reading a file whose name starts with "eio" fails with EIO, and
flushing a directory fails with the error number given by --fsyncdir.

    faulty_fs.py MOUNTPOINT [--fsyncdir EIO]

Runs in the foreground until it is unmounted. Needs fusepy (Debian's
python3-fusepy) and FUSE."""
import argparse
import errno
import stat
import sys
import time

try:
    import fusepy
except ImportError:
    import fuse as fusepy


class Node:
    def __init__(self, mode):
        now = time.time()
        self.mode, self.data = mode, bytearray()
        self.times = (now, now)


class FaultyFS(fusepy.Operations):
    def __init__(self, fsyncdir_error):
        self.nodes = {"/": Node(stat.S_IFDIR | 0o755)}
        self.fsyncdir_error = fsyncdir_error

    def node(self, path):
        if path not in self.nodes:
            raise fusepy.FuseOSError(errno.ENOENT)
        return self.nodes[path]

    def getattr(self, path, fh=None):
        n = self.node(path)
        return {"st_mode": n.mode, "st_nlink": 2 if stat.S_ISDIR(n.mode) else 1, "st_size": len(n.data),
                "st_uid": 0, "st_gid": 0, "st_atime": n.times[0], "st_mtime": n.times[1], "st_ctime": n.times[1]}

    def readdir(self, path, fh):
        prefix = path.rstrip("/") + "/"
        return [".", ".."] + [p[len(prefix):] for p in self.nodes
                              if p != "/" and p.startswith(prefix) and "/" not in p[len(prefix):]]

    def mkdir(self, path, mode):
        self.nodes[path] = Node(stat.S_IFDIR | mode)

    def create(self, path, mode, fi=None):
        self.nodes[path] = Node(stat.S_IFREG | (mode & 0o7777))
        return 0

    def open(self, path, flags):
        self.node(path)
        return 0

    def read(self, path, size, offset, fh):
        if path.rsplit("/", 1)[-1].startswith("eio"):
            raise fusepy.FuseOSError(errno.EIO)
        return bytes(self.node(path).data[offset:offset + size])

    def write(self, path, data, offset, fh):
        d = self.node(path).data
        if len(d) < offset:
            d.extend(bytes(offset - len(d)))
        d[offset:offset + len(data)] = data
        return len(data)

    def truncate(self, path, length, fh=None):
        d = self.node(path).data
        del d[length:]
        d.extend(bytes(length - len(d)))

    def chmod(self, path, mode):
        n = self.node(path)
        n.mode = stat.S_IFMT(n.mode) | (mode & 0o7777)

    def chown(self, path, uid, gid):
        pass

    def utimens(self, path, times=None):
        now = time.time()
        self.node(path).times = times or (now, now)

    def rename(self, old, new):
        moved = {p: n for p, n in self.nodes.items() if p == old or p.startswith(old + "/")}
        for p in moved:
            del self.nodes[p]
        for p, n in moved.items():
            self.nodes[new + p[len(old):]] = n

    def unlink(self, path):
        self.node(path)
        del self.nodes[path]

    def rmdir(self, path):
        self.unlink(path)

    def fsync(self, path, datasync, fh):
        return 0

    def fsyncdir(self, path, datasync, fh):
        if self.fsyncdir_error:
            raise fusepy.FuseOSError(self.fsyncdir_error)
        return 0

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mountpoint")
    parser.add_argument("--fsyncdir", help="error number name for a directory's fsync, such as EIO")
    args = parser.parse_args()
    error = getattr(errno, args.fsyncdir) if args.fsyncdir else 0
    fusepy.FUSE(FaultyFS(error), args.mountpoint, foreground=True, nothreads=True)


if __name__ == "__main__":
    sys.exit(main())

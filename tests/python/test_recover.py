"""yarnel.recover against Yarnel-recover: the same folders, stream files and
report, as objects; the same refusals."""
import errno
import json
import os
import random
import types

import pytest

import yarnel
from conftest import builder, run, sample


def image():
    """Noise, a whole container, noise, one broken in its chain, noise."""
    rng = random.Random(3)
    broken = builder.valid_frames([[10, 20], [1024, 1024], [50, 60], [70, 80]], seed=4)
    broken[2]["type"] = 2
    return (rng.randbytes(1001) + sample(seed=2) + rng.randbytes(500) + builder.container(broken) +
            rng.randbytes(77))


def plain(value):
    """The report's objects as JSON values."""
    if isinstance(value, types.SimpleNamespace):
        return {k: plain(v) for k, v in vars(value).items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def files_under(directory):
    out = {}
    for root, _, names in os.walk(directory):
        for name in names:
            if name != "report.json":
                path = os.path.join(root, name)
                out[os.path.relpath(path, directory)] = open(path, "rb").read()
    return out


def test_recover_writes_and_returns_what_the_program_does(workdir):
    (workdir / "disk.img").write_bytes(image())
    report = yarnel.recover(["disk.img"], "py")
    status, _ = run("Yarnel-recover", "-o", "prog", "disk.img", cwd=workdir)
    assert status == 2
    assert report.totals.complete == 1 and report.totals.salvaged == 1
    assert [c.status for c in report.images[0].containers] == ["complete", "salvaged"]
    assert report.images[0].containers[0].folder == "disk.img@0x3e9"
    assert report.stopped is None
    want = json.load(open(workdir / "prog" / "report.json"))
    # The program tells kinds where it has libmagic; the module does not.
    for image_report in want["images"]:
        for c in image_report["containers"]:
            for f in c["files"]:
                f["kind"] = f["mime"] = None
    assert plain(report) == want
    assert json.load(open(workdir / "py" / "report.json")) == plain(report)
    assert files_under(workdir / "py") == files_under(workdir / "prog")


def test_recover_takes_a_mapfile_as_the_program_does(workdir):
    data = image()
    # A hole in the broken container's chain, zero-filled as ddrescue leaves it.
    hole = (len(data) - 300) // 512 * 512
    data = data[:hole] + bytes(512) + data[hole + 512:]
    (workdir / "disk.img").write_bytes(data)
    (workdir / "disk.map").write_bytes(
        f"0 +\n0 {hole:#x} +\n{hole:#x} 0x200 -\n{hole + 512:#x} {len(data) - hole - 512:#x} +\n".encode())
    report = yarnel.recover(["disk.img"], "py", mapfile="disk.map")
    status, _ = run("Yarnel-recover", "--mapfile", "disk.map", "-o", "prog", "disk.img", cwd=workdir)
    assert status == 2
    assert [(vars(r)["from"], r.to, r.source)
            for r in report.images[0].unreadable] == [(hole, hole + 512, "mapfile")]
    want = json.load(open(workdir / "prog" / "report.json"))
    for image_report in want["images"]:
        for c in image_report["containers"]:
            for f in c["files"]:
                f["kind"] = f["mime"] = None
    assert plain(report) == want
    assert files_under(workdir / "py") == files_under(workdir / "prog")
    assert "0x00000200  -" in (workdir / "py" / "read.map").read_text()


@pytest.mark.parametrize("setup, call, error", [
    ("full", lambda: yarnel.recover(["disk.img"], "out"), ValueError),
    ("", lambda: yarnel.recover(["disk.img", "sub/disk.img"], "out"), ValueError),
    ("", lambda: yarnel.recover(["sub"], "out"), ValueError),
    ("", lambda: yarnel.recover(["disk.img"], "out", mapfile="disk.map"), ValueError),
    ("", lambda: yarnel.recover("disk.img", "out"), TypeError),
    ("torn", lambda: yarnel.recover(["disk.img"], "out", mapfile="disk.map"), ValueError),
    ("two", lambda: yarnel.recover(["disk.img", "b/disk2.img"], "out", mapfile="disk.map"), ValueError),
])
def test_recover_refuses_as_the_program_does(workdir, setup, call, error):
    (workdir / "disk.img").write_bytes(image())
    (workdir / "sub").mkdir()
    (workdir / "sub" / "disk.img").write_bytes(image())
    if setup == "full":
        (workdir / "out").mkdir()
        (workdir / "out" / "keep").write_bytes(b"precious")
    if setup == "torn":
        (workdir / "disk.map").write_bytes(b"0 +\n0 0x100 +\n0x100 0x1")
    if setup == "two":
        (workdir / "b").mkdir()
        (workdir / "b" / "disk2.img").write_bytes(image())
        (workdir / "disk.map").write_bytes(b"0 +\n0 0x100 +\n")
    with pytest.raises(error) as raised:
        call()
    if setup == "torn":
        assert "line 3: torn" in str(raised.value)
    if setup == "full":
        assert sorted(os.listdir(workdir / "out")) == ["keep"]
    else:
        assert not (workdir / "out").exists()


@pytest.mark.parametrize("images, output, error, filename", [
    (["none.img"], "out", errno.ENOENT, "none.img"),
    (["disk.img"], "/proc/nope/out", errno.ENOENT, "/proc/nope/out"),
    (["disk.img"], "disk.img", errno.ENOTDIR, "disk.img"),
])
def test_recover_raises_os_error_for_what_the_system_refuses(workdir, images, output, error, filename):
    (workdir / "disk.img").write_bytes(image())
    with pytest.raises(OSError) as raised:
        yarnel.recover(images, output)
    assert (raised.value.errno, raised.value.filename) == (error, filename)
    assert not (workdir / "out").exists()

"""mapfile= in yarnel.scan and yarnel.salvage: held against Yarnel-scan and
Yarnel-salvage given the same ddrescue mapfile."""
import os

import pytest

import yarnel
from conftest import builder, run, run_json, sample_frames
from test_module import candidate_as_json, files_in, salvage_as_json, write


def test_mapfile_as_the_programs_take_it(tmp_path):
    frames = sample_frames(count=8)
    data = builder.container(frames)
    os.chdir(tmp_path)
    write("c.bin", data)
    # A hole in the fourth frame, and the end not covered.
    hole = (builder.frame_size(frames[0]) * 3 + 40) // 512 * 512 + 512
    write("c.map", f"0 +\n0 {hole:#x} +\n{hole:#x} 0x200 -\n{hole + 512:#x} {len(data) - hole - 1024:#x} +\n".encode())

    _, listed = run_json("Yarnel-scan", "--mapfile", "c.map", "c.bin")
    mine = list(yarnel.scan("c.bin", mapfile="c.map"))
    theirs = [c for c in listed if c["status"] in ("complete", "broken")]
    assert [c.status for c in mine] == [c["status"] for c in theirs] == ["broken"]
    assert (mine[0].offset, mine[0].frames) == (theirs[0]["offset"], theirs[0]["frames"])
    scan = yarnel.scan("c.bin", mapfile="c.map")
    list(scan)
    assert scan.unreadable == [(hole, hole + 512), (len(data) - 512, len(data))]

    os.mkdir("mine")
    os.mkdir("theirs")
    status, out = run("Yarnel-salvage", "--json", "--mapfile", "c.map", "--prefix", "theirs/c", "c.bin")
    s = yarnel.salvage("c.bin", prefix="mine/c", mapfile="c.map")
    import json
    report = json.loads(out)
    report.pop("file")
    for r in report["streams"]:
        r["name"] = os.path.basename(r["name"])
    assert status == s.status == 3
    assert salvage_as_json(s) == report
    assert s.gaps[0].mapfile == [(hole, hole + 512)]
    assert files_in(tmp_path / "mine") == files_in(tmp_path / "theirs")


def test_a_malformed_mapfile_raises_with_its_line(tmp_path):
    os.chdir(tmp_path)
    write("c.bin", builder.container(sample_frames(count=2)))
    write("bad.map", b"0 +\n0 0x100 +\n0x80 0x100 -\n")
    for call in (lambda: list(yarnel.scan("c.bin", mapfile="bad.map")),
                 lambda: yarnel.salvage("c.bin", mapfile="bad.map")):
        with pytest.raises(ValueError, match="bad.map: line 3: a block that overlaps the one before it"):
            call()
    assert sorted(os.listdir(tmp_path)) == ["bad.map", "c.bin"]


def test_no_stream_file_writes_over_the_mapfile(tmp_path):
    """A prefix whose stream file would be the mapfile: refused before any
    stream file is made, the mapfile as it was."""
    os.chdir(tmp_path)
    write("c.bin", builder.container(sample_frames(count=3)))
    text = b"0 +\n0 0x100000 +\n"
    write("s_001", text)
    with pytest.raises(yarnel.Fault, match="stream file s_001 is the mapfile"):
        yarnel.salvage("c.bin", prefix="s", mapfile="s_001")
    assert open("s_001", "rb").read() == text
    assert sorted(os.listdir(tmp_path)) == ["c.bin", "s_001"]

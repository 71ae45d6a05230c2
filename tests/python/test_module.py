"""The yarnel module on containers from the builder, held against the built
programs: the same facts, the same fault messages, the same stream files."""
import errno
import os

import pytest

import yarnel
from conftest import builder, faulty_mount, run, run_json, sample, sample_frames, small_tmpfs

INFO_FAULT_KEYS = ("message", "frame", "position", "expected", "found")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def files_in(directory):
    return {name: (directory / name).read_bytes() for name in sorted(os.listdir(directory))}


def info_as_json(i):
    """An Info as Yarnel-info --json tells it, for comparison."""
    fault = None
    if i.fault is not None:
        f = i.fault
        fault = {"message": f.message, "frame": f.frame, "position": f.position,
                 "expected": None if f.expected is None else "0x%08x" % f.expected,
                 "found": None if f.found is None else "0x%08x" % f.found}
    header = None
    if i.header is not None:
        header = {"fields": [{"offset": h.offset, "value": h.value, "verdict": h.verdict} for h in i.header],
                  "free": i.free.hex()}
    return {"container_start": i.container_start, "header": header, "first_next_size": i.first_next_size,
            "stream_count": i.streams, "frames": i.frames, "stream_bytes": i.payload, "ok": i.ok, "fault": fault}


def program_info(path, *offset):
    status, [report] = run_json("Yarnel-info", str(path), *map(str, offset))
    report.pop("file")
    if report["fault"] is not None:
        report["fault"].pop("where")
    return status, report


def candidate_as_json(c):
    return {k: getattr(c, k) for k in ("offset", "status", "streams", "frames", "length", "fault", "fault_frame",
                                         "fault_position", "inside")}


def salvage_as_json(s):
    return {"container_start": s.container_start, "header_fault": s.header_fault, "stream_count": s.stream_count,
            "stream_count_from": s.stream_count_from, "stream_count_note": s.stream_count_note,
            "stream_count_hint": s.stream_count_hint,
            "gaps": [{"after_frame": g.after_frame, "from": g.from_, "to": g.to, "fault": g.fault,
                      "frames_lost": g.frames_lost, "unreadable": [{"from": a, "to": b} for a, b in g.unreadable],
                      "untried": [{"from": a, "to": b} for a, b in g.untried],
                      "mapfile": [{"from": a, "to": b} for a, b in g.mapfile]}
                     for g in s.gaps],
            "streams": [{"name": os.path.basename(x.name), "bytes_written": x.bytes_written} for x in s.streams],
            "frames_salvaged": s.frames_salvaged, "frames_lost": s.frames_lost, "bytes_skipped": s.bytes_skipped,
            "bytes_after_last_frame": s.bytes_after_last_frame, "stopped": s.stopped, "stopped_at": s.stopped_at,
            "stopped_by": s.stopped_by}


def test_every_function_on_a_sound_container(workdir):
    frames = sample_frames(count=4)
    write("c.bin", builder.container(frames))
    truth = builder.streams(frames)

    i = yarnel.info("c.bin")
    assert i.ok and i.fault is None and i.streams == 3 and i.frames == 4
    assert i.payload == [len(s) for s in truth]
    assert info_as_json(i) == program_info("c.bin")[1]

    listed = list(yarnel.frames("c.bin"))
    assert [f.index for f in listed] == [0, 1, 2, 3]
    assert listed[0].position == 40 and listed[-1].next_size == 0
    assert [f.chunk_sizes for f in listed] == [[len(c) for c in f["chunks"]] for f in frames]

    got = [b""] * 3
    with yarnel.open("c.bin") as reader:
        assert reader.streams == 3
        for n, frame in enumerate(reader):
            if n % 2:
                chunks = reader.chunks()
            else:  # read in pieces, across the chunks' borders
                whole = reader.read(5) + reader.read()
                sizes = frame.chunk_sizes
                chunks = [whole[sum(sizes[:k]):sum(sizes[:k + 1])] for k in range(3)]
            got = [g + c for g, c in zip(got, chunks)]
        assert reader.finished and reader.fault is None
    assert reader.closed
    assert got == truth

    [c] = list(yarnel.scan("c.bin"))
    assert candidate_as_json(c) == {k: v for k, v in run_json("Yarnel-scan", "c.bin")[1][0].items() if k != "file"}

    os.mkdir("mine")
    assert yarnel.split("c.bin", prefix="mine/c.bin") == ["mine/c.bin_%03d" % k for k in range(3)]
    assert run("Yarnel", "c.bin")[0] == 0
    for k in range(3):
        assert (workdir / "mine" / ("c.bin_%03d" % k)).read_bytes() == truth[k]
        assert (workdir / ("c.bin_%03d" % k)).read_bytes() == truth[k]

    s = yarnel.salvage("c.bin", prefix="salvaged")
    assert s.status == 0
    status, [report] = run_json("Yarnel-salvage", "--prefix", "program", "c.bin")
    report.pop("file")
    for x in report["streams"]:
        x["name"] = x["name"].replace("program", "salvaged")
    assert status == s.status and salvage_as_json(s) == report
    assert [(workdir / x.name).read_bytes() for x in s.streams] == truth


@pytest.mark.parametrize("cut", [0, 9])
def test_chunks_read_after_frames_passed_over(workdir, cut):
    """Frames passed over run ahead in batches; the chunks of a frame read
    after some were passed over are still its own, and what the reader
    tells is of the frame given, not of the walk ahead."""
    frames = sample_frames(count=60)
    data = builder.container(frames)
    write("c.bin", data[:len(data) - cut])
    wanted = {0, 7, 8, 30, 58, 59}
    got = {}
    with yarnel.open("c.bin") as reader:
        for frame in reader:
            assert not reader.finished and reader.remaining == sum(frame.chunk_sizes)
            assert reader.position == frame.position + 8 + 4 * 3
            if frame.index in wanted:
                try:
                    got[frame.index] = reader.chunks() if frame.index % 2 else [reader.read(2) + reader.read()]
                except yarnel.Fault as e:
                    got[frame.index] = e.fault.message
        assert reader.finished == (cut == 0) and (reader.fault is None) == (cut == 0) and reader.remaining == 0
        if cut == 0:  # past the last frame, no chunks are left
            assert reader.chunks() == [] and reader.read() == b"" and reader.remaining == 0
    for k in sorted(wanted):
        chunks = frames[k]["chunks"]
        expected = chunks if k % 2 else [b"".join(chunks)]
        assert got[k] == (expected if not (cut and k == 59) else "fread: unexpected EOF"), k


def test_offsets_and_neighbours(workdir):
    """A container after junk, a broken one, and a nested one, scanned as Yarnel-scan scans."""
    inner = sample(seed=5)
    outer = builder.container([builder.frame([inner, b"xy"]), builder.frame([b"z", b""])])
    data = b"junk" * 3 + sample(seed=2) + b"\0" * 7 + sample(seed=3)[:-9] + b"!" + outer
    write("m.bin", data)
    for nested in (False, True):
        mine = [candidate_as_json(c) for c in yarnel.scan("m.bin", nested=nested)]
        flags = ["--nested"] if nested else []
        theirs = [{k: v for k, v in c.items() if k != "file"} for c in run_json("Yarnel-scan", *flags, "m.bin")[1]]
        assert mine == theirs and len(mine) == (4 if nested else 3)
    start = 12
    assert info_as_json(yarnel.info("m.bin", start)) == program_info("m.bin", start)[1]
    assert [f.position for f in yarnel.frames("m.bin", start)][0] == start + 40


def test_carve_as_yarnel_scan_carves(workdir):
    data = b"\x01" * 77 + sample(seed=4) + b"tail" + sample(seed=6)
    os.mkdir("mine")
    os.mkdir("theirs")
    write("e.bin", data)
    found = list(yarnel.scan("e.bin"))
    names = [yarnel.carve("e.bin", c, "mine") for c in found]
    assert names == ["mine/e.bin@0x4d.bin", "mine/e.bin@0x%x.bin" % (77 + len(sample(seed=4)) + 4)]
    assert run("Yarnel-scan", "--carve", "theirs", "e.bin")[0] == 0
    assert files_in(workdir / "mine") == files_in(workdir / "theirs")
    # Again over the carves: the bits of the old file are kept.
    os.chmod(names[0], 0o640)
    assert yarnel.carve("e.bin", found[0], "mine") == names[0]
    assert os.stat(names[0]).st_mode & 0o777 == 0o640
    assert sorted(os.listdir("mine")) == sorted(os.path.basename(n) for n in names)
    os.symlink("e.bin", "mine/link.bin@0x4d.bin")
    os.symlink("e.bin", "link.bin")
    with pytest.raises(yarnel.Fault, match="is a symbolic link"):
        yarnel.carve("link.bin", found[0], "mine")
    os.mkdir("other")
    os.link("e.bin", "other/e.bin@0x4d.bin")
    with pytest.raises(yarnel.Fault, match="is a scanned file"):
        yarnel.carve("e.bin", found[0], "other")
    os.mkdir("other/e.bin@0x%x.bin" % found[1].offset)
    with pytest.raises(yarnel.Fault, match="exists and is not a regular file"):
        yarnel.carve("e.bin", found[1], "other")
    write("cut.bin", sample()[:-9])
    [broken] = list(yarnel.scan("cut.bin"))
    with pytest.raises(ValueError):
        yarnel.carve("cut.bin", broken, "mine")
    with pytest.raises(ValueError):
        yarnel.carve("cut.bin", found[1], "mine")  # of another, longer file
    with pytest.raises(FileNotFoundError):
        yarnel.carve("e.bin", found[0], "no-such-folder")


def test_carve_of_the_longest_name(workdir):
    """A carve whose name is 255 bytes, the file systems' limit, as
    Yarnel-scan writes it: its temporary name is a short one."""
    name = "n" * (255 - len("@0x4d.bin"))
    data = b"\x01" * 77 + sample(seed=4)
    os.mkdir("mine")
    os.mkdir("theirs")
    write(name, data)
    [c] = list(yarnel.scan(name))
    assert yarnel.carve(name, c, "mine") == "mine/" + name + "@0x4d.bin"
    assert run("Yarnel-scan", "--carve", "theirs", name)[0] == 0
    assert files_in(workdir / "mine") == files_in(workdir / "theirs")


def test_a_failed_carve_leaves_nothing(workdir):
    """A full disk, an unreadable sector: OSError, and no temporary file and
    no carve in the folder."""
    data = sample(seed=4, count=40) + b"tail"
    write(workdir / "c.bin", data)
    [c] = list(yarnel.scan("c.bin"))
    with small_tmpfs(8192) as disk:
        with pytest.raises(OSError) as raised:
            yarnel.carve("c.bin", c, disk)
        assert raised.value.errno == errno.ENOSPC and os.listdir(disk) == []
    with faulty_mount(workdir, {"c.bin": [[4096, 4608]]}) as mount:
        os.mkdir("out")
        with pytest.raises(OSError) as raised:
            yarnel.carve(mount + "/c.bin", c, "out")
        assert raised.value.errno == errno.EIO and os.listdir("out") == []


@pytest.mark.parametrize("fsync, fsyncdir", [("EIO", None), (None, "EIO"), (None, "EINVAL")])
def test_a_carve_reaches_the_disk_before_its_name(workdir, fsync, fsyncdir):
    """A carve that cannot be flushed is an OSError and leaves nothing; a
    folder that fails to flush after the rename is an OSError with the carve
    in place; a folder the file system cannot flush at all (EINVAL) is no
    failure, as Yarnel-scan has it."""
    data = sample(seed=5, count=6)
    os.mkdir("source")
    write(workdir / "source" / "c.bin", data)
    with faulty_mount(workdir / "source", {}, writable=True, fsync=fsync, fsyncdir=fsyncdir) as mount:
        [c] = list(yarnel.scan(mount + "/c.bin"))
        os.mkdir(mount + "/out")
        if fsyncdir == "EINVAL":
            assert yarnel.carve(mount + "/c.bin", c, mount + "/out") == mount + "/out/c.bin@0x0.bin"
        else:
            with pytest.raises(OSError) as raised:
                yarnel.carve(mount + "/c.bin", c, mount + "/out")
            assert raised.value.errno == errno.EIO
        left = sorted(os.listdir(mount + "/out"))
        if fsync:
            assert left == []
        else:
            assert left == ["c.bin@0x0.bin"] and open(mount + "/out/c.bin@0x0.bin", "rb").read() == data


def test_a_carve_that_fails_to_flush_is_not_renamed(workdir):
    """A folder whose disk fails to flush the file: OSError, and neither the
    carve nor its temporary is left there."""
    write(workdir / "c.bin", sample(seed=4, count=4))
    [c] = list(yarnel.scan("c.bin"))
    os.mkdir(workdir / "folder")
    with faulty_mount(workdir / "folder", {}, writable=True, fsync="EIO") as mount:
        with pytest.raises(OSError) as raised:
            yarnel.carve("c.bin", c, mount)
        assert raised.value.errno == errno.EIO and os.listdir(mount) == []


def header_with(**fields):
    return builder.header(**fields)


def broken_cases():
    """Every kind of fault the walk finds, each in a small container."""
    good = sample_frames(count=3)
    whole = builder.container(good)
    first = builder.frame_size(good[0])
    second = builder.frame_size(good[1])
    cases = {
        "intro": builder.container(good, head=header_with(intro=0x02230009)),
        "header size": builder.container(good, head=header_with(size=41)),
        "at 0x18": builder.container(good, head=header_with(at18=1)),
        "at 0x1C": builder.container(good, head=header_with(at1c=1)),
        "at 0x20": builder.container(good, head=header_with(at20=0)),
        "at 0x24": builder.container(good, head=header_with(at24=3)),
        "short header": whole[:30],
        "empty": b"",
        "first type": builder.container([builder.frame(good[0]["chunks"], type=4)] + good[1:]),
        "stream count": builder.container([builder.frame(good[0]["chunks"], next_size=0x10000805)] + good[1:]),
        "later type": builder.container(good[:1] + [builder.frame(good[1]["chunks"], type=9)] + good[2:]),
        "size": builder.container(good[:1] + [builder.frame(good[1]["chunks"], next_size=5)] + good[2:]),
        "in a frame header": whole[:40 + first + 6],
        "in a size table": whole[:40 + first + 10],
        "in a chunk": whole[:40 + first + second - 9],
        "in the first chunk": whole[:40 + 8 + 12 + 3],
    }
    return cases


@pytest.mark.parametrize("name", list(broken_cases()))
def test_broken_containers_as_the_programs_tell_them(workdir, name):
    data = broken_cases()[name]
    os.mkdir("mine")
    os.mkdir("theirs")
    write("mine/c.bin", data)
    write("theirs/c.bin", data)

    i = yarnel.info("mine/c.bin")
    status, report = program_info("theirs/c.bin")
    assert status == 1 and not i.ok
    assert info_as_json(i) == report

    with pytest.raises(yarnel.Fault) as raised:
        yarnel.split("mine/c.bin")
    assert raised.value.fault.message == i.fault.message == str(raised.value)
    assert run("Yarnel", "c.bin", cwd="theirs")[0] == 1
    # The stream files keep what Yarnel's keep, byte for byte.
    assert files_in(workdir / "mine") == files_in(workdir / "theirs")
    assert raised.value.names == sorted("mine/" + n for n in os.listdir("mine") if n != "c.bin")

    # A frame whose chunks are cut short is given; the fault comes after it.
    listed = yarnel.frames("mine/c.bin")
    cut = i.fault.part is not None and i.fault.part.startswith("chunk")
    assert len(list(listed)) == i.frames + cut and listed.fault.message == i.fault.message
    assert listed.fault.frame == i.fault.frame and listed.fault.position == i.fault.position


def damaged_cases():
    good = sample_frames(count=6)
    whole = builder.container(good)
    f0 = builder.frame_size(good[0])
    return {
        "bytes inserted": whole[:40 + f0 + 20] + b"\xAA" * 11 + whole[40 + f0 + 20:],
        "wrong type": builder.container(good[:2] + [builder.frame(good[2]["chunks"], type=7)] + good[3:]),
        "cut short": whole[:-15],
        "nothing sound": builder.header() + b"\x07" * 200,
        "first next_size": builder.container([builder.frame(good[0]["chunks"], next_size=0x13)] + good[1:]),
    }


@pytest.mark.parametrize("name", list(damaged_cases()))
def test_salvage_as_yarnel_salvage(workdir, name):
    data = damaged_cases()[name]
    os.mkdir("mine")
    os.mkdir("theirs")
    write("mine/c.bin", data)
    write("theirs/c.bin", data)
    status, out = run("Yarnel-salvage", "--json", "c.bin", cwd="theirs")
    try:
        s = yarnel.salvage("mine/c.bin")
    except yarnel.Fault as e:
        assert status == 1 and e.fault.message
        assert out == b""
    else:
        import json
        report = json.loads(out)
        report.pop("file")
        assert status == s.status == 3
        mine = salvage_as_json(s)
        assert mine == report
    assert files_in(workdir / "mine") == files_in(workdir / "theirs")


def test_salvage_with_a_given_stream_count(workdir):
    write("c.bin", builder.container([builder.frame(f["chunks"], next_size=0x13) if i == 0 else f
                                      for i, f in enumerate(sample_frames(count=4))]))
    s = yarnel.salvage("c.bin", streams=3, prefix="p")
    assert s.stream_count == 3 and s.stream_count_from == "--streams" and s.frames_salvaged >= 1


@pytest.mark.parametrize("given_end", [False, True])
def test_salvage_ends_where_the_next_container_begins_or_at_end(workdir, given_end):
    # A container cut inside its last frame, then another: the salvage ends
    # at the second's header, or at end when that comes first.
    first = builder.container(sample_frames(count=4))
    cut = len(first) - 40
    data = first[:cut] + builder.container(sample_frames(count=3, seed=5))
    end = cut - 300
    os.mkdir("mine")
    os.mkdir("theirs")
    write("mine/c.bin", data)
    write("theirs/c.bin", data)
    status, out = run("Yarnel-salvage", "--json", *(["--end", str(end)] if given_end else []), "c.bin", cwd="theirs")
    import json
    report = json.loads(out)
    report.pop("file")
    s = yarnel.salvage("mine/c.bin", end=end if given_end else None)
    assert status == s.status == 3
    assert (s.stopped_at, s.stopped_by) == ((end, "end") if given_end else (cut, "next container"))
    assert salvage_as_json(s) == report
    assert files_in(workdir / "mine") == files_in(workdir / "theirs")
    with pytest.raises(ValueError):
        yarnel.salvage("mine/c.bin", end=39)


def test_past_4_gib_in_a_sparse_file(workdir):
    offset = (4 << 30) + 7
    data = sample(seed=9)
    with open("big.bin", "wb") as f:
        f.seek(offset)
        f.write(data)
    if os.stat("big.bin").st_blocks * 512 > 1 << 20:
        pytest.skip("the file system does not keep sparse files sparse")
    i = yarnel.info("big.bin", offset)
    assert i.ok and i.frames == 3
    assert info_as_json(i) == program_info("big.bin", offset)[1]
    assert [f.position for f in yarnel.frames("big.bin", offset)][0] == offset + 40
    [c] = list(yarnel.scan("big.bin"))
    assert c.offset == offset and c.status == "complete" and c.length == len(data)
    names = yarnel.split("big.bin", offset, prefix="part")
    assert [open(n, "rb").read() for n in names] == builder.streams(sample_frames(seed=9))


@pytest.mark.parametrize("name", ["日本語の名前😀.bin", b"caf\xe9-not-utf8.bin", "plain.bin"])
def test_names_in_any_language_and_not_utf8(workdir, name):
    as_bytes = os.fsencode(name)
    write(as_bytes, sample())
    for path in (name, workdir / os.fsdecode(as_bytes)):
        assert yarnel.info(path).ok
        assert len(list(yarnel.frames(path))) == 3
        assert [c.status for c in yarnel.scan(path)] == ["complete"]
    names = yarnel.split(name)
    assert names == [name + (b"_%03d" if isinstance(name, bytes) else "_%03d") % k for k in range(3)]
    assert [open(n, "rb").read() for n in names] == builder.streams(sample_frames())
    s = yarnel.salvage(name, prefix=name + (b".s" if isinstance(name, bytes) else ".s"))
    assert [type(x.name) for x in s.streams] == [type(name)] * 3 and s.status == 0


def test_fifo_and_directory_are_refused_clearly(workdir):
    os.mkfifo("pipe")
    os.mkdir("folder")
    calls = [yarnel.info, yarnel.frames, yarnel.open, yarnel.scan, yarnel.split, yarnel.salvage]
    for call in calls:
        # A FIFO without a writer must not block the call.
        with pytest.raises(OSError) as e:
            call("pipe")
        assert e.value.errno == errno.ESPIPE and "not a regular file" in str(e.value) and e.value.filename == "pipe"
        with pytest.raises(IsADirectoryError) as e:
            call("folder")
        assert e.value.errno == errno.EISDIR and e.value.filename == "folder"
        with pytest.raises(FileNotFoundError) as e:
            call("missing")
        assert e.value.errno == errno.ENOENT
    assert sorted(os.listdir(".")) == ["folder", "pipe"]


def test_a_stream_file_that_cannot_be_created(workdir):
    write("c.bin", sample())
    os.mkdir("c.bin_001")
    with pytest.raises(IsADirectoryError) as e:
        yarnel.split("c.bin")
    assert e.value.filename == "c.bin_001"
    assert sorted(os.listdir(".")) == ["c.bin", "c.bin_000", "c.bin_001"]


def test_a_salvage_whose_stream_file_cannot_be_created_leaves_none(workdir):
    """As Yarnel-salvage: every file is opened before any is written, and a
    name that cannot be opened takes back the files the call created."""
    write("c.bin", sample())
    write("c.bin_002", b"earlier")
    os.mkdir("c.bin_001")
    with pytest.raises(IsADirectoryError) as e:
        yarnel.salvage("c.bin")
    assert e.value.filename == "c.bin_001"
    assert sorted(os.listdir(".")) == ["c.bin", "c.bin_001", "c.bin_002"]
    assert open("c.bin_002", "rb").read() == b"earlier"


def test_stream_files_that_are_the_input_are_refused(workdir):
    """Yarnel's refusals, told as a fault; no file is truncated."""
    data = sample()
    write("c.bin", data)
    os.link("c.bin", "c.bin_002")
    with pytest.raises(yarnel.Fault) as split:
        yarnel.split("c.bin")
    assert split.value.fault.message == "stream file c.bin_002 is the input"
    assert yarnel.info("c.bin").fault.message == split.value.fault.message
    assert program_info("c.bin")[1]["fault"]["message"] == split.value.fault.message
    os.remove("c.bin_000")
    os.remove("c.bin_001")
    with pytest.raises(yarnel.Fault, match="stream file c.bin_002 is the input"):
        yarnel.salvage("c.bin")
    assert sorted(os.listdir(".")) == ["c.bin", "c.bin_002"]
    assert open("c.bin", "rb").read() == data


def test_bad_arguments(workdir):
    write("c.bin", sample())
    for call, args, kwargs, error in [
        (yarnel.info, ("c.bin", -1), {}, ValueError),
        (yarnel.info, ("c.bin", "0"), {}, TypeError),
        (yarnel.info, (3,), {}, TypeError),
        (yarnel.info, ("",), {}, ValueError),
        (yarnel.info, ("c\0.bin",), {}, ValueError),
        (yarnel.scan, ("c.bin",), {"nested": "x"}, TypeError),
        (yarnel.salvage, ("c.bin",), {"streams": 0}, ValueError),
        (yarnel.salvage, ("c.bin",), {"streams": 510}, ValueError),
        (yarnel.salvage, ("c.bin",), {"streams": "3"}, TypeError),
        (yarnel.split, ("c.bin",), {"prefix": 5}, TypeError),
        # Ints past any C integer are out of range, not a failure of the call.
        (yarnel.salvage, ("c.bin",), {"streams": 2**70}, ValueError),
        (yarnel.salvage, ("c.bin",), {"streams": -2**70}, ValueError),
        (yarnel.info, ("c.bin", 2**70), {}, (ValueError, OverflowError)),
        (yarnel.info, ("c.bin", -2**70), {}, ValueError),
        (yarnel.frames, ("c.bin", 2**64), {}, (ValueError, OverflowError)),
        (yarnel.open, ("c.bin",), {"offset": 2**63}, (ValueError, OverflowError)),
        (yarnel.split, ("c.bin", 2**70), {}, (ValueError, OverflowError)),
        (yarnel.salvage, ("c.bin", 2**70), {}, (ValueError, OverflowError)),
    ]:
        with pytest.raises(error):
            call(*args, **kwargs)
    with yarnel.open("c.bin") as reader:
        with pytest.raises(ValueError):
            reader.chunks()  # before a frame
        frame = reader.next_frame()
        with pytest.raises(ValueError):
            reader.read(sum(frame.chunk_sizes) + 1)
        with pytest.raises(ValueError):
            reader.read(2**70)
        reader.read(1)
        with pytest.raises(ValueError):
            reader.chunks()  # read in part
    with pytest.raises(ValueError):
        reader.next_frame()  # closed
    assert os.listdir(".") == ["c.bin"]
    # Made by hand, a Fault has neither a fault nor names.
    made = yarnel.Fault("x")
    assert made.fault is None and made.names is None and str(made) == "x"


def test_salvage_onto_a_full_disk_keeps_whole_frames(workdir):
    """A salvage that fills a small tmpfs: every stream file is a prefix of
    its stream, all cut after the same frame, and the error is an OSError."""
    frames = builder.valid_frames([[3000 + 97 * i % 5000, 2000, 7000 - 53 * i % 4000] for i in range(200)], seed=4)
    data = builder.container(frames)
    write(workdir / "c.bin", data)
    with small_tmpfs(1 << 20) as disk:
        with pytest.raises(OSError) as raised:
            yarnel.salvage(str(workdir / "c.bin"), 0, disk + "/s")
        assert raised.value.errno == errno.ENOSPC
        got = [open(disk + "/s_%03d" % i, "rb").read() for i in range(3)]
    kept = [k for k in range(1, len(frames) + 1) if got == builder.streams(frames[:k])]
    assert len(kept) != 0, "not whole frames, or nothing kept on a disk that holds several: %s" % [len(g) for g in got]


def test_a_size_table_announcing_gigabytes_costs_no_memory(workdir):
    """A 52-byte file whose chunk claims 4 GiB: read() and chunks() end in
    the fault, holding no more than the bytes there are."""
    import resource
    path = write(workdir / "huge.bin", builder.container([builder.frame([b""], sizes=[0xFFFFFFF0], next_size=12)]))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for how in ("read", "chunks"):
        with yarnel.open(str(path)) as r:
            r.next_frame()
            with pytest.raises(yarnel.Fault) as raised:
                getattr(r, how)()
            assert raised.value.fault.message == "fread: unexpected EOF"
            assert r.fault is not None and r.fault.message == "fread: unexpected EOF"
    grown_mib = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
    assert grown_mib < 64, f"{grown_mib:.0f} MiB"


def test_the_stub_matches_the_module():
    """yarnel.pyi names every class, attribute and function the module has,
    and nothing it lacks."""
    import ast
    stub = ast.parse(open(os.path.join(os.path.dirname(yarnel.__file__), "yarnel.pyi")).read())
    functions = {n.name for n in stub.body if isinstance(n, ast.FunctionDef)}
    classes = {n.name: {m.name for m in n.body if isinstance(m, ast.FunctionDef)} |
               {m.target.id for m in n.body if isinstance(m, ast.AnnAssign)}
               for n in stub.body if isinstance(n, ast.ClassDef)}
    public = {name for name in dir(yarnel) if not name.startswith("_")}
    assert public == functions | set(classes)
    for name, members in classes.items():
        kind = getattr(yarnel, name)
        inherited = set(dir(BaseException if issubclass(kind, BaseException) else tuple if issubclass(kind, tuple)
                            else object))
        # A struct sequence's own counts of its fields.
        own = {m for m in dir(kind) if not m.startswith("_") and (m not in inherited or m in kind.__dict__)} - {
            "n_fields", "n_sequence_fields", "n_unnamed_fields"}
        assert own == {m for m in members if not m.startswith("_")}, name


def test_a_salvage_drops_the_frame_an_unreadable_sector_is_in(workdir):
    """A sector that cannot be read inside a frame's chunks: that frame is
    dropped whole, none of its bytes left in the stream files, and every
    other frame kept."""
    frames = sample_frames(seed=6, count=300)
    data = builder.container(frames)
    write(workdir / "c.bin", data)
    bad = (len(data) // 2) // 512 * 512
    at, lost = 40, []
    for k, f in enumerate(frames):
        end = at + builder.frame_size(f)
        # Its chunks, not its fields: the frame before still announces the next.
        if at + 8 + 4 * len(f["chunks"]) < bad + 512 and bad < end:
            lost.append(k)
        at = end
    assert lost
    with faulty_mount(workdir, {"c.bin": [[bad, bad + 512]]}) as mount:
        os.mkdir("out")
        s = yarnel.salvage(mount + "/c.bin", prefix="out/c")
    kept = [f for k, f in enumerate(frames) if k not in lost]
    assert s.status == 3 and s.frames_salvaged == len(kept)
    assert [open("out/c_%03d" % i, "rb").read() for i in range(3)] == builder.streams(kept)

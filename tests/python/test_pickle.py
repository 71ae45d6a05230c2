"""Results cross process boundaries: every value the module returns pickles
to an equal value, and yarnel.Fault keeps its .fault and .names."""
import concurrent.futures
import os
import pickle

import pytest

import yarnel
from conftest import builder, sample, sample_frames


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def values(workdir):
    """One of each kind of result, taken from small containers."""
    good = sample_frames(count=6)
    whole = builder.container(good)
    f0 = builder.frame_size(good[0])
    write("good.bin", whole)
    write("bad.bin", builder.container(good, head=builder.header(at20=0)))
    write("damaged.bin", whole[:40 + f0 + 20] + b"\xAA" * 11 + whole[40 + f0 + 20:])
    write("scanned.bin", b"junk" + whole + whole[:-15])
    salvage = yarnel.salvage("damaged.bin", prefix="s")
    assert salvage.gaps and salvage.streams
    candidates = list(yarnel.scan("scanned.bin", nested=True))
    assert {c.status for c in candidates} == {"complete", "broken"}
    bad = yarnel.info("bad.bin")
    assert bad.fault.expected is not None
    good_info = yarnel.info("good.bin")
    return {
        "Info": good_info, "Info with a fault": bad, "ContainerFault": bad.fault, "HeaderField": good_info.header[0],
        "Frame": list(yarnel.frames("good.bin"))[1], "Candidate": candidates[0], "broken Candidate": candidates[-1],
        "Salvage": salvage, "Gap": salvage.gaps[0], "StreamFile": salvage.streams[0],
    }


def test_every_value_pickles_to_an_equal_one(workdir):
    found = values(workdir)
    for name, value in found.items():
        for protocol in (2, pickle.HIGHEST_PROTOCOL):
            copy = pickle.loads(pickle.dumps(value, protocol))
            assert type(copy) is type(value) and copy == value, name
            assert not copy != value, name
    # Equality is of the values, not of anything: unequal ones stay unequal.
    assert found["Info"] != found["Info with a fault"]
    assert found["Candidate"] != found["broken Candidate"]
    assert found["HeaderField"] != found["Info"].header[1]
    assert found["Frame"] != list(yarnel.frames("good.bin"))[2]


def split_in_a_worker(path):
    return yarnel.split(path)


def test_a_fault_crosses_a_process_pool(workdir):
    data = sample()
    write("c.bin", data[:-9])  # cut in the last chunk
    with pytest.raises(yarnel.Fault) as here:
        yarnel.split("c.bin", prefix="here")
    copy = pickle.loads(pickle.dumps(here.value))
    assert type(copy) is yarnel.Fault and str(copy) == str(here.value)
    assert copy.fault == here.value.fault and copy.names == here.value.names
    with concurrent.futures.ProcessPoolExecutor(1) as pool:
        with pytest.raises(yarnel.Fault) as there:
            pool.submit(split_in_a_worker, os.path.abspath("c.bin")).result()
    assert there.value.fault == here.value.fault and there.value.fault.message == "fread: unexpected EOF"
    assert [os.path.basename(n) for n in there.value.names] == ["c.bin_%03d" % i for i in range(3)]


FIELDS = {
    "ContainerFault": "message frame position part expected found",
    "HeaderField": "offset name value verdict",
    "Info": "path container_start header free first_next_size streams frames payload fault",
    "Frame": "index position type next_size chunk_sizes",
    "Candidate": "offset status streams frames length fault fault_frame fault_position inside",
    "Gap": "after_frame from_ to fault frames_lost unreadable untried mapfile",
    "StreamFile": "name bytes_written",
    "Salvage": "file container_start header_fault stream_count stream_count_from stream_count_note stream_count_hint "
               "gaps streams frames_salvaged frames_lost bytes_skipped bytes_after_last_frame status stopped_at stopped_by",
}


def test_every_value_prints_its_fields(workdir):
    """repr() as Python's value objects give it: Name(field=repr(value), ...),
    every field in order, the values within shown by their own repr."""
    for name, value in values(workdir).items():
        kind = type(value).__name__
        shown = ", ".join("%s=%r" % (f, getattr(value, f)) for f in FIELDS[kind].split())
        assert repr(value) == "%s(%s)" % (kind, shown), name
    shown = repr(values(workdir)["Salvage"])
    assert shown.startswith("Salvage(file='damaged.bin', container_start=0, header_fault=None, stream_count=3, ")
    assert ", gaps=[Gap(after_frame=1, from_=2255, to=2266, fault='expected 0x03 chunk', frames_lost=0, " \
           "unreadable=[], untried=[], mapfile=[])], streams=[StreamFile(name='s_000', " in shown and \
        shown.endswith(", status=3, stopped_at=None, stopped_by=None)")
    assert repr(values(workdir)["HeaderField"]) == "HeaderField(offset=0, name='intro', value=35848200, verdict='ok')"

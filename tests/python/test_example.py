"""The Python example of docs/python.md, run as written: the folder scanned
with threads, and the same function mapped over the files by Dask on worker
processes."""
import os
import re

import pytest

import yarnel
from conftest import builder, sample

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "python.md")


def example():
    """The page's Python example, as a namespace of its functions."""
    with open(PAGE, encoding="utf-8") as f:
        text = f.read()
    code = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    # A module that cannot be imported by name: Dask sends its functions by value.
    namespace = {"__name__": "docs_example"}
    exec(compile(code, "docs/python.md", "exec"), namespace)
    return namespace


@pytest.fixture
def images(tmp_path):
    for k in range(5):
        data = b"\x55" * (k * 333) + sample(seed=k) + b"junk" + sample(seed=k + 7)[: 60 + k] + sample(seed=k + 3)
        (tmp_path / ("image%d.img" % k)).write_bytes(data)
    return tmp_path


def one_by_one(folder):
    paths = sorted(str(folder / name) for name in os.listdir(folder))
    return {p: [(c.offset, c.streams, c.frames, c.length) for c in yarnel.scan(p) if c.status == "complete"]
            for p in paths}


def test_example_with_threads(images):
    expected = one_by_one(images)
    assert all(len(found) == 2 for found in expected.values())
    assert example()["scan_folder"](str(images)) == expected


def test_example_on_a_local_dask_cluster(images):
    distributed = pytest.importorskip("distributed")
    ex = example()
    expected = one_by_one(images)
    paths = sorted(expected)
    with distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            assert ex["scan_with_dask"](paths, client) == expected
            # It ran in the workers, not here.
            pids = set(client.run(os.getpid).values())
            assert len(pids) == 2 and os.getpid() not in pids

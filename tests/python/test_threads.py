"""Objects that threads share: what a Scan or a Reader tells while another
thread iterates it is a value it really had, never a torn one, and a second
thread calling next() is refused."""
import random
import threading
import time

import pytest

import yarnel
from conftest import builder, faulty_mount, sample


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def watched(iterate, look):
    """Runs iterate() in a thread while look() is called in a loop here;
    how many looks were made, what the looks found wrong (look's non-None
    answers) and what the thread raised."""
    done = threading.Event()
    raised = []

    def work():
        try:
            iterate()
        except BaseException as e:  # noqa: B902 - handed to the test
            raised.append(e)
        finally:
            done.set()
    thread = threading.Thread(target=work)
    thread.start()
    looks, wrong = 0, []
    while not done.is_set():
        looks += 1
        problem = look()
        if problem is not None and len(wrong) < 5:
            wrong.append(problem)
    thread.join()
    return looks, wrong, raised


def test_scan_attributes_while_another_thread_scans(tmp_path):
    """Thousands of unreadable sectors, each a range of its own, found while
    the main thread reads .unreadable and .hidden again and again."""
    size = 4 << 20
    data = bytearray(random.Random(5).randbytes(size))
    one = sample(seed=2)
    data[size // 2:size // 2 + len(one)] = one
    write(tmp_path / "bad.bin", data)
    # Every other sector of the first half unreadable.
    bad = [(k, k + 512) for k in range(0, size // 2, 1024)]
    known = set(bad)

    def look():
        ranges = scan.unreadable
        # Ranges the disk has, in order, each once.
        if scan.hidden != 0 or not all(r in known for r in ranges) or ranges != sorted(set(ranges)):
            return [r for r in ranges if r not in known][:3] or ranges[:3]
    # And a sector in the last block, met just before the scan ends.
    write(tmp_path / "end.bin", data[:600 << 10])
    with faulty_mount(tmp_path, {"bad.bin": bad, "end.bin": [(590 << 10, 591 << 10)]}) as mount:
        scan = yarnel.scan(mount + "/bad.bin")
        found = []
        looks, wrong, raised = watched(lambda: found.extend(scan), look)
        final, hidden = scan.unreadable, scan.hidden
        end = yarnel.scan(mount + "/end.bin")
        assert list(end) == [] and end.unreadable == [(590 << 10, 591 << 10)]
        del scan, end  # the files closed, for the mirror to unmount at once
    assert not raised and not wrong, wrong
    assert [c.offset for c in found] == [size // 2] and hidden == 0
    assert final == bad and looks > 10


def test_reader_attributes_while_another_thread_reads(tmp_path):
    sizes = [[300 + i % 7, 20, 900 - i % 11] for i in range(3000)]
    sizes[1] = [1008, 20, 1020]  # for the count to be deduced
    frames = builder.valid_frames(sizes, seed=4)
    write(tmp_path / "c.bin", builder.container(frames))
    size = (tmp_path / "c.bin").stat().st_size
    last = [0, False]

    def look():
        state = (reader.position, reader.finished, reader.remaining, reader.streams, reader.fault)
        position, finished, remaining, streams, fault = state
        # Forward only, within the file; never finished, then not.
        if not (last[0] <= position <= size and last[1] <= finished and remaining <= 2048 and streams == 3
                and fault is None):
            return state
        last[:] = [position, finished]
    # Slow reads, so that the looks fall in the middle of the walk.
    with faulty_mount(tmp_path, {"c.bin": [[0, size, {"delay": 0.01}]]}) as mount:
        reader = yarnel.open(mount + "/c.bin")

        def iterate():
            for _ in reader:
                reader.read(reader.remaining // 2)
        looks, wrong, raised = watched(iterate, look)
        after = look()  # and once the walk is over
        reader.close()
    assert not raised and not wrong and after is None, (wrong, after)
    assert looks > 10 and last == [size, True]


def test_a_second_thread_is_refused_while_one_iterates(tmp_path):
    """While next() waits on a slow disk, another thread's next() raises at
    once, and the first still gives its candidate."""
    frames = builder.valid_frames([[400000] * 3, [1008, 20, 1020], [10, 10, 10]])
    write(tmp_path / "slow.bin", builder.container(frames))
    # The scan's first block, and the reader's second frame, come late.
    slow = {"scan": [0, 4096], "frames": [40 + builder.frame_size(frames[0]), 1 << 30]}
    for name, make, calls in (("scan", yarnel.scan, 1), ("frames", yarnel.frames, 2)):
        with faulty_mount(tmp_path, {"slow.bin": [slow[name] + [{"delay": 1.0}]]}) as mount:
            iterator = make(mount + "/slow.bin")
            a, b = slow[name]
            late = mount.tries("slow.bin", a, b)
            got = []
            thread = threading.Thread(target=lambda: got.extend(next(iterator) for _ in range(calls)))
            thread.start()
            # Once a late read has reached the disk, the thread is inside next().
            while mount.tries("slow.bin", a, b) == late:
                if not thread.is_alive():
                    pytest.fail("%s: next() read nothing late" % name)
                time.sleep(0.001)
            with pytest.raises(RuntimeError, match="in use by another thread"):
                next(iterator)
            thread.join()
            del iterator
            assert len(got) == calls


def longest_stall(calls):
    """Runs each call in a thread of its own while this thread loops: what
    they returned, and the longest this thread was kept from running."""
    results = [None] * len(calls)

    def work(k):
        results[k] = calls[k]()
    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(calls))]
    # From before the start: a thread may take the GIL as it starts.
    longest, last = 0.0, time.monotonic()
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        now = time.monotonic()
        longest, last = max(longest, now - last), now
    for t in threads:
        t.join()
    return results, max(longest, time.monotonic() - last)


# Every request to the slow disk waits this long; each call below makes at
# least ten, so that a call holding the GIL would stall the loop for a second.
DELAY = 0.1


def test_info_lets_other_threads_run(tmp_path):
    """info() walks a container of 4 MiB read slowly: the GIL is free."""
    frames = builder.valid_frames([[4000, 1000, 3000]] + [[1008, 20, 1020]] + [[7000, 900, 200]] * 500, seed=6)
    write(tmp_path / "c.bin", builder.container(frames))
    size = (tmp_path / "c.bin").stat().st_size
    assert size >= 10 * 256 << 10
    with faulty_mount(tmp_path, {"c.bin": [[0, size, {"delay": DELAY}]]}) as mount:
        [i], longest = longest_stall([lambda: yarnel.info(mount + "/c.bin")])
    assert i.ok and i.frames == len(frames)
    assert longest < 0.5, longest


def test_threads_scan_in_parallel(tmp_path):
    """Four threads scanning at once, each a file of 4 MiB read slowly, give
    what a scan of the files read at once gives, and the GIL is free while
    they search."""
    size = 4 << 20
    for k in range(4):
        with open(tmp_path / ("s%d.bin" % k), "wb") as f:
            f.write(sample(seed=k))
            f.seek(size)
            f.write(sample(seed=k + 10))
    names = ["s%d.bin" % k for k in range(4)]

    def listed(path):
        return [(c.offset, c.status, c.length) for c in yarnel.scan(path)]
    alone = [listed(str(tmp_path / n)) for n in names]
    assert all(len(a) == 2 for a in alone)
    slow = {n: [[0, size, {"delay": DELAY}]] for n in names}
    with faulty_mount(tmp_path, slow) as mount:
        together, longest = longest_stall([lambda n=n: listed(mount + "/" + n) for n in names])
    assert together == alone
    # A search holding the GIL would stop this loop for a second at least.
    assert longest < 0.5, longest


def test_scan_unreadable_held_in_a_read(tmp_path):
    """While the scan waits on a slow sector, after two bad ones of the same
    block, another thread still sees .unreadable as of the scan's last
    moment with the GIL: none, not the list the read is growing."""
    size = 512 << 10
    write(tmp_path / "slow.bin", random.Random(8).randbytes(size))
    bad = [(0, 512), (4096, 4608)]
    slow = 3.0
    held_at = 200 << 10
    rules = {"slow.bin": bad + [(held_at, held_at + 512, {"delay": slow})]}
    with faulty_mount(tmp_path, rules) as mount:
        scan = yarnel.scan(mount + "/slow.bin")
        found = []
        thread = threading.Thread(target=lambda: found.extend(scan))
        thread.start()

        def held():
            # A read of the slow sector that came after both bad ones failed.
            reads = mount.reads("slow.bin")
            last_bad = max((k for k, (_, offset, n, failed) in enumerate(reads)
                            if failed and offset < 4608 and 4096 < offset + n), default=None)
            return last_bad is not None and any(offset < held_at + 512 and held_at < offset + n
                                                for _, offset, n, _ in reads[last_bad + 1:])
        # The slow read began after the last check that did not see it.
        while True:
            before = time.monotonic()
            waiting = held()
            if waiting or not thread.is_alive():
                break
            time.sleep(0.01)
        seen = scan.unreadable
        looked = time.monotonic()
        thread.join()
        final = scan.unreadable
        del scan
    assert waiting, "the scan never read the slow sector after the bad ones"
    assert found == [] and final == bad
    if looked - before >= slow:
        pytest.skip("the look came after the slow read could have ended")
    assert seen == [], seen

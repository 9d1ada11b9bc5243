"""What a publication hands over: exactly the first frame's items, oldest
first, however many workers append to the frame and publish it."""
import threading
import time

import pytest

PUBLISH_EVERY = 200


def wait_for_sleep_calls(standin, count, timeout=60):
    deadline = time.monotonic() + timeout
    while standin.sleep_calls() < count:
        assert time.monotonic() < deadline, "workers did not reach their pause"
        time.sleep(0.001)


@pytest.mark.parametrize("paused_workers", [0, 3])
def test_each_publication_holds_every_item_of_the_frame(service, collector, standin,
                                                        paused_workers):
    # Workers in the real pause give the frame "m" one item each and no more.
    standin.set_pause_us(-1)
    calls = standin.sleep_calls()
    for i in range(paused_workers):
        service.createMonitoring("m" if i == 0 else f"n{i}", 1, 2, 3, "", collector)
    wait_for_sleep_calls(standin, calls + paused_workers)
    standin.set_pause_us(1000)
    # One worker that publishes, on its 199th pass and then every 200th.
    service.createMonitoring("z" if paused_workers else "m", 1, 2, 3, "", collector)

    # A paused worker that spun over the empty table before "m" was filed
    # may have published its one item: not what this test looks at.
    frames = []
    while len(frames) < 4:
        frames = [f for f in collector.wait_for(len(collector.frames) + 1)
                  if len(f["items"]) > paused_workers]
    frames = frames[:4]
    first = paused_workers + PUBLISH_EVERY - 1
    assert [len(f["items"]) for f in frames] == [first + k * PUBLISH_EVERY for k in range(4)]
    for frame in frames:
        assert frame["items"] == ["New Item"] * len(frame["items"])
        assert frame["id"] == "m"
    # Equal items are handed over as one str.
    assert len({id(item) for item in frames[-1]["items"]}) == 1


def test_workers_publishing_one_frame_each_see_all_items_so_far(service, standin):
    published = []  # (worker, items) in the order of the calls
    lock = threading.Lock()
    done = threading.Event()

    def record(frame):
        with lock:
            published.append((threading.get_ident(), frame["items"]))
            if len(published) >= 12:
                done.set()

    for _ in range(3):
        service.createMonitoring("m", 1, 2, 3, "", record)
    assert done.wait(60), f"{len(published)} of 12 publications"
    with lock:
        seen = list(published)
    for _, items in seen:
        assert items == ["New Item"] * len(items)
    # Each pass appends one item and copies the frame in one hold of the
    # table lock: no two publications can hold the same number of items.
    lengths = [len(items) for _, items in seen]
    assert len(set(lengths)) == len(lengths)
    for worker in {w for w, _ in seen}:
        own = [len(items) for w, items in seen if w == worker]
        assert own == sorted(own)
        assert all(b - a >= PUBLISH_EVERY for a, b in zip(own, own[1:]))


def test_thread_local_data_of_one_publication_is_gone_in_the_next(service):
    """Each publication runs in a thread state of its own: what a callback
    keeps in threading.local() goes with the publication."""
    local = threading.local()
    seen, done = [], threading.Event()

    def keeps(frame):
        seen.append(getattr(local, "mark", None))
        local.mark = len(seen)
        if len(seen) == 3:
            done.set()

    service.createMonitoring("m", 1, 2, 3, "", keeps)  # one worker: one thread
    assert done.wait(60)
    assert seen[:3] == [None, None, None]

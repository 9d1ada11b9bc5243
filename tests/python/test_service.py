"""RT_Service as Python sees it: the status methods, registration and the
published frames. How long workers live is in test_lifetime.py."""
import os
import subprocess
import threading
import time

import pytest

import rt_service
from conftest import child_python
from thread_count import native_threads, threads_started_since


def test_module_has_no_docstring_and_nothing_but_its_four_names():
    assert rt_service.__doc__ is None
    standard = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}
    assert set(dir(rt_service)) - standard == {"RTSMonitoring", "RTSMonitoringList",
                                               "add2Script", "RT_Service"}


def test_service_is_made_without_arguments():
    rt_service.RT_Service()
    with pytest.raises(TypeError):
        rt_service.RT_Service(1)


IMPORT_WITH_A_FAILING_NEW = """
import ctypes, sys
standin = ctypes.CDLL(None)
standin.standin_new_calls_here.restype = ctypes.c_long
before = standin.standin_new_calls_here()
standin.standin_fail_new_here(ctypes.c_long(int(sys.argv[1])))
try:
    import rt_service
    print("imported", standin.standin_new_calls_here() - before)
except MemoryError:
    print("MemoryError")
"""


def test_an_import_out_of_memory_raises_memory_error(standin):
    # The import's last operator new calls, in the module's registration
    # (its first ones, in the shared object's static initialisers, end the
    # process in Boost.Python's own code).
    if not standin.controls_operator_new():
        pytest.skip("another operator new (a sanitizer's) comes before the stand-in's")

    def child(nth):
        return subprocess.run(child_python() + ["-c", IMPORT_WITH_A_FAILING_NEW, str(nth)],
                              capture_output=True, text=True, timeout=60)

    calls = int(child(0).stdout.split()[1])
    for nth in (calls, calls - 1, calls - 20):
        result = child(nth)
        assert (result.returncode, result.stdout, result.stderr) == (0, "MemoryError\n", ""), nth


class InitsTwice(rt_service.RT_Service):
    """A subclass whose __init__ chain reaches the base twice, as a mixin
    that calls its bases explicitly does."""

    def __init__(self, published):
        super().__init__()
        self.createMonitoring("a", 1, 2, 3, "", lambda frame: published.set())
        super().__init__()


def test_a_second_init_is_refused_and_the_service_goes_on(new_collector):
    svc, first = rt_service.RT_Service(), new_collector()
    svc.createMonitoring("m", 1, 2, 3, "", first)
    with pytest.raises(RuntimeError, match="RT_Service.__init__ runs once per object"):
        svc.__init__()
    # Still one service: the callback stored first is the one published to,
    # and its workers stop with it.
    threads = native_threads()
    svc.createMonitoring("n", 1, 2, 3, "", new_collector())
    first.wait_for(len(first.frames) + 2)
    del svc
    assert threads_started_since(threads) == frozenset()
    with pytest.raises(RuntimeError, match="runs once per object"):
        InitsTwice(threading.Event())


@pytest.mark.parametrize("call, expected", [
    (lambda s: s.getMonitoringStatus("never filed"), "Start"),
    (lambda s: s.getMonitoringStatus(""), "Start"),
    (lambda s: s.setMonitoringStatus("a", "b"), True),
    (lambda s: s.setMonitoringStatus("", ""), True),
    (lambda s: s.getAllMonitoringStat(), []),
])
def test_status_methods_answer_their_fixed_values(service, call, expected):
    service.createMonitoring("filed", 1, 2, 3, "Stop", None)
    assert call(service) == expected
    assert service.getMonitoringStatus("filed") == "Start"


def test_every_status_list_is_a_new_one(service):
    first = service.getAllMonitoringStat()
    first.append("x")
    second = service.getAllMonitoringStat()
    assert second == [] and second is not first


@pytest.mark.parametrize("args, kwargs", [
    (("m", 1, 2, 3, "s"), {}),
    (("m", 1, 2, 3, "s", None, None), {}),
    (("m", "1", 2, 3, "s", None), {}),
    (("m", 2**31, 2, 3, "s", None), {}),
    ((1, 1, 2, 3, "s", None), {}),
    (("m", 1, 2, 3, "s"), {"callback": None}),
    ((), {"id": "m", "samplerate": 1, "sampleperiod": 2, "downtime": 3, "status": "s",
          "callback": None}),
])
def test_create_monitoring_refuses_bad_arguments_before_starting_anything(service, args, kwargs):
    threads = native_threads()
    # Boost.Python's own errors: ArgumentError (a TypeError), OverflowError.
    with pytest.raises((TypeError, OverflowError)):
        service.createMonitoring(*args, **kwargs)
    assert not native_threads() - threads


@pytest.mark.parametrize("method, args", [
    ("getMonitoringStatus", ()), ("getMonitoringStatus", (1,)),
    ("getAllMonitoringStat", (1,)), ("setMonitoringStatus", ("a",)),
    ("setMonitoringStatus", ("a", 2)),
])
def test_status_methods_refuse_bad_arguments(service, method, args):
    with pytest.raises(TypeError):
        getattr(service, method)(*args)
    with pytest.raises(TypeError):
        getattr(rt_service.RT_Service, method)(object(), *args)


def test_publication_carries_the_frame_in_key_order(service, collector):
    assert service.createMonitoring("m1", -5, 0, 2**31 - 1, "", collector) is True
    frame = collector.wait_for(1)[0]
    assert list(frame) == ["id", "samplerate", "sampleperiod", "downtime", "items"]
    assert frame["id"] == "m1"
    assert (frame["samplerate"], frame["sampleperiod"], frame["downtime"]) == (-5, 0, 2**31 - 1)
    assert frame["items"] and set(frame["items"]) == {"New Item"}


def test_workers_keep_publishing_with_growing_items(service, collector):
    service.createMonitoring("m", 1, 2, 3, "s", collector)
    frames = collector.wait_for(3)
    counts = [len(f["items"]) for f in frames[:3]]
    assert counts[0] < counts[1] < counts[2]
    assert counts[2] - counts[1] == 200


def test_a_pass_pauses_2000_seconds_and_a_pause_cut_short_is_not_resumed(service, collector,
                                                                          standin):
    # Each of the next 400 pauses is cut short, as by a signal, and those
    # after them last the real 2000 s: a worker that goes on to its next
    # pass after each pause cut short makes its 200 passes, and publishes,
    # before it sits in a real pause; one that resumed its pause would ask
    # for what is left of it, and publish nothing.
    standin.set_pause_us(-1)
    standin.cut_sleeps_short(400)
    service.createMonitoring("m", 1, 2, 3, "", collector)
    collector.wait_for(1)
    deadline = time.monotonic() + 60
    while standin.cut_short_sleeps() < 400:
        assert time.monotonic() < deadline, "the worker stopped pausing"
        time.sleep(0.001)
    assert [standin.cut_short_seconds(k) for k in range(64)] == [2000] * 64


def test_first_callback_other_than_none_is_kept(service, new_collector):
    first, second = new_collector(), new_collector()
    service.createMonitoring("m", 1, 2, 3, "", None)
    service.createMonitoring("m", 1, 2, 3, "", first)
    service.createMonitoring("m", 1, 2, 3, "", second)
    first.wait_for(1)
    assert second.frames == []


def test_registering_an_identifier_again_replaces_its_frame(service, collector):
    service.createMonitoring("m1", 1, 2, 3, "", collector)
    # A worker publishes every 200th pass and adds an item on each; passes
    # over the still-empty table count too, so only the spacing is known: by
    # its third publication the frame holds more than 400 items.
    assert len(collector.wait_for(3)[2]["items"]) > 400
    service.createMonitoring("m1", 4, 5, 6, "", collector)
    # Each worker has a publication of the old frame in flight at most.
    frames = collector.wait_for(len(collector.frames) + 1)
    for _ in range(10):
        if any(frame["samplerate"] == 4 for frame in frames):
            break
        frames = collector.wait_for(len(frames) + 1)
    replaced = next(frame for frame in frames if frame["samplerate"] == 4)
    assert (replaced["id"], replaced["sampleperiod"], replaced["downtime"]) == ("m1", 5, 6)
    # The new frame started empty: until the first publication of it, each
    # of the two workers made at most 200 passes over it.
    assert 1 <= len(replaced["items"]) <= 400


@pytest.mark.parametrize("ids, first", [
    (["b", "a"], "a"),
    (["a", "A"], "A"),
    (["m1", "m"], "m"),
    (["x", ""], ""),
    (["\u00e9", "z"], "z"),  # 0xC3 0xA9 sorts after 'z' as an unsigned byte
])
def test_only_the_smallest_identifier_by_bytes_is_published(service, collector, ids, first):
    for ident in ids:
        service.createMonitoring(ident, 1, 2, 3, "", collector)
    assert {f["id"] for f in collector.wait_for(2)} == {first}


def failing(frame):
    raise ValueError("callback failed")


@pytest.mark.parametrize("callback, error", [(failing, ValueError), (42, TypeError)],
                         ids=["raising", "not callable"])
def test_callback_errors_are_reported_unraisable_and_the_worker_goes_on(monkeypatch, service,
                                                                        callback, error):
    # monkeypatch first: its hook stays until the service and its workers are gone.
    seen = []
    reported = threading.Condition()

    def hook(unraisable):
        with reported:
            seen.append(unraisable.exc_type)
            reported.notify_all()

    monkeypatch.setattr("sys.unraisablehook", hook)
    assert service.createMonitoring("m", 1, 2, 3, "", callback) is True
    with reported:
        assert reported.wait_for(lambda: len(seen) >= 2, 60)
    assert seen[:2] == [error, error]


def test_refused_thread_files_nothing_and_leaves_the_rest_working(service, standin, capfd,
                                                                  new_collector):
    refused, kept = new_collector(), new_collector()
    assert service.createMonitoring("b", 1, 2, 3, "", kept) is True
    kept.wait_for(1)
    capfd.readouterr()
    standin.refuse_threads(1)
    assert service.createMonitoring("a", 1, 2, 3, "", refused) is False
    assert capfd.readouterr().out == "CA7 : virtual_tty_thread creation fails\n"
    # "a" was never filed, so "b" stays the one published.
    later = kept.wait_for(len(kept.frames) + 2)[-1]
    assert later["id"] == "b"
    assert service.createMonitoring("a", 1, 2, 3, "", refused) is True
    assert refused.frames == []


def test_two_services_are_independent(new_collector):
    first, second = new_collector(), new_collector()
    one, two = rt_service.RT_Service(), rt_service.RT_Service()
    one.createMonitoring("a", 1, 1, 1, "", first)
    two.createMonitoring("b", 2, 2, 2, "", second)
    assert {f["id"] for f in first.wait_for(2)} == {"a"}
    assert {f["id"] for f in second.wait_for(2)} == {"b"}


def test_each_registration_starts_one_more_worker(service):
    threads = native_threads()
    for _ in range(3):
        service.createMonitoring("same", 1, 2, 3, "", None)
    assert len(native_threads() - threads) == 3


def cpu_seconds(thread):
    """The CPU time a native thread of this process has used, 0 once it is gone."""
    try:
        with open(f"/proc/self/task/{thread}/stat") as stat:
            fields = stat.read().rpartition(")")[2].split()
    except OSError:
        return 0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(threads, seconds=0.5):
    """The share of one processor that the threads use together, over a while.
    A worker in its pause uses next to none; on a busy machine a spinning one
    gets less than a whole processor, but far more than a pausing one."""
    start = sum(cpu_seconds(thread) for thread in threads)
    time.sleep(seconds)
    return (sum(cpu_seconds(thread) for thread in threads) - start) / seconds


@pytest.mark.parametrize("earlier", [False, True], ids=["fresh service", "beside a worker"])
def test_a_registration_out_of_memory_leaves_the_service_as_before(standin, new_collector,
                                                                    earlier):
    # The nth allocation of this thread fails, for every n that one
    # registration makes: the first ones before its worker starts, the last
    # ones once it runs, when that worker must go again. Left running over
    # the empty table of a fresh service, it would spin without a pause.
    if not standin.controls_operator_new():
        pytest.skip("another operator new (a sanitizer's) comes before the stand-in's")

    def make_service():
        svc, kept = rt_service.RT_Service(), new_collector()
        if earlier:
            assert svc.createMonitoring("a", 1, 2, 3, "", kept) is True
        return svc, kept

    svc, _ = make_service()
    before = standin.new_calls_here()
    assert svc.createMonitoring("m", 1, 2, 3, "", None) is True
    allocations = standin.new_calls_here() - before
    del svc
    outcomes = []
    for nth in range(1, allocations + 1):
        svc, kept = make_service()
        failed, later = new_collector(), new_collector()
        threads = native_threads()
        standin.fail_new_here(nth)
        try:
            outcomes.append(svc.createMonitoring("m", 4, 5, 6, "", failed))
        except MemoryError:
            outcomes.append(MemoryError)
        finally:
            standin.fail_new_here(0)
        assert outcomes[-1] in (True, MemoryError), f"allocation {nth} of {allocations}"
        started = threads_started_since(threads, 0 if outcomes[-1] is MemoryError else 1)
        share = cpu_share(started) if started else 0
        assert len(started) == (outcomes[-1] is True) and share < 0.5, (
            f"allocation {nth} of {allocations} failed: {outcomes[-1]}, and "
            f"{len(started)} worker(s) left using {share:.0%} of a processor")
        if earlier:
            # The earlier worker goes on, publishing to the callback it had.
            kept.wait_for(len(kept.frames) + 1)
        elif outcomes[-1] is MemoryError:
            # Nothing of the failed call stayed: the next one's callback is
            # the one published to.
            assert svc.createMonitoring("m", 4, 5, 6, "", later) is True
            assert later.wait_for(1)[0]["samplerate"] == 4
            assert failed.frames == []
        del svc
    assert outcomes[0] is MemoryError


def test_create_monitoring_gives_the_lock_away_while_it_works(service, standin):
    # A worker that starts slowly (from outside: thread creation delayed) must
    # not hold up other Python threads: one runs about as much meanwhile as
    # while the main thread sleeps. Measured side by side, as a ratio.
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        ratios = []
        for _ in range(3):
            before = counted[0]
            time.sleep(0.2)
            asleep = counted[0] - before
            standin.delay_threads_us(200_000)
            before = counted[0]
            assert service.createMonitoring("m", 1, 2, 3, "", lambda frame: None) is True
            inside = counted[0] - before
            standin.delay_threads_us(0)
            ratios.append(inside / max(asleep, 1))
    finally:
        stop.set()
        counter.join(60)
    assert max(ratios) > 0.3, ratios


def test_python_threads_run_while_create_monitoring_works(service):
    # Many registrations from several threads at once: each call gives the
    # lock away, so all threads make progress and every answer is True.
    answers = []

    def ignore(frame):  # a real callable: the 80 workers do publish
        pass

    def register():
        answers.extend(service.createMonitoring("t", 1, 2, 3, "", ignore) for _ in range(20))

    threads = [threading.Thread(target=register) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert answers == [True] * 80

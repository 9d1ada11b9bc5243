"""RT_Service as Python sees it: the status methods, registration, the
published frames, and the workers' lifetime (service drop, exit, fork)."""
import os
import textwrap
import threading
import time

import pytest

import rt_service


def native_thread_count():
    return len(os.listdir("/proc/self/task"))


def test_module_has_no_docstring_and_only_its_four_names():
    assert rt_service.__doc__ is None
    public = [name for name in vars(rt_service) if not name.startswith("__")]
    assert "RT_Service" in public
    assert set(public) <= {"RTSMonitoring", "RTSMonitoringList", "add2Script", "RT_Service"}


def test_service_is_made_without_arguments():
    rt_service.RT_Service()
    with pytest.raises(TypeError):
        rt_service.RT_Service(1)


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
    threads = native_thread_count()
    # Boost.Python's own errors: ArgumentError (a TypeError), OverflowError.
    with pytest.raises((TypeError, OverflowError)):
        service.createMonitoring(*args, **kwargs)
    assert native_thread_count() == threads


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


def test_callback_errors_are_reported_unraisable_and_the_worker_goes_on(service, monkeypatch):
    seen = []
    reported = threading.Condition()

    def hook(unraisable):
        with reported:
            seen.append(unraisable.exc_type)
            reported.notify_all()

    monkeypatch.setattr("sys.unraisablehook", hook)

    def failing(frame):
        raise ValueError("callback failed")

    service.createMonitoring("m", 1, 2, 3, "", failing)
    with reported:
        assert reported.wait_for(lambda: len(seen) >= 2, 60)
    assert seen[:2] == [ValueError, ValueError]


def test_a_callback_that_cannot_be_called_is_reported_too(monkeypatch):
    seen = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: seen.append(u.exc_type))
    svc = rt_service.RT_Service()
    assert svc.createMonitoring("m", 1, 2, 3, "", 42) is True
    deadline = time.monotonic() + 60
    while len(seen) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    del svc
    assert seen[:2] == [TypeError, TypeError]


def test_refused_thread_files_nothing_and_stores_no_callback(service, standin, capfd,
                                                            new_collector):
    refused, kept = new_collector(), new_collector()
    capfd.readouterr()
    standin.refuse_threads(1)
    assert service.createMonitoring("a", 1, 2, 3, "", refused) is False
    assert capfd.readouterr().out == "CA7 : virtual_tty_thread creation fails\n"
    assert service.createMonitoring("b", 1, 2, 3, "", kept) is True
    assert kept.wait_for(1)[0]["id"] == "b"
    assert refused.frames == []


def test_two_services_are_independent(new_collector):
    first, second = new_collector(), new_collector()
    one, two = rt_service.RT_Service(), rt_service.RT_Service()
    one.createMonitoring("a", 1, 1, 1, "", first)
    two.createMonitoring("b", 2, 2, 2, "", second)
    assert {f["id"] for f in first.wait_for(2)} == {"a"}
    assert {f["id"] for f in second.wait_for(2)} == {"b"}


def test_each_registration_starts_one_more_worker(service):
    threads = native_thread_count()
    for _ in range(3):
        service.createMonitoring("same", 1, 2, 3, "", None)
    assert native_thread_count() == threads + 3


def test_dropping_a_service_stops_its_workers_in_the_long_pause(standin, settled_thread_count):
    standin.set_pause_us(-1)  # the real 2000-second sleep
    threads = native_thread_count()
    svc = rt_service.RT_Service()
    calls = standin.sleep_calls()
    for ident in ("a", "b", "c"):
        svc.createMonitoring(ident, 1, 2, 3, "", None)
    deadline = time.monotonic() + 60
    while standin.sleep_calls() < calls + 3 and time.monotonic() < deadline:
        time.sleep(0.001)
    del svc  # a hang here would mean the workers were not stopped
    assert settled_thread_count(threads) == threads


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


EXIT_WITH_WORKERS = textwrap.dedent("""
    import rt_service
    svc = rt_service.RT_Service()
    for i in range(50):
        assert svc.createMonitoring("m%d" % i, i, i, i, "", print)
""")


def test_exit_with_fifty_paused_workers_is_clean_every_time(run_python, standin):
    for run in range(100):
        child = run_python(EXIT_WITH_WORKERS, env={"RTS_STANDIN_PAUSE_US": "-1"})
        assert (run, child.returncode, child.stderr) == (run, 0, "")


def test_exit_while_a_callback_is_inside_a_publication_is_clean(run_python):
    code = textwrap.dedent("""
        import threading, time, rt_service
        inside = threading.Event()
        def slow(frame):
            inside.set()
            time.sleep(0.5)
        svc = rt_service.RT_Service()
        for i in range(5):
            svc.createMonitoring("m", 1, 2, 3, "", slow)
        assert inside.wait(60)
    """)
    for run in range(5):
        child = run_python(code)
        assert (run, child.returncode, child.stderr) == (run, 0, "")


def test_a_callback_may_drop_the_last_reference_to_its_service(run_python):
    code = textwrap.dedent("""
        import threading, rt_service
        dropped = threading.Event()
        def drop(frame):
            global svc
            svc = None
            dropped.set()
        svc = rt_service.RT_Service()
        svc.createMonitoring("m", 1, 2, 3, "", drop)
        svc.createMonitoring("n", 1, 2, 3, "", None)
        assert dropped.wait(60)
        again = threading.Event()
        other = rt_service.RT_Service()
        other.createMonitoring("x", 1, 2, 3, "", lambda frame: again.set())
        assert again.wait(60)
        print("ok")
    """)
    child = run_python(code)
    assert (child.returncode, child.stdout, child.stderr) == (0, "ok\n", "")


def test_after_exit_began_no_worker_starts(run_python):
    # Exit handlers run last-registered first: this one runs after the module's.
    code = textwrap.dedent("""
        import atexit
        atexit.register(lambda: print(svc.createMonitoring("late", 1, 2, 3, "", None)))
        import rt_service
        svc = rt_service.RT_Service()
    """)
    child = run_python(code)
    assert child.returncode == 0
    assert child.stdout == "CA7 : virtual_tty_thread creation fails\nFalse\n"


@pytest.mark.forks
def test_forked_child_has_no_workers_and_can_start_its_own(run_python):
    code = textwrap.dedent("""
        import os, threading, rt_service
        got = threading.Event()
        svc = rt_service.RT_Service()
        for i in range(3):
            svc.createMonitoring("parent", 1, 2, 3, "", lambda frame: got.set())
        assert got.wait(60)
        pid = os.fork()
        if pid == 0:
            mine = threading.Event()
            child_svc = rt_service.RT_Service()
            child_svc.createMonitoring("child", 1, 2, 3, "", lambda frame: mine.set())
            ok = mine.wait(60)
            del svc, child_svc
            os._exit(0 if ok else 1)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        got.clear()
        assert got.wait(60)
        print("ok")
    """)
    child = run_python(code)
    assert (child.returncode, child.stdout, child.stderr) == (0, "ok\n", "")

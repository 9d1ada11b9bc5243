"""The module under load: many threads on several services while workers
publish, hostile callbacks, services made and dropped with running workers,
and interpreter exit in the middle of all of it. Every run is bounded in
count and time; a hang fails the test through its timeout."""
import os
import textwrap
import threading
import time

import pytest

import rt_service

LOAD_PAUSE_US = 10_000  # with k workers the first frame gains k items a pass


@pytest.fixture
def load_pause(standin):
    standin.set_pause_us(LOAD_PAUSE_US)


def test_many_threads_on_several_services_get_every_answer_right(load_pause, new_collector):
    services = [rt_service.RT_Service() for _ in range(3)]
    collectors = [new_collector() for _ in services]
    wrong = []

    def caller(number):
        svc = services[number % len(services)]
        for round_ in range(40):
            answers = (svc.getMonitoringStatus(f"t{number}"), svc.getAllMonitoringStat(),
                       svc.setMonitoringStatus(f"t{number}", "Run"))
            if answers != ("Start", [], True):
                wrong.append(answers)
            if round_ % 10 == 0:
                registered = svc.createMonitoring(f"t{number}", number, round_, 0, "",
                                                  collectors[number % len(services)])
                if registered is not True:
                    wrong.append(registered)

    threads = [threading.Thread(target=caller, args=(n,)) for n in range(12)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
        assert not thread.is_alive(), "a caller hung"
    assert wrong == []
    for index, collector in enumerate(collectors):
        frame = collector.wait_for(1)[-1]
        # Only the service's own smallest identifier is ever published.
        own = sorted(f"t{n}" for n in range(12) if n % 3 == index)
        assert frame["id"] == own[0]
    del services
    print(f"figures: 12 threads, {12 * 40 * 3} status calls, 48 registrations, 48 workers, "
          f"{sum(len(c.frames) for c in collectors)} publications")


def test_services_made_and_dropped_with_running_workers_leave_no_thread(load_pause,
                                                                        settled_thread_count):
    threads = len(os.listdir("/proc/self/task"))
    published = threading.Semaphore(0)
    for round_ in range(40):
        svc = rt_service.RT_Service()
        for ident in ("c", "b", "a"):
            assert svc.createMonitoring(ident, round_, 0, 0, "", lambda f: published.release())
        if round_ % 10 == 0:
            assert published.acquire(timeout=60)
        del svc
    assert settled_thread_count(threads) == threads


HOSTILE_CALLBACKS = textwrap.dedent("""
    import sys, threading, time, rt_service
    sys.unraisablehook = lambda unraisable: None
    seen = {"slow": threading.Event(), "raising": threading.Event(),
            "reentrant": threading.Event(), "dropping": threading.Event()}

    def slow(frame):
        seen["slow"].set()
        time.sleep(0.05)

    def raising(frame):
        seen["raising"].set()
        raise RuntimeError("callback failed")

    reentries = []
    def reentrant(frame):
        if len(reentries) < 5:
            reentries.append(services["reentrant"].createMonitoring("inner", 0, 0, 0, "", None))
        seen["reentrant"].set()

    def dropping(frame):
        services.pop("dropping", None)
        seen["dropping"].set()

    services = {}
    for name, callback in [("slow", slow), ("raising", raising),
                           ("reentrant", reentrant), ("dropping", dropping)]:
        services[name] = rt_service.RT_Service()
        for _ in range(3):
            assert services[name].createMonitoring(name, 1, 2, 3, "", callback)

    def caller():
        while True:
            for svc in list(services.values()):
                svc.getMonitoringStatus("x"); svc.setMonitoringStatus("x", "y")
                svc.getAllMonitoringStat()

    for _ in range(4):
        threading.Thread(target=caller, daemon=True).start()
    for event in seen.values():
        assert event.wait(60)
    assert reentries and all(reentries)
    assert "dropping" not in services
    print("ok")
""")


def test_hostile_callbacks_then_exit_in_the_middle(run_python):
    # Slow, raising, re-entering and self-dropping callbacks, with daemon
    # threads still inside the module when the interpreter exits.
    for run in range(5):
        child = run_python(HOSTILE_CALLBACKS, env={"RTS_STANDIN_PAUSE_US": str(LOAD_PAUSE_US)})
        assert (run, child.returncode, child.stderr) == (run, 0, "")
        # A re-entering callback that runs while exit stops the workers may
        # no longer start one.
        first, *rest = child.stdout.splitlines()
        assert first == "ok"
        assert set(rest) <= {"CA7 : virtual_tty_thread creation fails"}


def test_exit_with_daemon_threads_inside_the_module_is_clean(run_python):
    code = textwrap.dedent("""
        import threading, time, rt_service
        svc = rt_service.RT_Service()
        # Registered first: a worker publishing before any callback is
        # stored would report the None callback on stderr.
        svc.createMonitoring("m", 1, 2, 3, "", lambda frame: None)
        def hammer():
            while True:
                svc.getMonitoringStatus("x"); svc.setMonitoringStatus("a", "b")
                svc.getAllMonitoringStat(); svc.createMonitoring("d", 1, 2, 3, "", None)
        for _ in range(8):
            threading.Thread(target=hammer, daemon=True).start()
        time.sleep(0.2)
    """)
    for run in range(20):
        child = run_python(code, env={"RTS_STANDIN_PAUSE_US": str(LOAD_PAUSE_US)})
        assert (run, child.returncode, child.stderr) == (run, 0, "")


def test_refused_thread_in_the_middle_of_a_run_leaves_the_rest_working(standin, collector):
    svc = rt_service.RT_Service()
    assert svc.createMonitoring("b", 1, 2, 3, "", collector)
    collector.wait_for(1)
    standin.refuse_threads(1)
    assert svc.createMonitoring("a", 1, 2, 3, "", None) is False
    seen = len(collector.frames)
    later = collector.wait_for(seen + 2)[-1]
    assert later["id"] == "b"  # "a" was never filed
    assert svc.createMonitoring("a", 1, 2, 3, "", None) is True
    del svc

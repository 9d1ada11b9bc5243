"""How long the module's workers live: one table of whole child programs
(exit, Ctrl-C, fork, finalization, services that drop each other), each row
the program and what must come of it, run by one runner; then the cases that
run in this interpreter (del, a cycle)."""
import concurrent.futures
import dataclasses
import os
import signal
import subprocess
import textwrap
import time
from typing import Callable, Optional, Union

import pytest

import rt_service
from conftest import child_python

# Children of one row run side by side, a few at a time.
PARALLEL_CHILDREN = 4


@dataclasses.dataclass
class Row:
    name: str
    code: str
    runs: int = 20
    status: int = 0
    # Exact text, or a check of the whole text.
    stdout: Union[str, Callable[[str], bool], None] = None
    stderr: Union[str, Callable[[str], bool]] = ""
    pause_us: Optional[int] = 1000  # None: the real 2000-second pause
    # Sent once the child has printed "ready".
    signal_when_ready: Optional[int] = None
    hang_guard_s: float = 60
    marks: tuple = ()


def run_child(row):
    env = dict(os.environ)
    env["RTS_STANDIN_PAUSE_US"] = "-1" if row.pause_us is None else str(row.pause_us)
    # -u: the child's own output reaches us whatever the environment says.
    child = subprocess.Popen(child_python() + ["-u", "-c", textwrap.dedent(row.code)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
    try:
        if row.signal_when_ready is not None:
            assert child.stdout.readline() == "ready\n"
            child.send_signal(row.signal_when_ready)
        out, err = child.communicate(timeout=row.hang_guard_s)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        return None, out, err + f"\n[still running after {row.hang_guard_s} s]"
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return child.returncode, out, err


def matches(expected, text):
    if expected is None:
        return True
    if callable(expected):
        return expected(text)
    return text == expected


def only_lines(*allowed):
    return lambda text: set(text.splitlines()) <= set(allowed)


WORKER_REFUSED = "CA7 : virtual_tty_thread creation fails"

ROWS = [
    Row("paused workers", runs=100, pause_us=None, code="""
        import rt_service
        svc = rt_service.RT_Service()
        for i in range(50):
            assert svc.createMonitoring("m%d" % i, i, i, i, "", print)
    """),
    Row("a callback inside a publication", code="""
        import threading, time, rt_service
        inside = threading.Event()
        def slow(frame):
            inside.set()
            time.sleep(0.5)
        svc = rt_service.RT_Service()
        for i in range(5):
            svc.createMonitoring("m", 1, 2, 3, "", slow)
        assert inside.wait(60)
    """),
    Row("a callback that drops the last reference to its service", runs=5, stdout="ok\n",
        code="""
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
    """),
    # Exit handlers run last-registered first: this one runs after the module's.
    Row("no worker starts once exit began", runs=5, stdout=WORKER_REFUSED + "\nFalse\n",
        code="""
        import atexit
        atexit.register(lambda: print(svc.createMonitoring("late", 1, 2, 3, "", None)))
        import rt_service
        svc = rt_service.RT_Service()
    """),
    Row("a forked child has no workers and can start its own", runs=5, stdout="ok\n",
        marks=(pytest.mark.forks,), code="""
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
    """),
    # A re-entering callback that runs while exit stops the workers may no
    # longer start one.
    Row("slow, raising, re-entering and self-dropping callbacks, daemon callers", runs=5,
        pause_us=10_000, stdout=lambda out: out.startswith("ok\n")
        and only_lines("ok", WORKER_REFUSED)(out), code="""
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
                reentries.append(services["reentrant"].createMonitoring("inner", 0, 0, 0, "",
                                                                        None))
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
    """),
    # The callback is registered first: a worker publishing before any
    # callback is stored would report the None callback on stderr.
    Row("daemon threads inside the module", pause_us=10_000,
        stdout=only_lines(WORKER_REFUSED), code="""
        import threading, time, rt_service
        svc = rt_service.RT_Service()
        svc.createMonitoring("m", 1, 2, 3, "", lambda frame: None)
        def hammer():
            while True:
                svc.getMonitoringStatus("x"); svc.setMonitoringStatus("a", "b")
                svc.getAllMonitoringStat(); svc.createMonitoring("d", 1, 2, 3, "", None)
        for _ in range(8):
            threading.Thread(target=hammer, daemon=True).start()
        time.sleep(0.2)
    """),
]


@pytest.mark.parametrize("row", [pytest.param(row, id=row.name, marks=row.marks)
                                 for row in ROWS])
def test_child_program(row):
    with concurrent.futures.ThreadPoolExecutor(PARALLEL_CHILDREN) as pool:
        results = list(pool.map(lambda _: run_child(row), range(row.runs)))
    failures = [(run, status, out, err) for run, (status, out, err) in enumerate(results)
                if status != row.status or not matches(row.stdout, out)
                or not matches(row.stderr, err)]
    assert not failures, (f"{len(failures)} of {row.runs} runs failed; the first: "
                          f"run {failures[0][0]}, status {failures[0][1]}\n"
                          f"stdout:\n{failures[0][2]}\nstderr:\n{failures[0][3]}")


def native_thread_count():
    return len(os.listdir("/proc/self/task"))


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

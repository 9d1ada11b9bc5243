"""How long the module's workers live: one table of whole child programs
(exit, Ctrl-C, fork, finalization, services that drop each other), each row
the program and what must come of it, run by one runner; then the cases that
run in this interpreter (del, a cycle)."""
import concurrent.futures
import dataclasses
import gc
import os
import pathlib
import signal
import subprocess
import textwrap
import threading
import time
import weakref
from typing import Callable, Optional, Union

import pytest

import rt_service
from conftest import child_python, repeats
from thread_count import thread_count

# Children of one row run side by side, a few at a time.
PARALLEL_CHILDREN = 4


# Programs of the lifetime table that also run on their own, many times over
# (many_exits.py).
PROGRAMS = pathlib.Path(__file__).parents[1] / "lifetime"


@dataclasses.dataclass
class Row:
    name: str
    code: str = ""
    # A program of PROGRAMS in place of the code, with its arguments.
    program: Optional[str] = None
    args: tuple = ()
    # The runs that show its rarest fault: all of them in the lifetime tier,
    # fewer in CI, one in the whole suite's pass (conftest.repeats).
    runs: int = 20
    status: Union[int, tuple] = 0  # one exit status, or those allowed
    # Exact text, or a check of the whole text.
    stdout: Union[str, Callable[[str], bool], None] = None
    stderr: Union[str, Callable[[str], bool], None] = ""  # None: any
    pause_us: Optional[int] = 1000  # None: the real 2000-second pause
    # Sent once the child has printed "ready".
    signal_when_ready: Optional[int] = None
    hang_guard_s: float = 60
    marks: tuple = ()


def run_child(row):
    # The child programs share the tests' thread count and the programs' aids.
    paths = [str(pathlib.Path(__file__).parent), str(PROGRAMS), os.environ.get("PYTHONPATH", "")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, paths)))
    env["RTS_STANDIN_PAUSE_US"] = "-1" if row.pause_us is None else str(row.pause_us)
    source = ([str(PROGRAMS / row.program)] if row.program
              else ["-c", textwrap.dedent(row.code)])
    # -u: the child's own output reaches us whatever the environment says.
    child = subprocess.Popen(child_python() + ["-u", *source, *row.args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
    try:
        if row.signal_when_ready is not None:
            assert child.stdout.readline() == "ready\n"
            deadline = time.monotonic() + row.hang_guard_s
            while child.poll() is None and time.monotonic() < deadline:
                child.send_signal(row.signal_when_ready)
                time.sleep(0.05)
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

# A sanitizer's runtime comes first: its operator new is the one called, and
# the stand-in's cannot fail.
SANITIZED = any(name in os.environ.get("LD_PRELOAD", "") for name in ("asan", "ubsan", "tsan"))
# Where an address-space limit cannot be set on a child: a sanitizer's
# runtime or an emulator reserves far more than such a limit allows.
ADDRESS_SPACE_RESERVED = ("RTS_TEST_EMULATED" in os.environ or "RTS_TEST_PYTHON" in os.environ
                          or SANITIZED)

# Exit while callbacks of five workers sleep.
INSIDE_A_PUBLICATION = """
    import atexit, threading, time, rt_service
    inside = threading.Event()
    def slow(frame):
        inside.set()
        time.sleep({seconds})
    svc = rt_service.RT_Service()
    for i in range(5):
        svc.createMonitoring("m", 1, 2, 3, "", slow)
    assert inside.wait(60)
"""


# Daemon threads that call every method, a refused start included, until
# the process ends. The callback is registered first: a worker publishing
# before any callback is stored would report the None callback on stderr.
DAEMON_CALLERS = """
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
"""


def with_subinterpreters(code):
    return textwrap.dedent("""
        import threading
        try:
            import _xxsubinterpreters as subs
        except ImportError:
            import _interpreters as subs
    """) + textwrap.dedent(code)


ROWS = [
    Row("paused workers", runs=100, pause_us=None, code="""
        import rt_service
        svc = rt_service.RT_Service()
        for i in range(50):
            assert svc.createMonitoring("m%d" % i, i, i, i, "", print)
    """),
    Row("a callback inside a publication", code=INSIDE_A_PUBLICATION.format(seconds=0.5)),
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
    # The workers wake every 0.1 s and none reaches a publication (its 199th
    # pass) before the exit: the daemon threads make thousands of them, and
    # as many publishing at once starve the main thread of the lock in a
    # sanitized build on two cores.
    Row("daemon threads inside the module", pause_us=100_000,
        stdout=only_lines(WORKER_REFUSED), code=DAEMON_CALLERS),
    # No exit hook: the guards never learn that exit began, and Python ends
    # the daemon threads at the lock as the interpreter finalizes.
    Row("daemon threads inside the module, without the exit hook", pause_us=100_000,
        code=DAEMON_CALLERS + """
    import atexit
    atexit._clear()
    """),
    Row("a callback blocked on a queue that is no longer drained", code="""
        import queue, time, rt_service
        frames = queue.Queue(maxsize=1)
        svc = rt_service.RT_Service()
        for i in range(3):
            svc.createMonitoring("m", 1, 2, 3, "", frames.put)
        while not frames.full():
            time.sleep(0.01)
    """),
    Row("del while the callback waits for a lock the deleting thread holds", stdout="ok\n",
        code="""
        import threading, rt_service
        from thread_count import settled_thread_count, thread_count
        threads = thread_count()
        lock, entered = threading.Lock(), threading.Event()
        def waits(frame):
            entered.set()
            with lock:
                pass
        svc = rt_service.RT_Service()
        with lock:
            for i in range(3):
                svc.createMonitoring("m", 1, 2, 3, "", waits)
            assert entered.wait(60)
            del svc
        left = settled_thread_count(threads)
        print("ok" if left == threads else f"threads left: {left} of {threads}")
    """),
    # Every worker has published; then no operator new succeeds while the
    # service is dropped and its workers end.
    # Workers that pass before the del skip their publications and report
    # MemoryError (several reports may interleave); nothing else is written.
    Row("del while no memory is left", runs=5, stdout="ok\n",
        stderr=lambda text: not text.replace("MemoryError", "").replace(":", "").strip(),
        code="""
        import ctypes, os, threading, rt_service
        standin = ctypes.CDLL(None)
        workers, all_published = set(), threading.Event()
        def note(frame):
            workers.add(threading.get_ident())
            if len(workers) == 3:
                all_published.set()
        svc = rt_service.RT_Service()
        for i in range(3):
            svc.createMonitoring("m", 1, 2, 3, "", note)
        assert all_published.wait(60)
        standin.standin_fail_new(1_000_000)
        del svc
        standin.standin_fail_new(0)
        print("ok")
    """),
    # The program limits its own address space, as prlimit --as does, and
    # exhausts it while eight workers run at zero pause; in the second row
    # the workers are scheduled late, as on a loaded board, so that the
    # exhaustion would come before their first instructions if the
    # registration did not wait for them.
    *[Row(f"workers under an exhausted address space{late}", runs=10, pause_us=0,
          stdout=lambda text: "ok" in text.splitlines(), stderr=None,
          marks=(pytest.mark.skipif(ADDRESS_SPACE_RESERVED,
                                    reason="a sanitizer or an emulator reserves the address space"),),
          code=f"""
        import ctypes, mmap, os, resource, time, rt_service
        ctypes.CDLL(None).standin_delay_thread_starts_us(ctypes.c_long({delay_us}))
        resource.setrlimit(resource.RLIMIT_AS, (300 << 20, 300 << 20))
        svc = rt_service.RT_Service()
        for i in range(8):
            try:  # the limit is near already: a worker may find no room
                svc.createMonitoring("m", 1, 2, 3, "", lambda frame: [frame] * 1000)
            except MemoryError:
                pass
        # Most of the room goes to mappings that touch no page, so that the
        # program's own work stays small beside the spinning workers.
        blob = []
        try:
            while True:
                blob.append(mmap.mmap(-1, 1 << 20))
        except OSError:
            pass
        for size in (1 << 12, 64):
            try:
                while True:
                    blob.append(bytearray(size))
            except MemoryError:
                pass
        time.sleep(0.5)  # the workers meanwhile, with no memory left
        del blob
        # One write: the workers' diagnostic lines share the descriptor.
        os.write(1, b"ok\\n")
    """) for late, delay_us in (("", 0), (", workers that start late", 500_000))],
    # The signal is sent again and again until the child ends, so that one
    # lands while exit waits for the blocked callback; an earlier one may end
    # the main module too (status -2, as a KeyboardInterrupt there does), and
    # a later one may interrupt the report of the exit hook's KeyboardInterrupt
    # itself (seen under an emulator, where reports are slow).
    Row("Ctrl-C while exit waits for a blocked callback", runs=5, signal_when_ready=signal.SIGINT,
        status=(0, -signal.SIGINT), stderr=lambda err: "Fatal" not in err and any(
            report in err.replace("\n", " ") for report in (
                "Exception ignored in atexit callback: <Boost.Python.function object",
                "Exception ignored in sys.unraisablehook")) and (
            err.rstrip().rstrip(":").endswith("KeyboardInterrupt")),
        code="""
        import threading, rt_service
        svc = rt_service.RT_Service()
        inside = threading.Event()
        def blocks(frame):
            inside.set()
            threading.Event().wait()
        svc.createMonitoring("m", 1, 2, 3, "", blocks)
        assert inside.wait(60)
        print("ready")
    """),
    Row("Ctrl-C while services are made and dropped", runs=5, signal_when_ready=signal.SIGINT,
        status=-signal.SIGINT, stderr=lambda err: "KeyboardInterrupt" in err and not any(
            fatal in err for fatal in ("Fatal", "terminate", "Abort")), code="""
        import rt_service
        print("ready")
        while True:
            svc = rt_service.RT_Service()
            for i in range(3):
                svc.createMonitoring("m", 1, 2, 3, "", lambda frame: None)
            del svc
    """),
    Row("calls from a __del__ during finalization answer", runs=5,
        stdout=WORKER_REFUSED + "\nStart True [] False\n", code="""
        import rt_service
        class Late:
            def __init__(self):
                self.svc = rt_service.RT_Service()
            def __del__(self):
                svc = self.svc
                print(svc.getMonitoringStatus("x"), svc.setMonitoringStatus("a", "b"),
                      svc.getAllMonitoringStat(), svc.createMonitoring("m", 1, 2, 3, "", None))
        late = Late()
        late.svc.createMonitoring("m", 1, 2, 3, "", lambda frame: None)
    """),
    # Finalization is made slow, so that the callbacks return in the middle
    # of it.
    Row("callbacks still running when finalization starts, without the exit hook",
        code=INSIDE_A_PUBLICATION.format(seconds=0.05) + """
    class SlowToGo:
        def __del__(self):
            time.sleep(0.3)
    slow_to_go = SlowToGo()
    atexit._clear()
    """),
    # The service goes as the interpreter clears the module, and its paused
    # workers end.
    Row("paused workers of a service dropped during finalization, without the exit hook",
        code="""
        import atexit, threading, rt_service
        published = threading.Semaphore(0)
        svc = rt_service.RT_Service()
        for i in range(3):
            svc.createMonitoring("m", 1, 2, 3, "", lambda frame: published.release())
        for i in range(3):
            assert published.acquire(timeout=60)
        atexit._clear()
    """),
    # Both callbacks drop the other service at the same moment, and both
    # workers end at once.
    Row("two services whose callbacks drop each other", stdout="ok\n", code="""
        import threading, rt_service
        from thread_count import settled_thread_count, thread_count
        threads = thread_count()
        services = {"a": rt_service.RT_Service(), "b": rt_service.RT_Service()}
        together, dropped = threading.Barrier(2, timeout=60), threading.Semaphore(0)
        acted = set()
        def dropper(name, other):
            def drop(frame):
                if name not in acted:
                    acted.add(name)
                    together.wait()
                    services.pop(other, None)
                    dropped.release()
            return drop
        for name, other in (("a", "b"), ("b", "a")):
            services[name].createMonitoring(name, 1, 2, 3, "", dropper(name, other))
        assert dropped.acquire(timeout=60) and dropped.acquire(timeout=60)
        left = settled_thread_count(threads, timeout=5)
        print("ok" if left == threads else f"threads left: {left} of {threads}")
    """),
    # The drop switches the pause to the real 2000 seconds: a worker that
    # paused once more after its callback would stay.
    Row("a worker whose callback dropped its service ends without another pause",
        stdout="ok\n", code="""
        import ctypes, threading, rt_service
        from thread_count import settled_thread_count, thread_count
        standin = ctypes.CDLL(None)
        threads = thread_count()
        dropped = threading.Event()
        def drop(frame):
            global svc
            standin.standin_set_pause_us(ctypes.c_long(-1))
            svc = None
            dropped.set()
        svc = rt_service.RT_Service()
        svc.createMonitoring("m", 1, 2, 3, "", drop)
        assert dropped.wait(60)
        left = settled_thread_count(threads)
        print("ok" if left == threads else f"threads left: {left} of {threads}")
    """),
    # Each child ends its own way, one after the other; a failure in the
    # child ends it as Python would end for it, the error reported.
    Row("fork inside a callback: the child ends as the callback leaves it",
        stdout="child returns\n[0, 7, 3, 0, 1, 1]\n", marks=(pytest.mark.forks,),
        stderr=lambda err: err.startswith("leaving\nException ignored in: <function forks")
        and err.rstrip().endswith("ValueError: child failed") and err.count("Traceback") == 1,
        code="""
        import os, sys, threading, rt_service
        endings = [lambda: print("child returns"), lambda: os._exit(7), lambda: sys.exit(3),
                   lambda: sys.exit(None), lambda: sys.exit("leaving"),
                   lambda: (_ for _ in ()).throw(ValueError("child failed"))]
        statuses, done = [], threading.Event()
        def forks(frame):
            if done.is_set():
                return
            pid = os.fork()
            if pid == 0:
                endings[len(statuses)]()
                return
            statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
            if len(statuses) == len(endings):
                done.set()
        svc = rt_service.RT_Service()
        svc.createMonitoring("m", 1, 2, 3, "", forks)
        assert done.wait(60)
        print(statuses)
    """),
    Row("five services of twenty workers at zero pause", runs=300, pause_us=0,
        program="exit_under_load.py"),
    # Python code that the module runs for a worker or a daemon thread as
    # finalization begins, and that gives the lock away: Python ends such a
    # thread at the lock, and it parks.
    Row("a worker's thread-local data that closes slowly as the exit ends the worker",
        runs=300, program="slow_close_at_exit.py"),
    Row("a worker's thread-local data that closes slowly, the service dropped first",
        runs=300, program="slow_close_at_exit.py", args=("dropped",)),
    Row("a worker's error report whose hook gives the lock away as the exit ends it",
        runs=10, marks=(pytest.mark.skipif(SANITIZED, reason="operator new cannot fail here"),),
        code="""
        import ctypes, sys, threading, time, rt_service
        import slow_to_finalize
        standin = ctypes.CDLL(None)
        published, reporting = threading.Event(), threading.Event()
        def hook(unraisable, sleep=time.sleep, reporting=reporting):
            reporting.set()
            sleep(1.5)
        sys.unraisablehook = hook
        svc = rt_service.RT_Service()
        svc.createMonitoring("m", 1, 2, 3, "", lambda frame: published.set())
        assert published.wait(60)
        standin.standin_fail_new(1)  # the worker's next pass runs out of memory
        assert reporting.wait(60)
    """),
    Row("a daemon thread drops a service whose callback's owner closes slowly",
        runs=300, program="daemon_drops_at_exit.py"),
    Row("a daemon thread drops a service whose paused worker's thread-local data closes slowly",
        runs=300, program="daemon_drops_at_exit.py", args=("in-workers",)),
    Row("import in a subinterpreter first is refused; the main one works", runs=3,
        stdout="refused\nok\n", code=with_subinterpreters("""
        interp = subs.create()
        try:
            subs.run_string(interp, "import rt_service")
        except Exception as error:
            print("refused" if "works in the main interpreter only" in str(error) else error)
        subs.destroy(interp)
        import rt_service
        svc = rt_service.RT_Service()
        got = threading.Event()
        assert svc.createMonitoring("m", 1, 2, 3, "", lambda frame: got.set())
        assert got.wait(60)
        print("ok")
    """)),
    Row("a subinterpreter's end leaves the main interpreter's workers running", runs=3,
        stdout="ok\n", code=with_subinterpreters("""
        import rt_service
        svc = rt_service.RT_Service()
        got = threading.Event()
        assert svc.createMonitoring("m", 1, 2, 3, "", lambda frame: got.set())
        assert got.wait(60)
        interp = subs.create()
        subs.run_string(interp, "import rt_service")
        subs.destroy(interp)
        got.clear()
        assert got.wait(60)
        assert svc.createMonitoring("n", 1, 2, 3, "", None)
        print("ok")
    """)),
]


def failure(row, result):
    status, out, err = result
    allowed = row.status if isinstance(row.status, tuple) else (row.status,)
    if status in allowed and matches(row.stdout, out) and matches(row.stderr, err):
        return None
    return f"status {status}\nstdout:\n{out}\nstderr:\n{err}"


@pytest.mark.repeats
@pytest.mark.parametrize("row", [pytest.param(row, id=row.name, marks=row.marks)
                                 for row in ROWS])
def test_child_program(row):
    failures = []

    def run(_):
        # After a failure no further child starts: one shows the fault.
        if not failures:
            problem = failure(row, run_child(row))
            if problem:
                failures.append(problem)

    with concurrent.futures.ThreadPoolExecutor(PARALLEL_CHILDREN) as pool:
        list(pool.map(run, range(repeats(row.runs))))
    assert not failures, f"{len(failures)} failed run(s); the first: {failures[0]}"


def test_the_thread_count_sees_every_live_thread_while_workers_end(standin,
                                                                  settled_thread_count):
    """The tests wait for threads to end by counting them. A count taken
    while a dropped service's workers end still counts a thread that lives
    on, one started after the workers included."""
    standin.set_pause_us(-1)  # the real 2000-second sleep
    threads = settled_thread_count()
    # A count misses a thread rarely, so many rounds.
    deadline = time.monotonic() + 5
    for _ in range(200):
        svc = rt_service.RT_Service()
        calls = standin.sleep_calls()
        for _ in range(30):
            svc.createMonitoring("m", 1, 2, 3, "", None)
        while standin.sleep_calls() < calls + 30 and time.monotonic() < deadline:
            time.sleep(0.001)
        stay, counted = threading.Event(), threading.Event()
        lowest = []

        def count_while_they_end():
            while True:
                lowest[:] = [min(lowest + [thread_count()])]
                if counted.is_set():
                    return

        living, counting = (threading.Thread(target=stay.wait),
                            threading.Thread(target=count_while_they_end))
        living.start()
        counting.start()
        del svc  # cancels the paused workers, which end together
        counted.set()
        counting.join()
        stay.set()
        living.join()
        assert lowest[0] >= threads + 2
        if time.monotonic() > deadline:
            break


def test_dropping_a_service_stops_its_workers_in_the_long_pause(standin, settled_thread_count):
    standin.set_pause_us(-1)  # the real 2000-second sleep
    threads = settled_thread_count()
    svc = rt_service.RT_Service()
    calls = standin.sleep_calls()
    for ident in ("a", "b", "c"):
        svc.createMonitoring(ident, 1, 2, 3, "", None)
    deadline = time.monotonic() + 60
    while standin.sleep_calls() < calls + 3 and time.monotonic() < deadline:
        time.sleep(0.001)
    del svc  # a hang here would mean the workers were not stopped
    assert settled_thread_count(threads) == threads


class App:
    """The usual shape of an application: it holds its service, and the
    service holds a bound method of it."""

    def __init__(self, published):
        self.published = published
        self.svc = rt_service.RT_Service()
        for ident in ("a", "b", "c"):
            self.svc.createMonitoring(ident, 1, 2, 3, "", self.on_frame)

    def on_frame(self, frame):
        self.published.set()


def app_with_a_bound_method_callback(published):
    return weakref.ref(App(published))


def service_in_its_own_dictionary(published):
    svc = rt_service.RT_Service()
    svc.itself = svc
    svc.createMonitoring("a", 1, 2, 3, "", lambda frame: published.set())
    return weakref.ref(svc)


@pytest.mark.parametrize("make", [app_with_a_bound_method_callback,
                                  service_in_its_own_dictionary])
def test_a_cycle_through_the_service_is_collected_and_its_workers_stop(make,
                                                                      settled_thread_count):
    threads = settled_thread_count()
    published = threading.Event()
    owner = make(published)
    assert published.wait(60)
    # A worker inside a publication holds the callback meanwhile: the cycle
    # goes at a later collection.
    deadline = time.monotonic() + 60
    while owner() is not None and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.001)
    assert owner() is None
    assert settled_thread_count(threads) == threads


def test_exhausted_memory_in_a_worker_skips_publications_and_is_reported(standin, collector,
                                                                       monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda unraisable: reported.append(
        unraisable.exc_type))
    svc = rt_service.RT_Service()
    svc.createMonitoring("m", 1, 2, 3, "", collector)
    collector.wait_for(1)
    if not standin.fail_new(3):
        pytest.skip("another operator new (a sanitizer's) comes before the stand-in's")
    deadline = time.monotonic() + 60
    while len(reported) < 3 and time.monotonic() < deadline:
        time.sleep(0.001)
    # The worker goes on publishing.
    collector.wait_for(len(collector.frames) + 2)
    assert reported == [MemoryError] * 3
    del svc

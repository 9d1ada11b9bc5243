"""Shared fixtures for the Python tests of rt_service.

What the module promises of its threads is docs/lifetime.md. A callback
here only records the frame and signals a condition; the test thread waits
on that condition with a timeout, so a missing publication fails the test
instead of hanging it.

The tests run with the stand-in library preloaded (see tests/CMakeLists.txt):
the workers' 2000-second pause lasts RTS_STANDIN_PAUSE_US microseconds, and
thread creation can be refused on demand. Tests that need a whole
interpreter of their own (exit, fork) are rows of test_lifetime.py.
"""
import ctypes
import os
import shlex
import sys
import threading

import pytest

import rt_service
import thread_count

DEFAULT_PAUSE_US = int(os.environ.get("RTS_STANDIN_PAUSE_US", "1000"))
WAIT_SECONDS = 60

# A test marked `repeats` runs its case repeats(N) times, N the runs that
# its rarest fault needs; RTS_REPEATS says how many of them: "once" (the
# whole suite's pass, CTest python: the quick loop), "full" (all N: ctest
# --preset lifetime, tests/stress.sh), or, where it is not set, CI's share:
# up to CI_REPEATS, so that a fault that shows in one run of five still
# fails a CI run 99 times in 100 (with the whole pass's run, 21 runs).
CI_REPEATS = 20


def repeats(runs):
    mode = os.environ.get("RTS_REPEATS", "ci")
    counts = {"once": 1, "ci": min(runs, CI_REPEATS), "full": runs}
    if mode not in counts:
        raise RuntimeError(f"RTS_REPEATS={mode}: give once, ci or full")
    return counts[mode]


class StandIn:
    """The controls of the preloaded stand-in library."""

    def __init__(self):
        lib = ctypes.CDLL(None)
        if not hasattr(lib, "standin_set_pause_us"):
            raise RuntimeError(
                "the stand-in library is not preloaded: run these tests through "
                "ctest, or with LD_PRELOAD=<build>/tests/libstandin_os.so")
        self._lib = lib
        lib.standin_set_pause_us.argtypes = [ctypes.c_long]
        lib.standin_refuse_threads.argtypes = [ctypes.c_int]
        lib.standin_sleep_calls.restype = ctypes.c_long
        lib.standin_delay_threads_us.argtypes = [ctypes.c_long]
        lib.standin_fail_new.argtypes = [ctypes.c_int]
        lib.standin_fail_new_here.argtypes = [ctypes.c_long]
        lib.standin_new_calls_here.restype = ctypes.c_long
        lib.standin_cut_sleeps_short.argtypes = [ctypes.c_long]
        lib.standin_cut_short_sleeps.restype = ctypes.c_long
        lib.standin_cut_short_seconds.argtypes = [ctypes.c_long]
        lib.standin_cut_short_seconds.restype = ctypes.c_uint

    def set_pause_us(self, us):
        self._lib.standin_set_pause_us(us)

    def refuse_threads(self, count):
        self._lib.standin_refuse_threads(count)

    def sleep_calls(self):
        return self._lib.standin_sleep_calls()

    def cut_sleeps_short(self, count):
        """The next `count` sleep() calls end at once, as a signal one second
        into each would end it: see cut_short_seconds()."""
        self._lib.standin_cut_sleeps_short(count)

    def cut_short_sleeps(self):
        """How many sleep() calls were cut short since cut_sleeps_short()."""
        return self._lib.standin_cut_short_sleeps()

    def cut_short_seconds(self, k):
        """The seconds that the kth of them (from 0, of the first 64) asked
        for; 0 until it ended."""
        return self._lib.standin_cut_short_seconds(k)

    def delay_threads_us(self, us):
        self._lib.standin_delay_threads_us(us)

    def controls_operator_new(self):
        """False where another operator new (a sanitizer's) comes first, so
        that the stand-in's allocation failures and counts cannot work."""
        # operator new(size_t), as the C++ ABI names it for this size_t.
        name = "_Znwm" if ctypes.sizeof(ctypes.c_size_t) == 8 else "_Znwj"

        def address(lib):
            return ctypes.cast(getattr(lib, name), ctypes.c_void_p).value
        return address(ctypes.CDLL(os.environ["RTS_STANDIN_LIB"])) == address(self._lib)

    def fail_new(self, count):
        """The next `count` operator new calls throw std::bad_alloc; False
        where controls_operator_new() is False."""
        if not self.controls_operator_new():
            return False
        self._lib.standin_fail_new(count)
        return True

    def fail_new_here(self, nth):
        """The `nth` operator new call of this thread from now on throws
        std::bad_alloc (0: none), where controls_operator_new()."""
        self._lib.standin_fail_new_here(nth)

    def new_calls_here(self):
        """How many operator new calls this thread made so far."""
        return self._lib.standin_new_calls_here()


@pytest.fixture
def standin():
    controls = StandIn()
    yield controls
    controls.refuse_threads(0)
    controls.cut_sleeps_short(0)
    controls.delay_threads_us(0)
    controls.fail_new_here(0)
    controls.set_pause_us(DEFAULT_PAUSE_US)


class Collector:
    """A callback that records every frame dictionary it is given."""

    def __init__(self):
        self.frames = []
        self._changed = threading.Condition()

    def __call__(self, frame):
        with self._changed:
            self.frames.append(frame)
            self._changed.notify_all()

    def wait_for(self, count, timeout=WAIT_SECONDS):
        with self._changed:
            if not self._changed.wait_for(lambda: len(self.frames) >= count, timeout):
                pytest.fail(f"{len(self.frames)} of {count} publications within {timeout} s")
            return list(self.frames)


@pytest.fixture
def collector():
    return Collector()


@pytest.fixture
def new_collector():
    """For tests that need more than one collector."""
    return Collector


@pytest.fixture
def service():
    svc = rt_service.RT_Service()
    yield svc
    del svc


@pytest.fixture
def settled_thread_count():
    """Waits a little for the process's thread count to settle; answers it."""
    return thread_count.settled_thread_count


def child_python():
    """The command that starts a child interpreter (an emulator may wrap it)."""
    return shlex.split(os.environ.get("RTS_TEST_PYTHON", sys.executable))

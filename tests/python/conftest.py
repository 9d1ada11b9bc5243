"""Shared fixtures for the Python tests of rt_service.

Threading contract of these tests: the module's workers are native threads
that call the registered callback with the interpreter lock held. A callback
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
import time

import pytest

import rt_service

DEFAULT_PAUSE_US = int(os.environ.get("RTS_STANDIN_PAUSE_US", "1000"))
WAIT_SECONDS = 60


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

    def set_pause_us(self, us):
        self._lib.standin_set_pause_us(us)

    def refuse_threads(self, count):
        self._lib.standin_refuse_threads(count)

    def sleep_calls(self):
        return self._lib.standin_sleep_calls()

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


def native_threads():
    """The process's native threads, by kernel thread id. Compared as sets,
    a thread of an earlier test that ends meanwhile changes nothing, where it
    would change a count."""
    return frozenset(os.listdir("/proc/self/task"))


def threads_started_since(before, count=0, timeout=10):
    """The native threads not in `before` (an answer of native_threads()),
    once there are `count` of them or the timeout is over: a thread that was
    joined or detached a moment ago may still be listed."""
    deadline = time.monotonic() + timeout
    while True:
        started = native_threads() - before
        if len(started) == count or time.monotonic() >= deadline:
            return started
        time.sleep(0.01)


def _thread_count():
    return len(native_threads())


def _settled_thread_count(expected=None, timeout=10):
    """Waits a little for the thread count to reach `expected` (a joined or
    detached thread can linger a moment, in /proc or on its way out), or
    without `expected` for it to hold still a while; answers it."""
    deadline = time.monotonic() + timeout
    last, still_since = _thread_count(), time.monotonic()
    while time.monotonic() < deadline:
        count = _thread_count()
        if expected is not None and count == expected:
            break
        if count != last:
            last, still_since = count, time.monotonic()
        elif expected is None and time.monotonic() - still_since >= 0.2:
            break
        time.sleep(0.01)
    return _thread_count()


@pytest.fixture
def settled_thread_count():
    """Waits a little for the process's thread count to settle; answers it."""
    return _settled_thread_count


def child_python():
    """The command that starts a child interpreter (an emulator may wrap it)."""
    return shlex.split(os.environ.get("RTS_TEST_PYTHON", sys.executable))

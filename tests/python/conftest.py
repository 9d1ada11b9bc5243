"""Shared fixtures for the Python tests of rt_service.

What the module promises of its threads is docs/lifetime.md. A callback
here only records the frame and signals a condition; the test thread waits
on that condition with a timeout, so a missing publication fails the test
instead of hanging it.

The tests run with the stand-in library preloaded (see tests/CMakeLists.txt),
through the test kit's controls (tests/support/rt_service_testkit.py):
the workers' 2000-second pause lasts RTS_STANDIN_PAUSE_US microseconds, and
thread creation can be refused on demand. Tests that need a whole
interpreter of their own (exit, fork) are rows of test_lifetime.py.
"""
import os
import shlex
import sys
import threading

import pytest

import rt_service
import thread_count
# The controls of the stand-in library, from the test kit users get.
from rt_service_testkit import StandIn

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


@pytest.fixture
def standin():
    controls = StandIn()
    yield controls
    controls.reset(DEFAULT_PAUSE_US)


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

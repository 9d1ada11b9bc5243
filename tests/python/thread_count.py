"""The process's threads, for the tests that wait for threads to end or look
for threads left behind: the test modules, conftest.py's fixtures and the
child programs of test_lifetime.py.

It is the kernel's own count (Threads: in /proc/self/status). A listing of
/proc/self/task is no count: it stops early when it stands on a thread that
has just exited, and so misses live threads while other threads of the
process end, as a dropped service's workers do."""
import os
import time


def thread_count():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise RuntimeError("no Threads: line in /proc/self/status")


def settled_thread_count(expected=None, timeout=10):
    """Waits a little for the thread count to reach `expected` (a joined or
    detached thread can take a moment on its way out), or without `expected`
    for it to hold still a while; answers it."""
    deadline = time.monotonic() + timeout
    last, still_since = thread_count(), time.monotonic()
    while time.monotonic() < deadline:
        count = thread_count()
        if expected is not None and count == expected:
            break
        if count != last:
            last, still_since = count, time.monotonic()
        elif expected is None and time.monotonic() - still_since >= 0.2:
            break
        time.sleep(0.01)
    return thread_count()


def native_threads(timeout=10):
    """The process's native threads, by kernel thread id. Compared as sets, a
    thread of an earlier test that ends meanwhile changes nothing, where it
    would change a count. The listing is taken again until it holds as many
    threads as the kernel counts, before and after it (see above)."""
    deadline = time.monotonic() + timeout
    while True:
        count = thread_count()
        listed = frozenset(os.listdir("/proc/self/task"))
        if len(listed) == count == thread_count() or time.monotonic() >= deadline:
            return listed
        time.sleep(0.001)


def threads_started_since(before, count=0, timeout=10):
    """The native threads not in `before` (an answer of native_threads()),
    once there are `count` of them or the timeout is over: a thread that was
    joined or detached a moment ago may still be on its way out."""
    deadline = time.monotonic() + timeout
    while True:
        started = native_threads() - before
        if len(started) == count or time.monotonic() >= deadline:
            return started
        time.sleep(0.01)

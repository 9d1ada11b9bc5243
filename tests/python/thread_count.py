"""The process's thread count, for the tests that wait for threads to end:
conftest.py's fixtures and the child programs of test_lifetime.py.

It is the kernel's own count (Threads: in /proc/self/status). A listing of
/proc/self/task is no count: it stops early when it stands on a thread that
has just exited, and so misses live threads while other threads of the
process end, as a dropped service's workers do."""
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

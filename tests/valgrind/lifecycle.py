"""A whole life of the module for memcheck: services made, publishing and
dropped; frames replaced; callbacks that raise; a service dropped while its
callback waits; a cycle collected; exit with workers running."""
import gc
import sys
import threading

import rt_service

published = threading.Semaphore(0)


def record(frame):
    published.release()


def fail(frame):
    raise ValueError("callback failed")


sys.unraisablehook = lambda unraisable: None

for round_ in range(3):
    svc = rt_service.RT_Service()
    for ident in ("b", "a", "a", "c"):
        assert svc.createMonitoring(ident, round_, 2, 3, "", record)
    assert published.acquire(timeout=120)
    assert svc.getMonitoringStatus("a") == "Start" and svc.getAllMonitoringStat() == []
    del svc

# Dropped while its callback waits for a lock that the dropping thread holds:
# the worker is detached and ends once the callback returns.
held, entered = threading.Lock(), threading.Event()


def waits(frame):
    entered.set()
    with held:
        pass


with held:
    svc = rt_service.RT_Service()
    svc.createMonitoring("w", 1, 2, 3, "", waits)
    assert entered.wait(120)
    del svc


class App:
    def __init__(self):
        self.svc = rt_service.RT_Service()
        self.svc.createMonitoring("app", 1, 2, 3, "", self.on_frame)

    def on_frame(self, frame):
        published.release()


App()
assert published.acquire(timeout=120)
gc.collect()

failing = rt_service.RT_Service()
failing.createMonitoring("x", 1, 2, 3, "", fail)
kept = rt_service.RT_Service()
kept.createMonitoring("y", 1, 2, 3, "", record)
assert published.acquire(timeout=120)
print("lifecycle done")

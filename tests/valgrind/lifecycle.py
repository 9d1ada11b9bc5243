"""A whole life of the module for memcheck: services made, publishing and
dropped; frames replaced; callbacks that raise; exit with workers running."""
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

failing = rt_service.RT_Service()
failing.createMonitoring("x", 1, 2, 3, "", fail)
kept = rt_service.RT_Service()
kept.createMonitoring("y", 1, 2, 3, "", record)
assert published.acquire(timeout=120)
print("lifecycle done")

# Exits while 100 workers on 5 services publish at zero pause: a row of the
# lifetime table, and the program that many_exits.py runs many times over.
import threading

import rt_service

published = threading.Semaphore(0)
services = [rt_service.RT_Service() for _ in range(5)]
for svc in services:
    for i in range(20):
        assert svc.createMonitoring("m", 1, 2, 3, "", lambda frame: published.release())
for _ in range(5):
    assert published.acquire(timeout=60)

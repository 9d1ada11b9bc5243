# Exits while a daemon supervisor thread replaces its application: a new
# application and service, the old ones dropped. The application holds a
# connection that takes a moment to close and gives the interpreter lock
# away meanwhile; the close runs on the daemon thread as the service lets
# its callback go, and the program exits as it begins, into a finalization
# that itself takes a moment (slow_to_finalize). With the
# argument "in-workers" the connection is the worker's threading.local()
# data instead, closed on the daemon thread as the dropped service's paused
# worker ends (one worker: the exit itself would close the others' on the
# main thread).
#
# A row of the lifetime table, and a program that many_exits.py runs many
# times over.
import sys
import threading
import time

import rt_service
import slow_to_finalize  # noqa: F401

IN_WORKERS = sys.argv[1:] == ["in-workers"]
WORKERS = 1
closing = threading.Event()


class Connection:
    def __del__(self, closing=closing, sleep=time.sleep):
        closing.set()
        sleep(0.05)


class App:
    def __init__(self):
        self.connection = None if IN_WORKERS else Connection()
        self.local = threading.local()
        self.publishers = set()
        self.running = threading.Event()

    def on_frame(self, frame):
        if IN_WORKERS and not hasattr(self.local, "connection"):
            self.local.connection = Connection()
        self.publishers.add(threading.get_ident())
        if len(self.publishers) == WORKERS:
            self.running.set()


def supervise():
    while True:
        app = App()
        svc = rt_service.RT_Service()
        for _ in range(WORKERS):
            svc.createMonitoring("m", 1, 2, 3, "", app.on_frame)
        app.running.wait(60)
        del app
        del svc


threading.Thread(target=supervise, daemon=True).start()
assert closing.wait(60)

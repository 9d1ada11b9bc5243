# Exits while a callback runs whose worker keeps a connection in
# threading.local() data, and that connection takes a moment to close and
# gives the interpreter lock away meanwhile (a socket, a database, a log
# flush). The exit ends the worker once its callback returns; the close
# then runs on the worker and outlasts the exit's grace, into finalization,
# which itself takes a moment (slow_to_finalize). With the argument
# "dropped" the service is dropped before the end.
#
# A row of the lifetime table, and a program that many_exits.py runs many
# times over.
import sys
import threading
import time

import rt_service
import slow_to_finalize  # noqa: F401

connection = threading.local()


class Connection:
    def __del__(self, sleep=time.sleep):
        sleep(0.9)


inside = threading.Event()


def on_frame(frame):
    if not hasattr(connection, "open"):
        connection.open = Connection()
    inside.set()
    # Returns once the exit began.
    while threading.main_thread().is_alive():
        time.sleep(0.01)
    time.sleep(0.2)


svc = rt_service.RT_Service()
for _ in range(3):
    assert svc.createMonitoring("m", 1, 2, 3, "", on_frame)
assert inside.wait(60)
if sys.argv[1:] == ["dropped"]:
    del svc

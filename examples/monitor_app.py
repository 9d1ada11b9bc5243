#!/usr/bin/env python3
"""A monitoring application built on rt_service.

It registers a few monitorings with one RT_Service and prints every frame
that the service publishes to its callback, until it has seen enough of them
or a time limit runs out.

How the service behaves, in short: each createMonitoring call files a
monitoring (a "frame") under its identifier and starts one more worker
thread. Only the frame with the smallest identifier gathers items: on each
pass every worker appends "New Item" to it, then pauses for 2000 seconds.
A worker hands that frame to the callback as a dict on its 199th pass, then
on every 200th pass.

On the board a first publication therefore takes 198 x 2000 s (more than
four days). On a PC the demonstration shortens the pause with a stand-in
library preloaded from outside the module (LD_PRELOAD, with
RTS_STANDIN_PAUSE_US microseconds per pause); RTS_STANDIN_BOARD is set when
the program runs on the stand-in board. Run it so with `bash examples/demo.sh`
or, from a build in ./build:

    LD_PRELOAD=build/tests/libstandin_os.so RTS_STANDIN_PAUSE_US=5000 \\
        PYTHONPATH=build/python /usr/bin/python3 examples/monitor_app.py
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time
from typing import TYPE_CHECKING, NamedTuple

import rt_service

if TYPE_CHECKING:
    from rt_service import MonitoringFrame


class Monitoring(NamedTuple):
    id: str
    samplerate: int
    sampleperiod: int
    downtime: int


# The byte-wise smallest identifier, "cpu-load", is the one that is published.
MONITORINGS = [
    Monitoring("temperature", samplerate=1, sampleperiod=60, downtime=5),
    Monitoring("cpu-load", samplerate=10, sampleperiod=100, downtime=0),
    Monitoring("voltage", samplerate=4, sampleperiod=250, downtime=10),
]


class FramePrinter:
    """The callback: prints each frame and counts the publications.

    It runs on the service's worker threads, so it only prints and signals
    the main thread.
    """

    def __init__(self, wanted: int) -> None:
        self.wanted = wanted
        self.received = 0
        self.started = time.monotonic()
        self.enough = threading.Event()
        self._lock = threading.Lock()

    def __call__(self, frame: MonitoringFrame) -> None:
        with self._lock:  # one line at a time; nothing after the last one wanted
            if self.received >= self.wanted:
                return
            self.received += 1
            elapsed = time.monotonic() - self.started
            print(
                f"  publication {self.received} after {elapsed:4.1f} s: "
                f'id "{frame["id"]}", {len(frame["items"])} items '
                f"(sample rate {frame['samplerate']}, sample period {frame['sampleperiod']}, "
                f"down time {frame['downtime']})",
                flush=True,
            )
            if self.received >= self.wanted:
                self.enough.set()


def describe_setting() -> None:
    """Says plainly which parts of the board are stand-ins on this machine."""
    if os.environ.get("RTS_STANDIN_BOARD"):
        print("Stand-in: this runs on the stand-in board on a PC, not on the real board.")
    pause = os.environ.get("RTS_STANDIN_PAUSE_US", "")
    if pause.lstrip("-").isdigit() and int(pause) >= 0:
        if "standin_os" in os.environ.get("LD_PRELOAD", ""):
            print(
                f"Stand-in: the workers' 2000-second pause lasts {int(pause) / 1000:g} ms here "
                "(stand-in library preloaded), so frames come about once a second."
            )
        else:
            print(
                "Note: RTS_STANDIN_PAUSE_US is set but the stand-in library is not in "
                "LD_PRELOAD, so the workers pause the full 2000 seconds."
            )
    else:
        print("The workers pause the full 2000 seconds: a first frame takes 198 pauses.")


def main() -> int:
    parser = argparse.ArgumentParser(
        description="Registers monitorings with rt_service and prints each published frame.")
    parser.add_argument("--publications", type=int, default=6, metavar="N",
                        help="stop after N publications (default 6)")
    parser.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS",
                        help="stop after this long even if fewer arrived (default 30)")
    args = parser.parse_args()

    print("rt_service monitoring example")
    describe_setting()
    print()

    service = rt_service.RT_Service()
    printer = FramePrinter(args.publications)

    print(f"Registering {len(MONITORINGS)} monitorings (each one starts a worker thread):")
    for m in MONITORINGS:
        ok = service.createMonitoring(m.id, m.samplerate, m.sampleperiod, m.downtime,
                                      "Start", printer)
        result = "registered" if ok else "FAILED: no worker thread could be started"
        print(f"  {m.id:<12} sample rate {m.samplerate:>2}, sample period {m.sampleperiod:>3}, "
              f"down time {m.downtime:>2}: {result}")
        if not ok:
            return 1
    first = min(MONITORINGS, key=lambda m: m.id.encode()).id
    print()
    print(f'Only "{first}", the smallest identifier, gathers items: each of the '
          f"{len(MONITORINGS)} workers adds one per pass and publishes it on the 199th pass, "
          "then every 200th.")
    print(f"Waiting for {args.publications} publications (at most {args.timeout:g} s):",
          flush=True)

    printer.enough.wait(args.timeout)
    received = printer.received
    if received >= args.publications:
        print(f"Received {received} publications; done.")
    elif received > 0:
        print(f"Time limit reached after {received} of {args.publications} publications; done.")
    else:
        print(f"No publication within {args.timeout:g} s. On the board the first one comes "
              "after 200 pauses of 2000 s; on a PC run this with the stand-in pause "
              "(see the top of this file or examples/demo.sh).", file=sys.stderr)
        return 1
    # Dropping the service stops and joins its workers.
    del service
    return 0


if __name__ == "__main__":
    sys.exit(main())

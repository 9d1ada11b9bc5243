#!/usr/bin/env python3
"""A board application built on rt_service: it registers a monitoring and
hands each frame the service publishes to the coprocessor firmware over an
RPMsg channel, then prints the firmware's answer.

    python3 board_app.py [--channel /dev/ttyRPMSG0] [--publications N]
                         [--open-timeout S] [--answer-timeout S] [--frame-timeout S]

Each frame becomes one line, "frame N: ID, K items", written to the
channel; the firmware's answer (the example firmware echoes the line) is
read back and printed. With --publications 0 (the default) it runs until
SIGTERM or Ctrl-C, as a service does (board-app.service beside it);
otherwise it ends after N frames. The firmware must run before it starts
(rtsctl start).

On the board a monitoring's first frame comes after 198 pauses of 2000 s.
Its tests (test_board_app.py) run it on the stand-in board with the fast
pause of the package rt-service-testkit (docs/testing-your-app.md).

Exit status: 0; 1 when the channel cannot be opened, the firmware does not
answer, or no frame comes within --frame-timeout.
"""

from __future__ import annotations

import argparse
import os
import queue
import select
import signal
import sys
import termios
import time
import tty
from typing import TYPE_CHECKING

import rt_service

if TYPE_CHECKING:
    from rt_service import MonitoringFrame


class Stopped(Exception):
    """SIGTERM or SIGINT: the service is being stopped."""


def on_signal(signum: int, _frame: object) -> None:
    raise Stopped(signal.Signals(signum).name)


def open_channel(path: str, timeout: float) -> int:
    """The channel, raw: the bytes go to the firmware as written. A node
    appears as the firmware announces its channel, and udev gives it its
    group a moment later: both are waited for, up to `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
            break
        except (FileNotFoundError, PermissionError) as err:
            if time.monotonic() < deadline:
                time.sleep(0.05)
                continue
            if isinstance(err, FileNotFoundError):
                raise SystemExit(f"board_app: {path} does not exist: the firmware does not "
                                 "run (start it first: rtsctl start)") from None
            raise SystemExit(f"board_app: {path}: permission denied: this user needs the "
                             "channels' group (dialout, with the udev rule of docs/board.md)"
                             ) from None
    tty.setraw(fd, termios.TCSANOW)
    return fd


def ask_firmware(fd: int, line: bytes, timeout: float) -> bytes:
    """Writes one line to the firmware and answers the line it sends back."""
    os.write(fd, line)
    answer = b""
    deadline = time.monotonic() + timeout
    while not answer.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise SystemExit(f"board_app: the firmware did not answer within {timeout:g} s "
                             f"(it sent {answer!r})")
        chunk = os.read(fd, 4096)
        if not chunk:
            raise SystemExit("board_app: the channel was hung up: the firmware stopped")
        answer += chunk
    return answer


def main() -> int:
    parser = argparse.ArgumentParser(
        description="Hands each monitoring frame to the coprocessor firmware over an RPMsg channel.")
    parser.add_argument("--channel", default="/dev/ttyRPMSG0", help="default /dev/ttyRPMSG0")
    parser.add_argument("--publications", type=int, default=0, metavar="N",
                        help="end after N frames (default 0: run until stopped)")
    parser.add_argument("--open-timeout", type=float, default=5.0, metavar="SECONDS",
                        help="how long to wait for the channel to be there (default 5)")
    parser.add_argument("--answer-timeout", type=float, default=5.0, metavar="SECONDS",
                        help="how long the firmware may take to answer (default 5)")
    parser.add_argument("--frame-timeout", type=float, default=0.0, metavar="SECONDS",
                        help="fail when no frame comes for this long (default 0: wait)")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    fd = open_channel(args.channel, args.open_timeout)
    frames: queue.Queue[MonitoringFrame] = queue.Queue()
    service = rt_service.RT_Service()
    # The callback runs on a worker thread of the service: it only hands
    # the frame over.
    if not service.createMonitoring("cpu-load", 10, 100, 0, "Start", frames.put):
        print("board_app: no worker thread could be started", file=sys.stderr)
        return 1
    print(f"board_app: monitoring cpu-load; frames go to the firmware on {args.channel}",
          flush=True)
    sent = 0
    try:
        while args.publications == 0 or sent < args.publications:
            try:
                frame = frames.get(timeout=args.frame_timeout or None)
            except queue.Empty:
                print(f"board_app: no frame within {args.frame_timeout:g} s (on a PC, run "
                      "it under rts-fast-pause)", file=sys.stderr)
                return 1
            sent += 1
            line = f'frame {sent}: {frame["id"]}, {len(frame["items"])} items'
            answer = ask_firmware(fd, line.encode() + b"\n", args.answer_timeout)
            print(f"{line}; the firmware answered {answer.decode(errors='replace').strip()!r}",
                  flush=True)
    except Stopped as stop:
        print(f"board_app: stopped by {stop} after {sent} frames", flush=True)
    finally:
        os.close(fd)
    return 0


if __name__ == "__main__":
    sys.exit(main())

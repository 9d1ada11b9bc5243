#!/usr/bin/env python3
"""An asyncio application built on rt_service.

The service calls its callback on one of its own native worker threads, not
in the event loop, and it calls it as a plain function: an `async def`
callback would only make a coroutine object that nothing awaits, so its
body would never run. The callback here is a plain function that hands each
frame to the loop with `loop.call_soon_threadsafe`, and a coroutine of the
loop awaits the frames from an `asyncio.Queue`; the loop goes on with its
other work meanwhile.

Run it as examples/monitor_app.py says, with the stand-in pause on a PC:

    LD_PRELOAD=build/tests/libstandin_os.so RTS_STANDIN_PAUSE_US=5000 \\
        PYTHONPATH=build/python /usr/bin/python3 examples/asyncio_app.py
"""

from __future__ import annotations

import asyncio
import sys
from typing import TYPE_CHECKING

import rt_service

if TYPE_CHECKING:
    from rt_service import MonitoringFrame


async def ticker(ticks: list[int]) -> None:
    """The loop's other work: it keeps running while frames are awaited."""
    while True:
        await asyncio.sleep(0.01)
        ticks[0] += 1


async def main(publications: int, timeout: float) -> int:
    loop = asyncio.get_running_loop()
    frames: asyncio.Queue[MonitoringFrame] = asyncio.Queue()

    def on_frame(frame: MonitoringFrame) -> None:
        # On a worker thread: only hand the frame over to the loop.
        try:
            loop.call_soon_threadsafe(frames.put_nowait, frame)
        except RuntimeError:  # the loop has closed: the program is ending
            pass

    service = rt_service.RT_Service()
    if not service.createMonitoring("cpu-load", 10, 100, 0, "Start", on_frame):
        print("no worker thread could be started", file=sys.stderr)
        return 1
    ticks = [0]
    other_work = asyncio.create_task(ticker(ticks))
    try:
        for received in range(1, publications + 1):
            try:
                frame = await asyncio.wait_for(frames.get(), timeout)
            except asyncio.TimeoutError:
                print(f"No publication within {timeout:g} s (on a PC, run this with the "
                      "stand-in pause: see the top of this file).", file=sys.stderr)
                return 1
            print(f'publication {received} in the event loop: id "{frame["id"]}", '
                  f"{len(frame['items'])} items; the loop ticked {ticks[0]} times so far",
                  flush=True)
    finally:
        other_work.cancel()
        # Dropping the service stops its workers while the loop still runs.
        del service
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(publications=3, timeout=30.0)))

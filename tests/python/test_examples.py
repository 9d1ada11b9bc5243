"""The example applications as users run them: whole programs in a child
interpreter, with the stand-in pause."""
import pathlib
import re
import subprocess

from conftest import child_python

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_asyncio_example_awaits_each_frame_in_the_running_loop():
    # -X dev: an unawaited coroutine, a callback on a closed loop or a
    # leaked resource shows on standard error.
    done = subprocess.run(
        child_python() + ["-X", "dev", str(EXAMPLES / "asyncio_app.py")],
        capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    found = [re.fullmatch(r'publication (\d) in the event loop: id "cpu-load", (\d+) items; '
                          r"the loop ticked (\d+) times so far", line) for line in lines]
    assert all(found) and [int(m.group(1)) for m in found] == [1, 2, 3], done.stdout
    items = [int(m.group(2)) for m in found]
    ticks = [int(m.group(3)) for m in found]
    # Each frame is a later one than the last, and the loop ran between them.
    assert items == sorted(items) and ticks[0] < ticks[-1], done.stdout

"""The board application's tests, on the stand-in board of the test kit:
the firmware, its channels and the fast pause stood in, the module the
one installed."""
import pathlib
import re
import sys

import pytest

APP = pathlib.Path(__file__).resolve().with_name("board_app.py")


def run_app(board, *args, **options):
    return board.run([sys.executable, APP, *args], cwd=APP.parent, **options)


@pytest.mark.parametrize("user", ["root", "ordinary"])
def test_each_frame_goes_to_the_firmware_and_its_answer_is_printed(rts_board, user):
    done = run_app(rts_board, "--publications", "3", "--frame-timeout", "60",
                   user=user, firmware_running=True)
    assert done.returncode == 0, done.stdout + done.stderr
    sent = re.findall(r"^frame (\d): cpu-load, (\d+) items; "
                      r"the firmware answered 'frame \1: cpu-load, \2 items'$", done.stdout, re.M)
    assert [number for number, _ in sent] == ["1", "2", "3"], done.stdout


def test_without_the_firmware_it_says_to_start_it(rts_board):
    done = run_app(rts_board, "--publications", "1", "--open-timeout", "0.2")
    assert (done.returncode, done.stdout) == (1, "")
    # Its line ends standard error: sudo, where the board runs through it, may
    # warn before it ("unable to resolve host").
    assert done.stderr.splitlines()[-1:] == [
        "board_app: /dev/ttyRPMSG0 does not exist: the firmware does not run "
        "(start it first: rtsctl start)"]


def test_without_the_fast_pause_no_frame_comes(rts_board):
    # The real 2000-second pause: the first frame is days away.
    done = run_app(rts_board, "--publications", "1", "--frame-timeout", "1",
                   firmware_running=True, pause_us=-1)
    assert done.returncode == 1
    assert done.stderr.endswith("board_app: no frame within 1 s (on a PC, run it under "
                                "rts-fast-pause)\n")

"""Test kit for applications built on rt_service: a pytest plugin.

Load it from a conftest.py with ``pytest_plugins = ["rt_service_testkit"]``
(or ``pytest -p rt_service_testkit``). It gives two fixtures:

``rts_board``
    a :class:`Board`: runs a command of the application on the stand-in
    board (``rts-standin-board``), where the coprocessor's sysfs files and
    its RPMsg channels (with an echoing firmware) are stood in, with the
    fast pause, as root or as an ordinary user of the board. A test whose
    board cannot be made on this machine is skipped with the reason.
``rts_standin``
    a :class:`StandIn`: the controls of the fast-pause library in this very
    interpreter (the pause, refused thread creation), for tests that import
    rt_service themselves; pytest must then run under ``rts-fast-pause``.

The commands come with the package rt-service-testkit (docs: its
testing-your-app.md); ``rts-standin-board --help`` says what the board
holds.
"""
import ctypes
import os
import re
import shutil
import subprocess

import pytest

DEFAULT_PAUSE_US = 1000
COMMANDS = {"board": "rts-standin-board", "user": "rts-board-user", "pause": "rts-fast-pause"}
STATE_FILE = "/sys/class/remoteproc/remoteproc0/state"
# Variables the board's command keeps from the test (sudo drops them): where
# a build's module and fast-pause library are, when they are not installed.
KEPT_VARIABLES = ("PYTHONPATH", "RTS_STANDIN_LIB")


def command(role):
    """The absolute path of one of the kit's commands, found on PATH."""
    found = shutil.which(COMMANDS[role])
    if found is None:
        raise RuntimeError(f"{COMMANDS[role]} is not on PATH: install the package "
                           "rt-service-testkit (docs/testing-your-app.md)")
    return found


class StandIn:
    """The controls of the fast-pause library preloaded into this process."""

    def __init__(self):
        lib = ctypes.CDLL(None)
        if not hasattr(lib, "standin_set_pause_us"):
            raise RuntimeError(
                "the fast-pause library is not preloaded: run the tests under "
                "rts-fast-pause (rts-fast-pause python3 -m pytest ...)")
        self._lib = lib
        lib.standin_set_pause_us.argtypes = [ctypes.c_long]
        lib.standin_refuse_threads.argtypes = [ctypes.c_int]
        lib.standin_sleep_calls.restype = ctypes.c_long
        lib.standin_delay_threads_us.argtypes = [ctypes.c_long]
        lib.standin_fail_new.argtypes = [ctypes.c_int]
        lib.standin_fail_new_here.argtypes = [ctypes.c_long]
        lib.standin_new_calls_here.restype = ctypes.c_long
        lib.standin_cut_sleeps_short.argtypes = [ctypes.c_long]
        lib.standin_cut_short_sleeps.restype = ctypes.c_long
        lib.standin_cut_short_seconds.argtypes = [ctypes.c_long]
        lib.standin_cut_short_seconds.restype = ctypes.c_uint

    def set_pause_us(self, us):
        """Every pause from now on lasts `us` microseconds (negative: the real one)."""
        self._lib.standin_set_pause_us(us)

    def refuse_threads(self, count):
        """The next `count` thread creations fail, as at the system's limit:
        createMonitoring then answers False."""
        self._lib.standin_refuse_threads(count)

    def sleep_calls(self):
        """How many pauses the process made so far."""
        return self._lib.standin_sleep_calls()

    def cut_sleeps_short(self, count):
        """The next `count` pauses end at once, as a signal one second into
        each would end it: see cut_short_seconds()."""
        self._lib.standin_cut_sleeps_short(count)

    def cut_short_sleeps(self):
        """How many pauses were cut short since cut_sleeps_short()."""
        return self._lib.standin_cut_short_sleeps()

    def cut_short_seconds(self, k):
        """The seconds that the kth of them (from 0, of the first 64) asked
        for; 0 until it ended."""
        return self._lib.standin_cut_short_seconds(k)

    def delay_threads_us(self, us):
        """Every thread creation takes `us` microseconds longer, as on a loaded board."""
        self._lib.standin_delay_threads_us(us)

    def controls_operator_new(self):
        """False where another operator new (a sanitizer's) comes first, so
        that the stand-in's allocation failures and counts cannot work."""
        # operator new(size_t), as the C++ ABI names it for this size_t.
        name = "_Znwm" if ctypes.sizeof(ctypes.c_size_t) == 8 else "_Znwj"

        def address(lib):
            return ctypes.cast(getattr(lib, name), ctypes.c_void_p).value
        return address(ctypes.CDLL(os.environ["RTS_STANDIN_LIB"])) == address(self._lib)

    def fail_new(self, count):
        """The next `count` operator new calls throw std::bad_alloc; False
        where controls_operator_new() is False."""
        if not self.controls_operator_new():
            return False
        self._lib.standin_fail_new(count)
        return True

    def fail_new_here(self, nth):
        """The `nth` operator new call of this thread from now on throws
        std::bad_alloc (0: none), where controls_operator_new()."""
        self._lib.standin_fail_new_here(nth)

    def new_calls_here(self):
        """How many operator new calls this thread made so far."""
        return self._lib.standin_new_calls_here()

    def reset(self, pause_us=None):
        """Back to what the process started with."""
        self.refuse_threads(0)
        self.cut_sleeps_short(0)
        self.delay_threads_us(0)
        self.fail_new_here(0)
        if pause_us is None:
            pause_us = int(os.environ.get("RTS_STANDIN_PAUSE_US", DEFAULT_PAUSE_US))
        self.set_pause_us(pause_us)


def _skip_reason(done):
    """The reason the board or its user gave for not running, if it did not."""
    if done.returncode != 77:
        return None
    lines = (done.stdout or "") + (done.stderr or "")
    found = re.findall(r"^[\w.-]+: SKIP: (.*)$", lines, re.MULTILINE)
    return "; ".join(found) or None


class Board:
    """Runs commands on the stand-in board: a private namespace of its own
    for each run, with the board's sysfs files and channels stood in."""

    def __init__(self, pause_us=DEFAULT_PAUSE_US):
        self.pause_us = pause_us

    def command(self, args, *, user="root", firmware_running=False, pause_us=None, env=None):
        """The command line that runs `args` on the board.

        user: "root" (direct access), "ordinary" (copro-user, whom su lets
        through and who may use the channels) or "refused" (copro-guest,
        whom su refuses). firmware_running: start the firmware first, as
        root. pause_us: the fast pause (None: this board's; a negative
        number: none, the real 2000-second pause). env: more variables for
        the command."""
        if user not in ("root", "ordinary", "refused"):
            raise ValueError(f"user is 'root', 'ordinary' or 'refused', not {user!r}")
        line = [command("board")]
        if firmware_running and user == "root":
            line += ["sh", "-c", f'echo start >{STATE_FILE} && exec "$@"', "start-firmware"]
        variables = {name: os.environ[name] for name in KEPT_VARIABLES if name in os.environ}
        variables.update(env or {})
        if variables:
            line += ["env"] + [f"{name}={value}" for name, value in variables.items()]
        if user != "root":
            line += [command("user")] + (["--refused"] if user == "refused" else [])
            # Once the user's channel rule is in place.
            line += ["--firmware-running"] if firmware_running else []
        pause_us = self.pause_us if pause_us is None else pause_us
        if pause_us >= 0:
            line += [command("pause"), "--pause-us", str(pause_us)]
        return line + [str(arg) for arg in args]

    def run(self, args, *, user="root", firmware_running=False, pause_us=None, env=None,
            timeout=120, **kwargs):
        """Runs `args` on the board (see command()) and answers the
        subprocess.CompletedProcess, its output as text. Skips the test
        where the board, or the user asked for, cannot be had here."""
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        line = self.command(args, user=user, firmware_running=firmware_running,
                            pause_us=pause_us, env=env)
        done = subprocess.run(line, timeout=timeout, **kwargs)
        reason = _skip_reason(done)
        if reason:
            pytest.skip(f"stand-in board: {reason}")
        return done


@pytest.fixture
def rts_board():
    """Runs commands on the stand-in board (see Board)."""
    return Board()


@pytest.fixture
def rts_standin():
    """The fast-pause library's controls in this process, reset afterwards."""
    controls = StandIn()
    yield controls
    controls.reset()

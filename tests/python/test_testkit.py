"""The test kit's commands and plugin as users meet them: their help under
the names the package installs them by, their errors, the fast pause, and
a board that cannot be made turning into a skipped test."""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import pytest

import rt_service_testkit

TESTS = pathlib.Path(__file__).resolve().parents[1]
# Installed name -> the project's file the package installs under it.
COMMANDS = {
    "rts-standin-board": TESTS / "lib" / "board-as-root",
    "rts-board-user": TESTS / "board" / "board-user",
    "rts-fast-pause": TESTS / "support" / "fast-pause",
}


@pytest.fixture
def scratch():
    """A folder that goes with the test (pytest's tmp_path stays in /tmp)."""
    with tempfile.TemporaryDirectory() as folder:
        yield pathlib.Path(folder)


@pytest.fixture
def installed(scratch):
    """The commands under their installed names, as links, as the package
    has them in /usr/bin."""
    folder = scratch / "bin"
    folder.mkdir()
    for name, source in COMMANDS.items():
        (folder / name).symlink_to(source)
    return folder


def run(*args, env=None):
    # Nothing of this interpreter's preloaded library goes into the kit's
    # commands, the host's shell scripts (under emulation it is another
    # architecture's); what they run gets what they give it.
    return subprocess.run([str(arg) for arg in args], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "LD_PRELOAD": "", **(env or {})})


@pytest.mark.parametrize("name, synopsis", [
    ("rts-standin-board", "rts-standin-board CMD [ARGS...]"),
    ("rts-board-user", "board-user [--refused] [--firmware-running] CMD [ARGS...]"),
    ("rts-fast-pause", "rts-fast-pause [--pause-us US] CMD [ARGS...]"),
])
def test_each_command_helps_under_its_installed_name(installed, name, synopsis):
    done = run(installed / name, "--help")
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert synopsis in done.stdout


@pytest.mark.parametrize("args, env, message", [
    ([], {}, "rts-fast-pause: no command given (see rts-fast-pause --help)"),
    (["--pause-us", "soon", "true"], {},
     "rts-fast-pause: --pause-us takes a whole number of microseconds, not 'soon'"),
    (["--fast", "true"], {}, "rts-fast-pause: unknown option --fast (see rts-fast-pause --help)"),
    (["no-such-program"], {}, "rts-fast-pause: cannot run no-such-program: no such command"),
    (["true"], {"RTS_STANDIN_LIB": "/nonexistent/libstandin_os.so"},
     "rts-fast-pause: the fast-pause library /nonexistent/libstandin_os.so is missing: install "
     "the package rt-service-testkit, or set RTS_STANDIN_LIB to the libstandin_os.so of a build"),
])
def test_fast_pause_says_what_is_wrong(installed, args, env, message):
    done = run(installed / "rts-fast-pause", *args, env=env)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", message + "\n")


def test_fast_pause_shortens_every_sleep_of_the_command(installed):
    # What this interpreter preloads besides the library (a sanitizer's
    # runtime, which a sanitized library needs first) stays before it.
    others = [lib for lib in os.environ.get("LD_PRELOAD", "").split(":")
              if lib and lib != os.environ["RTS_STANDIN_LIB"]]
    started = time.monotonic()
    done = run(installed / "rts-fast-pause", "--pause-us", "0", sys.executable, "-c",
               "import ctypes; ctypes.CDLL(None).sleep(30)",
               env={"RTS_STANDIN_PAUSE_US": "", "LD_PRELOAD": ":".join(others)})
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - started < 20


def test_board_user_outside_the_board_says_where_it_runs(installed):
    done = run(installed / "rts-board-user", "true", env={"RTS_STANDIN_BOARD": ""})
    assert (done.returncode, done.stderr) == (
        2, "board-user: changes /etc: run it on the stand-in board "
           "(standin-board board-user CMD...)\n")


def test_a_board_that_cannot_be_made_skips_the_test_with_its_reason(installed, scratch,
                                                                    monkeypatch):
    refusing = scratch / "refusing"
    refusing.mkdir()
    board = refusing / "rts-standin-board"
    board.write_text("#!/bin/sh\necho 'standin-board: SKIP: no namespaces here' >&2\nexit 77\n")
    board.chmod(0o755)
    monkeypatch.setenv("PATH", f"{refusing}:{installed}:{os.environ['PATH']}")
    with pytest.raises(pytest.skip.Exception, match="stand-in board: no namespaces here"):
        rt_service_testkit.Board().run(["true"])

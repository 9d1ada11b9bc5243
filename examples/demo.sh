#!/usr/bin/env bash
# The demonstration, on the host's stand-in board: a Python monitoring
# application receiving published frames, then native code starting the
# coprocessor firmware and exchanging a message with it over RPMsg channel 0.
#
#   bash examples/demo.sh          (installs the Debian packages it needs)
set -euo pipefail
cd "$(dirname "$0")/.."
bash tests/install_packages.sh

build="build-demo"
cmake -S . -B "$build" -DPython3_EXECUTABLE=/usr/bin/python3 -DRTS_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target rt_service standin_os copro_example >/dev/null
board=tests/board/standin-board

cat <<'TEXT'
================================================================
rt_service demonstration on a stand-in board

This PC is not the board. What the board has and this PC lacks is
stood in for from outside the module:
  - the remoteproc sysfs files and the RPMsg terminals are stand-ins
    in a private namespace (tests/board/standin-board), with a small
    echo program in place of the coprocessor firmware;
  - the workers' 2000-second pause is cut to 5 ms by a preloaded
    library (tests/support/standin_os.c), so that frames arrive in
    about a second instead of days.
The module itself is the very shared object users get.
================================================================

Part 1: a Python application registers monitorings

TEXT
"$board" env LD_PRELOAD="$PWD/$build/tests/libstandin_os.so" RTS_STANDIN_PAUSE_US=5000 \
    PYTHONPATH="$PWD/$build/python" /usr/bin/python3 examples/monitor_app.py

cat <<'TEXT'

Part 2: native code drives the coprocessor through RTSCoproHelper
        (as root: the sysfs files are opened directly)

TEXT
"$board" env --unset=USER "$build/examples/copro_example"

# shellcheck disable=SC2016  # the board's own shell expands it, not this one
if "$board" sh -c '[ -z "${RTS_BOARD_NO_SU:-}" ]'; then
  cat <<'TEXT'

Part 3: the same as an ordinary user (USER=copro-user): each step runs
        through "su root -c" and reads its answer from a relay file in /tmp

TEXT
  "$board" env USER=copro-user "$build/examples/copro_example"
fi
echo
echo "Demonstration done."

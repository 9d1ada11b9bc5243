#!/usr/bin/env bash
# Runs the tests on the emulated board itself, as root, from the project
# folder (read-only there); started by tests/armhf-system/run-board.sh.
#
#   board-tests.sh [--all] BUILD_DIR
#
# BUILD_DIR is the armhf cross build (cmake/toolchain-armhf.cmake). Without
# --all, the CI subset: the core (native and Python), firmware control and
# RPMsg channels on the stand-in board with privileged access through the
# board's own su, and the example program run by a normal user whose su
# becomes root without a password; then how many monitorings one process
# holds with ulimit -s 8192 and 2048. --all adds the whole Python suite and the
# example's direct and privileged runs as root, and the core Python tests
# run by the normal user.
#
# Ends with "board: N passed, N failed"; the exit status is 0 when none
# failed.
set -uo pipefail
all=0
if [ "${1:-}" = --all ]; then all=1; shift; fi
build=$(realpath "${1:?usage: board-tests.sh [--all] BUILD_DIR}")
src=$PWD
board=$src/tests/board/standin-board
# Hypothesis keeps its examples in the working directory, which must be
# writable; the project folder is not.
work=/root/board-tests
mkdir -p "$work"

passed=0
failed=0
failures=()
# step NAME SECONDS CMD...: runs CMD with a hang guard of SECONDS.
step() {
  local name=$1 limit=$2 status
  shift 2
  echo "=== board: $name"
  local started=$SECONDS
  (cd "$work" && timeout -k 10 "$limit" "$@")
  status=$?
  if [ "$status" = 0 ]; then
    passed=$((passed + 1))
    echo "=== board: $name passed ($((SECONDS - started)) s)"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "=== board: $name FAILED with status $status ($((SECONDS - started)) s)"
  fi
}

python_env=(env "PYTHONPATH=$build/python:$build/tests/python-support"
  PYTHONDONTWRITEBYTECODE=1 PYTHONUNBUFFERED=1
  "RTS_STANDIN_LIB=$build/tests/libstandin_os.so"
  "LD_PRELOAD=$build/tests/libstandin_os.so" RTS_STANDIN_PAUSE_US=1000)
pytest=(/usr/bin/python3 -m pytest -q -p no:cacheprovider --color=no)

echo "board: $(uname -srm), $(nproc) processors; $(/usr/bin/python3 --version)"

step "core, native" 600 env RTS_STANDIN_PAUSE_US=1000 "$build/tests/native_tests"
if [ "$all" = 1 ]; then
  step "Python suite" 3000 "${python_env[@]}" "${pytest[@]}" "$src/tests/python"
else
  step "core, Python" 900 "${python_env[@]}" "${pytest[@]}" "$src/tests/python/test_service.py"
fi
if [ "$all" = 1 ]; then
  # shellcheck disable=SC2016  # expanded by the normal user's shell
  step "core, Python, as the normal user" 900 su -c 'cd && exec "$0" "$@"' board -- \
    "${python_env[@]}" "${pytest[@]}" "$src/tests/python/test_service.py"
fi
step "firmware control" 900 "$board" "$build/tests/firmware_control_tests" \
  --gtest_filter=-WithoutFileOverride.*
step "firmware control, root without the file-mode overrides" 300 "$board" \
  setpriv --bounding-set -dac_override,-dac_read_search,-fowner \
  "$build/tests/firmware_control_tests" --gtest_filter=WithoutFileOverride.*
step "RPMsg channels" 300 "$board" "$build/tests/rpmsg_channel_tests"
if [ "$all" = 1 ]; then
  step "example, direct" 120 "$board" env -u USER "$build/examples/copro_example"
  step "example, privileged as root" 120 "$board" env USER=copro-user "$build/examples/copro_example"
fi
# A normal user on the board: the channels belong to the group dialout (as
# a board's udev rules make them), and every privileged step of the example
# goes through su from that user to root.
# shellcheck disable=SC2016  # expanded by the board's shell
step "example, as the normal user" 120 "$board" sh -c \
  'chgrp dialout /dev/ttyRPMSG0 /dev/ttyRPMSG1 && chmod 0660 /dev/ttyRPMSG0 /dev/ttyRPMSG1 &&
   exec su board -c "$0"' "$build/examples/copro_example"

# How many monitorings one process holds before createMonitoring answers
# False, with the real pause; the process must go on working after that.
for limit in 8192 2048; do
  # shellcheck disable=SC2016  # expanded by the step's shell
  step "monitorings until refused, ulimit -s $limit" 600 sh -c \
    'ulimit -s "$0" && PYTHONPATH="$1" exec /usr/bin/python3 -u "$2" 20000 | grep -v "^CA7 : "' \
    "$limit" "$build/python" "$src/tests/armhf/max_monitorings.py"
done

echo "board: failed: ${failures[*]:-none}"
echo "board: $passed passed, $failed failed"
[ "$failed" = 0 ]

#!/usr/bin/env bash
# Runs the tests on the emulated board itself, as root, from the project
# folder (read-only there); started by tests/armhf-system/run-board.sh.
#
#   board-tests.sh [--all] [--stops N] BUILD_DIR
#
# BUILD_DIR is the armhf cross build (cmake/toolchain-armhf.cmake), with the
# test kernel module in BUILD_DIR/tests/kernel/copro_sim.ko
# (tests/kernel/build-module.sh). The board loads rpmsg_core, rpmsg_tty and
# the module first: the coprocessor is then the kernel's own remoteproc0,
# its channels the kernel's own ttyRPMSG terminals, with no stand-in files.
#
# Without --all, the CI subset: the core (native and Python); the kernel's
# answers (the table the stand-in board passes too); firmware control on
# the kernel, directly as root and through the board's own su as the
# normal user; the RPMsg channels, and N firmware stops (--stops, default
# 5) while both channels carry traffic; the example program as root and as
# the normal user; how many monitorings one process holds with ulimit -s
# 8192 and 2048; and last, the kernel's log of the run: its remoteproc and
# RPMsg lines are shown, and a WARNING, BUG or oops fails the run. --all
# adds the whole Python suite, the firmware-control cases about the files
# the module meets and the relay-file cases (files of their own over the
# sysfs folders, in a mount namespace of their own), the example's
# privileged run as root and the core Python tests run by the normal user.
#
# Ends with "board: N passed, N failed"; the exit status is 0 when none
# failed.
set -uo pipefail
all=0
stops=5
while [ $# -gt 1 ]; do
  case $1 in
    --all) all=1; shift ;;
    --stops) stops=$2; shift 2 ;;
    *) break ;;
  esac
done
build=$(realpath "${1:?usage: board-tests.sh [--all] [--stops N] BUILD_DIR}")
src=$PWD
# Hypothesis keeps its examples in the working directory, which must be
# writable; the project folder is not.
work=/root/board-tests
mkdir -p "$work"

passed=0
failed=0
failures=()
# step NAME SECONDS CMD...: runs CMD with a hang guard of SECONDS (a
# function of this script runs without one).
step() {
  local name=$1 limit=$2 status
  shift 2
  echo "=== board: $name"
  local started=$SECONDS
  if declare -F "$1" >/dev/null; then
    (cd "$work" && "$@")
  else
    (cd "$work" && timeout -k 10 "$limit" "$@")
  fi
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

# shellcheck disable=SC2016  # expanded by the normal user's shell
as_user=(su -c 'cd && exec "$0" "$@"' board --)
# Root's privileged runs leave root's relay files in /tmp, which the module
# refuses to a later user (as it must on a board): they get a /tmp of their
# own.
# shellcheck disable=SC2016  # expanded by that shell
private_tmp=(unshare --mount --propagation private
  sh -c 'mount -t tmpfs -o mode=1777 private-tmp /tmp && exec "$@"' private-tmp)

echo "board: $(uname -srv), $(nproc) processors; $(/usr/bin/python3 --version)"
log_start=$(dmesg | wc -l)

load_module() {
  local drivers
  drivers=/lib/modules/$(uname -r)/kernel/drivers
  insmod "$drivers/rpmsg/rpmsg_core.ko" && insmod "$drivers/tty/rpmsg_tty.ko" &&
    insmod "$build/tests/kernel/copro_sim.ko" &&
    grep -qx copro-sim /sys/class/remoteproc/remoteproc0/name
}
step "load the test kernel module" 60 load_module

step "core, native" 600 env RTS_STANDIN_PAUSE_US=1000 "$build/tests/native_tests"
if [ "$all" = 1 ]; then
  step "Python suite" 3000 "${python_env[@]}" "${pytest[@]}" "$src/tests/python"
  step "core, Python, as the normal user" 900 "${as_user[@]}" \
    "${python_env[@]}" "${pytest[@]}" "$src/tests/python/test_service.py"
else
  step "core, Python" 900 "${python_env[@]}" "${pytest[@]}" "$src/tests/python/test_service.py"
fi
step "the kernel's answers" 300 "$build/tests/kernel_behaviour_tests"
step "firmware control on the kernel" 300 "$build/tests/firmware_control_tests" \
  --gtest_filter='Access/OnTheKernel.*'
step "firmware control on the kernel, as the normal user" 300 "${as_user[@]}" \
  "$build/tests/firmware_control_tests" --gtest_filter='Access/OnTheKernel.*/Privileged:NotRootOnTheKernel.*'
if [ "$all" = 1 ]; then
  # The cases about the files the module meets (a pipe, a directory, text
  # of every length at the sysfs paths) and what the relay files withstand
  # (files others planted, four processes reading through su at once) put
  # files of their own over the sysfs folders: in a mount namespace of
  # their own, apart from the kernel's. About 6 minutes on 2 cores, most of
  # it the relay files' concurrent reads.
  files=("${private_tmp[@]}" env RTS_STANDIN_BOARD=1)
  step "firmware control, the files the module meets" 600 "${files[@]}" \
    "$build/tests/firmware_control_tests" \
    --gtest_filter='-Access/OnTheKernel.*:NotRootOnTheKernel.*:WithoutFileOverride.*'
  step "firmware control, the files the module meets, root without the file-mode overrides" 300 \
    "${files[@]}" setpriv --bounding-set -dac_override,-dac_read_search,-fowner \
    "$build/tests/firmware_control_tests" --gtest_filter='WithoutFileOverride.*'
  step "relay files" 1200 "${files[@]}" "$build/tests/relay_file_tests"
fi
step "RPMsg channels" 300 "$build/tests/rpmsg_channel_tests" --gtest_filter='-ReplacedNode.*'
step "$stops firmware stops under traffic" $((60 + 10 * stops)) "$build/tests/rpmsg_channel_tests" \
  --gtest_filter='FirmwareRestart.StopWhileBothChannelsCarryTrafficEndsEveryWriterWithAnError' \
  --gtest_repeat="$stops" --gtest_brief=1
step "example, as root" 120 env -u USER "$build/examples/copro_example"
if [ "$all" = 1 ]; then
  step "example, privileged as root" 120 "${private_tmp[@]}" env USER=copro-user \
    "$build/examples/copro_example"
fi
# The channels belong to the group dialout (the board's rule), and every
# privileged step goes through su from that user to root.
step "example, as the normal user" 120 "${as_user[@]}" "$build/examples/copro_example"

# How many monitorings one process holds before createMonitoring answers
# False, with the real pause; the process must go on working after that.
for limit in 8192 2048; do
  # shellcheck disable=SC2016  # expanded by the step's shell
  step "monitorings until refused, ulimit -s $limit" 600 sh -c \
    'ulimit -s "$0" && PYTHONPATH="$1" exec /usr/bin/python3 -u "$2" 20000 | grep -v "^CA7 : "' \
    "$limit" "$build/python" "$src/tests/armhf/max_monitorings.py"
done

# The kernel's own account of the run.
kernel_log() {
  local run
  run=$(dmesg | tail -n +"$((log_start + 1))")
  echo "kernel log lines of remoteproc, RPMsg and the test module:"
  grep -E 'remoteproc|rpmsg|copro' <<<"$run" | sed 's/^/  /'
  if grep -E 'WARNING:|BUG:|Oops|Call trace:|Unable to handle|general protection' <<<"$run"; then
    echo "the kernel reported a fault during the run (above)"
    return 1
  fi
}
step "kernel log" 60 kernel_log

echo "board: failed: ${failures[*]:-none}"
echo "board: $passed passed, $failed failed"
[ "$failed" = 0 ]

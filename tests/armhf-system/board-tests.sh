#!/usr/bin/env bash
# Runs the tests on the emulated board itself, as root, from the project
# folder (read-only there); started by tests/armhf-system/run-board.sh.
#
#   board-tests.sh [--all] [--stops N] [--crashes N] BUILD_DIR
#   board-tests.sh --unit BUILD_DIR     on a board booted with systemd
#
# BUILD_DIR is the armhf cross build (cmake/toolchain-armhf.cmake), with the
# test kernel module in BUILD_DIR/tests/kernel/copro_sim.ko
# (tests/kernel/build-module.sh). The board loads rpmsg_core, rpmsg_tty and
# the module first: the coprocessor is then the kernel's own remoteproc0,
# its channels the kernel's own ttyRPMSG terminals, with no stand-in files.
#
# Without --all, the CI subset: the core (native and Python); the kernel's
# answers (the table the stand-in board passes too); firmware control on the
# kernel, directly as root and through the board's own su as the normal
# user, and as a user whom su refuses; the RPMsg channels, and N firmware
# stops (--stops, default 5) while both channels carry traffic; what an
# application meets when the firmware crashes, as root and as the normal
# user (the cases N times: --crashes, default 1); the example program as
# root and as the normal user; rtsctl's cases as root, as the normal user
# and refused by su; the build's packages (BUILD_DIR/packages) installed
# with apt-get, and the installed rtsctl and example run as root and as the
# normal user; how many monitorings one process holds with ulimit -s 8192
# and 2048; and last, the kernel's log of the run: its remoteproc and RPMsg
# lines are shown, and a WARNING, BUG or oops fails the run. --all adds the
# whole Python suite, the firmware-control cases about the files the module
# meets and the relay-file cases (files of their own over the sysfs folders,
# in a mount namespace of their own), the example's privileged run as root
# and the core Python tests run by the normal user.
#
# --unit, on a board booted with systemd as its init (run-board.sh
# --systemd): the module loaded, the board application's systemd unit
# (board-app-unit.sh), and the kernel's log.
#
# The test programs come with the arguments CTest gives them, from
# tests/board/test-programs.txt. Each step runs with a hang guard; the run
# ends with the table of the steps (tests/lib/steps.sh), every line of it
# beginning "board: ", and its exit status is 0 when no step failed.
set -uo pipefail
all=0
unit=0
stops=5
crashes=1
while [ $# -gt 1 ]; do
  case $1 in
    --all) all=1; shift ;;
    --unit) unit=1; shift ;;
    --stops) stops=$2; shift 2 ;;
    --crashes) crashes=$2; shift 2 ;;
    *) break ;;
  esac
done
build=$(realpath "${1:?usage: board-tests.sh [--all] [--stops N] [--crashes N] BUILD_DIR}")
src=$PWD
# The board's console is a terminal: GoogleTest would colour what goes into
# the logs.
export GTEST_COLOR=no
# shellcheck disable=SC2034  # read by tests/lib/steps.sh
rts_step_label="board: "
# shellcheck source=tests/lib/steps.sh
. "$src/tests/lib/steps.sh"
# Hypothesis keeps its examples in the working directory, which must be
# writable; the project folder is not.
work=/root/board-tests
mkdir -p "$work"
cd "$work" || exit 1

# entry NAME: the command of the entry NAME of tests/board/test-programs.txt,
# its program from this build, in the array `entry`.
entry() {
  local line word words
  line=$(grep -E "^$1 " "$src/tests/board/test-programs.txt") ||
    { echo "board-tests: no entry $1 in tests/board/test-programs.txt" >&2; exit 1; }
  read -ra words <<<"$line"
  entry=()
  for word in "${words[@]:1}"; do
    if [ -f "$build/tests/$word" ]; then
      entry+=("$build/tests/$word")
    else
      entry+=("$word")
    fi
  done
}

# excluding PATTERNS: leaves the GoogleTest cases PATTERNS (a:b) out of
# `entry` too.
excluding() {
  local i
  for i in "${!entry[@]}"; do
    case ${entry[i]} in
      --gtest_filter=*-*) entry[i]+=":$1"; return ;;
      --gtest_filter=*) entry[i]+="-$1"; return ;;
    esac
  done
  entry+=("--gtest_filter=-$1")
}

python_env=(env "PYTHONPATH=$build/python:$build/tests/python-support:$src/tests/support"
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
# A step of this script's own (no hang guard: each is short).
rts_step "load the test kernel module" load_module

guard=(timeout -k 10)
if [ "$unit" = 1 ]; then
  rts_step "the board application's systemd unit" "${guard[@]}" 300 \
    bash "$src/tests/armhf-system/board-app-unit.sh" "$build"
else  # the unit's boot runs none of the rest
rts_step "core, native" "${guard[@]}" 600 env RTS_STANDIN_PAUSE_US=1000 "$build/tests/native_tests"
if [ "$all" = 1 ]; then
  rts_step "Python suite" "${guard[@]}" 3000 "${python_env[@]}" "${pytest[@]}" "$src/tests/python"
  rts_step "core, Python, as the normal user" "${guard[@]}" 900 "${as_user[@]}" \
    "${python_env[@]}" "${pytest[@]}" "$src/tests/python/test_service.py"
else
  rts_step "core, Python" "${guard[@]}" 900 "${python_env[@]}" "${pytest[@]}" "$src/tests/python/test_service.py"
fi
entry kernel_behaviour
rts_step "the kernel's answers" "${guard[@]}" 300 "${entry[@]}"
entry firmware_control
firmware_control=${entry[0]}
rts_step "firmware control on the kernel" "${guard[@]}" 300 "$firmware_control" \
  --gtest_filter='Access/OnTheKernel.*'
rts_step "firmware control on the kernel, as the normal user" "${guard[@]}" 300 "${as_user[@]}" \
  "$firmware_control" --gtest_filter='Access/OnTheKernel.*/Privileged:NotRootOnTheKernel.*'
rts_step "firmware control on the kernel, refused by su" "${guard[@]}" 120 \
  setpriv --reuid=65534 --regid=65534 --clear-groups env USER=nobody HOME=/ \
  "$firmware_control" --gtest_filter='WhenSuFails.*'
if [ "$all" = 1 ]; then
  # The cases about the files the module meets (a pipe, a directory, text
  # of every length at the sysfs paths) and what the relay files withstand
  # (files others planted, four processes reading through su at once) put
  # files of their own over the sysfs folders: in a mount namespace of
  # their own, apart from the kernel's, and without the cases on the
  # kernel. Most of the time goes to the relay files' concurrent reads.
  files=("${private_tmp[@]}" env RTS_STANDIN_BOARD=1)
  excluding 'Access/OnTheKernel.*:NotRootOnTheKernel.*'
  rts_step "firmware control, files of its own" "${guard[@]}" 600 "${files[@]}" "${entry[@]}"
  entry firmware_control_without_override
  rts_step "firmware control, files of its own, without file-mode overrides" \
    "${guard[@]}" 300 "${files[@]}" "${entry[@]}"
  entry relay_files
  rts_step "relay files" "${guard[@]}" 1200 "${files[@]}" "${entry[@]}"
fi
# The cases that put other files at the nodes need the stand-in board.
entry rpmsg_channels
crash_cases='FirmwareCrash.*:*/FirmwareCrashUnderEachAccess.*'
excluding "ReplacedNode.*:$crash_cases"
rts_step "RPMsg channels" "${guard[@]}" 300 "${entry[@]}"
rts_step "$stops firmware stops under traffic" "${guard[@]}" $((60 + 10 * stops)) "${entry[0]}" \
  --gtest_filter='FirmwareRestart.StopWhileBothChannelsCarryTrafficEndsEveryWriterWithAnError' \
  --gtest_repeat="$stops" --gtest_brief=1
# The test kernel module's firmware crashes when asked (the rule of the
# channel nodes is taken away for a while, and put back).
rounds=$([ "$crashes" = 1 ] && echo "" || echo ", $crashes rounds")
rts_step "firmware crashes$rounds" "${guard[@]}" $((60 + 10 * crashes)) "${entry[0]}" \
  --gtest_filter="$crash_cases" --gtest_repeat="$crashes" --gtest_brief=1
rts_step "firmware crashes, as the normal user$rounds" "${guard[@]}" $((60 + 10 * crashes)) \
  "${as_user[@]}" "${entry[0]}" --gtest_filter='*/FirmwareCrashUnderEachAccess.*/Privileged' \
  --gtest_repeat="$crashes" --gtest_brief=1
rts_step "example, as root" "${guard[@]}" 120 env -u USER "$build/examples/copro_example"
if [ "$all" = 1 ]; then
  rts_step "example, privileged as root" "${guard[@]}" 120 "${private_tmp[@]}" env USER=copro-user \
    "$build/examples/copro_example"
fi
# The channels belong to the group dialout (the board's rule), and every
# privileged step goes through su from that user to root.
rts_step "example, as the normal user" "${guard[@]}" 120 "${as_user[@]}" "$build/examples/copro_example"

# rtsctl's table of cases (tests/tools/rtsctl-cases.sh) on the kernel: as
# root, as the normal user through su, and as a user whom su refuses
# (nobody, in neither wheel nor dialout).
cases=("$src/tests/tools/rtsctl-cases.sh")
rts_step "rtsctl, as root" "${guard[@]}" 300 env -u USER "${cases[@]}" "$build/tools/rtsctl"
rts_step "rtsctl, as the normal user" "${guard[@]}" 300 "${as_user[@]}" "${cases[@]}" "$build/tools/rtsctl"
rts_step "rtsctl, refused by su" "${guard[@]}" 120 setpriv --reuid=65534 --regid=65534 --clear-groups \
  env USER=nobody HOME=/ "${cases[@]}" --refused "$build/tools/rtsctl"

# The armhf packages of this build (BUILD_DIR/packages), installed with apt
# as on a board: what they need that the board lacks comes from the local
# archive of the sysroot's packages (cmake/make-armhf-sysroot.sh). Then
# the installed rtsctl and the example application on the installed module,
# as root and as the normal user.
install_packages() {
  local archive=$src/sysroot/armhf-archive
  [ -f "$archive/Packages" ] || { echo "no local archive at $archive"; return 1; }
  echo "deb [trusted=yes] file:$archive ./" >/etc/apt/sources.list.d/rts-local.list
  rm -f /etc/apt/sources.list
  if ! { "${guard[@]}" 300 apt-get update &&
         DEBIAN_FRONTEND=noninteractive "${guard[@]}" 900 apt-get install -y --no-install-recommends \
           "$build"/packages/python3-rt-service_*_armhf.deb "$build"/packages/rt-service-dev_*_armhf.deb
       } >/root/apt.log 2>&1; then
    cat /root/apt.log
    return 1
  fi
  echo "apt-get installed: $(sed -n 's/^Setting up \([^ ]*\) .*/\1/p' /root/apt.log | tr '\n' ' ')"
  dpkg-query -W -f '${Package} ${Version} ${db:Status-Abbrev}\n' python3-rt-service rt-service-dev &&
    command -v rtsctl && man_page=$(dpkg -L python3-rt-service | grep -x /usr/share/man/man1/rtsctl.1.gz) &&
    echo "manual page: $man_page"
}
# A step of this script's own, its commands with hang guards.
rts_step "apt-get install of the armhf packages" install_packages
# shellcheck disable=SC2016  # expanded by the step's shell
installed_run='cd / && rtsctl start && rtsctl echo 0 hello && echo &&
  /usr/bin/python3 -c "import rt_service; print(rt_service.__file__)" | grep -x "/usr/lib/python3/dist-packages/rt_service.cpython-311-arm-linux-gnueabihf.so" &&
  LD_PRELOAD="$0" RTS_STANDIN_PAUSE_US=1000 /usr/bin/python3 "$1" --publications 2 --timeout 120 &&
  rtsctl stop && ! rtsctl state'
installed=(sh -c "$installed_run" "$build/tests/libstandin_os.so" "$src/examples/monitor_app.py")
rts_step "installed rtsctl and example, as root" "${guard[@]}" 300 env -u USER "${installed[@]}"
rts_step "installed rtsctl and example, as the normal user" "${guard[@]}" 300 "${as_user[@]}" "${installed[@]}"

# How many monitorings one process holds before createMonitoring answers
# False, with the real pause; the process must go on working after that.
for limit in 8192 2048; do
  # shellcheck disable=SC2016  # expanded by the step's shell
  rts_step "monitorings until refused, ulimit -s $limit" "${guard[@]}" 600 sh -c \
    'ulimit -s "$0" && PYTHONPATH="$1" exec /usr/bin/python3 -u "$2" 20000 | grep -v "^CA7 : "' \
    "$limit" "$build/python" "$src/tests/armhf/max_monitorings.py"
done
fi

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
rts_step "kernel log" kernel_log

rts_steps_summary
[ "$rts_steps_failed" = 0 ]

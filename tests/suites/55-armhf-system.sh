#!/usr/bin/env bash
# The module on an emulated 32-bit ARM board with Debian's own armhf kernel
# (qemu-system-arm, virt machine): cross-builds for armhf, makes the board
# on the first run (tests/armhf-system/make-board.sh, as root; kept
# afterwards in .cache/armhf-board, handed to the user who runs the suite),
# boots it and runs the tests there as root, with privileged access through
# the board's own su and a normal user, and installs the build's packages
# there with apt; then boots it with systemd as its init for the board
# application's systemd unit (board-tests.sh --unit). The build goes to
# build-armhf (the "armhf" presets).
#
#   bash tests/suites/55-armhf-system.sh          the CI subset
#   bash tests/suites/55-armhf-system.sh --all    the whole suite on the board
#   ... --stops N     N firmware stops under traffic (the subset makes 5)
#   ... --crashes N   the firmware-crash cases N times (the subset once)
#
# As root or with sudo, from the repository root; the host packages come
# from tests/apt-packages.txt. RTS_BOARD_SMP sets the board's processors
# (default 2).
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS
build="build-armhf"
scope=()
while [ $# -gt 0 ]; do
  case $1 in
    --all) scope+=(--all); shift ;;
    --stops) scope+=(--stops "${2:?--stops needs a number}"); shift 2 ;;
    --crashes) scope+=(--crashes "${2:?--crashes needs a number}"); shift 2 ;;
    *) echo "55-armhf-system: unknown argument $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done

# shellcheck source=tests/lib/build.sh
. tests/lib/build.sh
rts_root_or_skip 55-armhf-system "the emulated board (making it, and booting it with the project folder shared)"
rts_armhf_sysroot 55-armhf-system
mkdir -p .cache
rts_as_root bash tests/armhf-system/make-board.sh
rts_hand_back .cache/armhf-board
echo "armhf sysroot and board ready after $((SECONDS - start)) s"

rts_preset_build armhf
bash tests/kernel/build-module.sh .cache/armhf-board "$build/tests/kernel"
# The packages the board installs with apt.
rm -rf "$build/packages"
cpack --config "$build/CPackConfig.cmake" -B "$build/packages" >/dev/null
echo "armhf build done after $((SECONDS - start)) s"

# The hang guard: far above what the tests take on 2 cores.
rts_as_root bash tests/armhf-system/run-board.sh --smp "${RTS_BOARD_SMP:-2}" --timeout 3600 -- \
  tests/armhf-system/board-tests.sh "${scope[@]}" "$build"
# Booted again, with systemd as its init: the board application's unit
# (under a minute on 2 cores).
rts_as_root bash tests/armhf-system/run-board.sh --systemd --smp "${RTS_BOARD_SMP:-2}" --timeout 600 -- \
  tests/armhf-system/board-tests.sh --unit "$build"
echo "armhf board suite: $((SECONDS - start)) s"

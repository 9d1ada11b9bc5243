#!/usr/bin/env bash
# The module on an emulated 32-bit ARM board with Debian's own armhf kernel
# (qemu-system-arm, virt machine): cross-builds for armhf, makes the board
# on the first run (tests/armhf-system/make-board.sh, kept afterwards in
# .cache/armhf-board), boots it and runs the tests there as root, with
# privileged access through the board's own su and a normal user. The
# build goes to build-armhf (the "armhf" presets).
#
#   bash tests/suites/55-armhf-system.sh          the CI subset
#   bash tests/suites/55-armhf-system.sh --all    the whole suite on the board
#   ... --stops N     N firmware stops under traffic (the subset makes 5)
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
    *) echo "55-armhf-system: unknown argument $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done

sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
$sudo bash cmake/make-armhf-sysroot.sh
$sudo bash tests/armhf-system/make-board.sh
echo "armhf sysroot and board ready after $((SECONDS - start)) s"

cmake --preset armhf >/dev/null
cmake --build --preset armhf -j"$(nproc)"
bash tests/kernel/build-module.sh .cache/armhf-board "$build/tests/kernel"
echo "armhf build done after $((SECONDS - start)) s"

# The hang guard: far above what the tests take on 2 cores.
$sudo bash tests/armhf-system/run-board.sh --smp "${RTS_BOARD_SMP:-2}" --timeout 3600 -- \
  tests/armhf-system/board-tests.sh "${scope[@]}" "$build"
echo "armhf board suite: $((SECONDS - start)) s"

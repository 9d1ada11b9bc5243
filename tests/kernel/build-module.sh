#!/usr/bin/env bash
# Builds the test kernel module copro_sim.ko (tests/kernel/copro_sim.c) for
# the emulated board's kernel, cross from amd64, against the kernel build
# tree that make-board.sh unpacked beside the board: Debian's armhf headers
# of that exact kernel with the amd64 kbuild tools, and the RPMsg core's
# internal headers from the same version's source.
#
#   bash tests/kernel/build-module.sh BOARD_DIR OUT_DIR
#
# Writes OUT_DIR/copro_sim.ko (and the build's objects beside it). Needs
# make and the armhf cross compiler (tests/apt-packages.txt); no root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/armhf-system/board-kernel.sh
. "$here/../armhf-system/board-kernel.sh"
board=$(realpath "${1:?usage: build-module.sh BOARD_DIR OUT_DIR}")
out=$(realpath -m "${2:?usage: build-module.sh BOARD_DIR OUT_DIR}")
tree=$board/kernel-build
headers=$tree/usr/src/linux-headers-$board_kernel_release
common=$tree/usr/src/linux-headers-$board_kernel_abi-common

if [ ! -f "$headers/Module.symvers" ] || [ ! -d "$tree/internal" ]; then
  echo "build-module: no kernel build tree in $tree: make the board with" \
       "'bash tests/armhf-system/make-board.sh'" >&2
  exit 1
fi
compiler=arm-linux-gnueabihf-gcc-12  # the compiler Debian built this kernel with
if ! command -v "$compiler" >/dev/null; then
  echo "build-module: $compiler not found: install the packages in tests/apt-packages.txt" >&2
  exit 1
fi

# Kbuild writes its objects beside the sources: build a copy.
mkdir -p "$out"
cp "$here/copro_sim.c" "$here/Kbuild" "$tree"/internal/*.h "$out/"
# The flavour's Makefile includes the common one by its installed path;
# naming the common one directly, with the variables the flavour's sets,
# works from wherever the tree was unpacked.
make -s -C "$headers" -f "$common/Makefile" ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf- \
  CC="$compiler" KERNELRELEASE="$board_kernel_release" M="$out" modules
vermagic=$(modinfo -F vermagic "$out/copro_sim.ko" 2>/dev/null ||
  strings "$out/copro_sim.ko" | sed -n 's/^vermagic=//p')
case $vermagic in
  "$board_kernel_release "*) ;;
  *) echo "build-module: copro_sim.ko is for '$vermagic', not $board_kernel_release" >&2; exit 1 ;;
esac
echo "build-module: $out/copro_sim.ko for $board_kernel_release"

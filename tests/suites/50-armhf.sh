#!/usr/bin/env bash
# The board's own ABI: cross-builds the module, the native tests and the
# examples for armhf and runs the whole CTest suite under user-mode emulation
# (qemu-arm-static), with the armhf sysroot's Python 3.11 as the
# interpreter. Then measures how many monitorings one armhf process
# registers before createMonitoring answers False, and checks that the
# process goes on working after that.
#
#   bash tests/suites/50-armhf.sh        (from the repository root, as root
#                                         or with sudo; the host packages
#                                         come from tests/apt-packages.txt)
#
# The sysroot (sysroot/armhf, git-ignored) is made as root on the first run,
# handed to the user who runs the suite, and kept; the build goes to
# build-armhf (the "armhf" presets).
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=tests/lib/build.sh
. tests/lib/build.sh
start=$SECONDS
build="build-armhf"

rts_armhf_sysroot 50-armhf
echo "armhf sysroot ready after $((SECONDS - start)) s"

rts_preset_build armhf
echo "armhf build done after $((SECONDS - start)) s"

ctest --preset armhf -j"$(nproc)"

bash tests/armhf/measure-max-monitorings.sh "$build" 8192
echo "armhf suite: $((SECONDS - start)) s"

#!/usr/bin/env bash
# How many monitorings one emulated armhf process registers before
# createMonitoring answers False, for each stack limit given (ulimit -s, in
# KiB, or "unlimited"); fails unless each run saw the refusal, kept working
# and exited with status 0.
#
#   bash tests/armhf/measure-max-monitorings.sh [BUILD_DIR [LIMIT...]]
#       default: build-armhf, 8192 and 2048
#
# BUILD_DIR is a build made with cmake/toolchain-armhf.cmake. The workers
# keep the real 2000-second pause (no stand-in library).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-armhf}
shift || true
[ $# -gt 0 ] || set -- 8192 2048
python=$(sed -n 's/^Python3_EXECUTABLE:FILEPATH=//p' "$build/CMakeCache.txt")
if [ ! -x "$python" ]; then
  echo "measure-max-monitorings: no armhf build in $build (see cmake/toolchain-armhf.cmake)" >&2
  exit 2
fi
for limit in "$@"; do
  (ulimit -s "$limit" && env -u LD_PRELOAD PYTHONPATH="$build/python" \
      "$python" tests/armhf/max_monitorings.py 20000) | grep -v '^CA7 : '
done

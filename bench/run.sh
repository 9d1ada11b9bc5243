#!/usr/bin/env bash
# Builds the module and the benchmarks (Release, in their own build
# directory) and prints the benchmark table. Never fails on a time.
#
#   bash bench/run.sh                 every row
#   bash bench/run.sh --quick         fewer runs, to see that all of it works
#   bash bench/run.sh --only publication,stop
#   bash bench/run.sh --only publication --parts   the parts of a publication too
#
#   RTS_BENCH_BUILD=dir   build directory (default: build-bench)
#   RTS_SKIP_APT=1        do not install the packages it needs when they are
#                         missing (then the plot needs python3-matplotlib)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tests/lib/build.sh
. tests/lib/build.sh
python=/usr/bin/python3
build=${RTS_BENCH_BUILD:-build-bench}

bash tests/install_packages.sh build bench >&2
rts_preset_build benchmarks "$build" -DRTS_BUILD_TESTS=OFF -DRTS_BUILD_EXAMPLES=OFF >/dev/null

# shellcheck source=/dev/null
source "$build/bench/paths.sh"
export RTS_MODULE_DIR RTS_BENCH_MODULE_DIR RTS_GATE_LIB RTS_STANDIN_LIB
export PYTHONDONTWRITEBYTECODE=1
unset RTS_STANDIN_PAUSE_US
# The gate first: its sleep() hands on to the stand-in's while it is open.
LD_PRELOAD="$RTS_GATE_LIB:$RTS_STANDIN_LIB" \
  "$python" bench/bench.py --out "$build/bench/results" --build "$build" "$@"

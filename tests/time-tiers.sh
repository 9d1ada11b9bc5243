#!/usr/bin/env bash
# How long the loop and each test tier take on this machine: builds the
# default preset, then times a rebuild after a change in src/ and each
# named CTest preset, and prints a table for docs/testing.md ("Measured"),
# headed by the date and the machine. The fast tier runs on 2 cores
# (taskset -c 0,1), as a contributor's laptop or CI gives it; the others on
# every core. A failed run is marked in the table; the status is then 1.
#
#   bash tests/time-tiers.sh [PRESET...]     default: fast lifetime board default
#
# `release` runs the Debian-package, pip and armhf suites too (root or sudo,
# and Debian's archive the first time).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tests/lib/build.sh
. tests/lib/build.sh
[ "$#" -gt 0 ] || set -- fast lifetime board default
rts_preset_build default >/dev/null

rows=() status=0
timed() {  # WHAT COMMAND...: one row of the table
  local what=$1 start tenths failed=""
  shift
  echo "time-tiers: $what: $*" >&2
  start=$(date +%s%N)
  "$@" >&2 || { failed=", FAILED"; status=1; }
  tenths=$((($(date +%s%N) - start) / 100000000))
  rows+=("| $what | \`$*\` | $((tenths / 10)).$((tenths % 10)) s$failed |")
}

touch src/monitoringTask/RTSMonitoringTask.cpp
timed "rebuild after a change in src/" cmake --build build -j"$(nproc)"
for preset in "$@"; do
  if [ "$preset" = fast ]; then
    timed "$preset, on 2 cores" taskset -c 0,1 ctest --preset fast
  else
    timed "$preset, on $(nproc) cores" ctest --preset "$preset" -j"$(nproc)"
  fi
done

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
# shellcheck source=/dev/null
os=$(. /etc/os-release && echo "$PRETTY_NAME")
echo
echo "Measured $(date -u +%Y-%m-%d) on $cpu, $(nproc) of its $(nproc --all) cores, $os;" \
     "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end:"
echo
echo "| what | command | time |"
echo "|---|---|---|"
printf '%s\n' "${rows[@]}"
exit "$status"

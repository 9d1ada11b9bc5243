#!/usr/bin/env bash
# A short run of every benchmark (bench/run.sh --quick, in its own Release
# build without the tests), so that they keep measuring what they claim to.
# It prints the table but never fails on a time: only when a row could not
# be measured at all. A row that cannot be measured here (the channels
# without a stand-in board) is named as skipped, with the reason. About
# half a minute on 2 cores.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="build-bench-quick"
RTS_SKIP_APT=1 RTS_BENCH_BUILD=$build timeout 600 bash bench/run.sh --quick
awk -F ' [|] ' '$2 == "not measured" { sub(/^[|] /, "", $1); print "70-bench: SKIP: " $1 ": " $4 }' \
  "$build/bench/results/table.md"

#!/usr/bin/env bash
# A short run of every benchmark (bench/run.sh --quick, in its own Release
# build without the tests), so that they keep measuring what they claim to.
# It prints the table but never fails on a time: only when a row could not
# be measured at all. About half a minute on 2 cores.
set -euo pipefail
cd "$(dirname "$0")/../.."
RTS_SKIP_APT=1 RTS_BENCH_BUILD=build-bench-quick timeout 600 bash bench/run.sh --quick

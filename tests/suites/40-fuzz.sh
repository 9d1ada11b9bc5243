#!/usr/bin/env bash
# A bounded run (60 s) of the libFuzzer fuzzer of the privileged firmware
# path and name writes, on the stand-in board: every string must reach the
# file exactly, with one line feed, or be refused with nothing run. Prints
# the number of executions.
#
# A long run, from the repository root after a build in ./build:
#   mkdir -p build/fuzz-corpus
#   tests/board/standin-board build/tests/fuzz/fuzz_privileged_write \
#       -dict=tests/fuzz/shell.dict -max_len=300 -close_fd_mask=1 \
#       -max_total_time=3600 -print_final_stats=1 -artifact_prefix=build/fuzz- \
#       build/fuzz-corpus tests/fuzz/seeds
set -euo pipefail
# where run_all.sh built the module
build=$(realpath -m "${RTS_BUILD_DIR:-$(dirname "$0")/../../build}")
cd "$(dirname "$0")/../.."
# shellcheck source=tests/lib/root.sh
. tests/lib/root.sh
fuzzer=$build/tests/fuzz/fuzz_privileged_write
seconds=${RTS_FUZZ_SECONDS:-60}
if [ ! -x "$fuzzer" ]; then
    echo "40-fuzz: SKIP: $fuzzer was not built (it needs clang++ with libFuzzer:" \
         "packages clang and libclang-rt-14-dev)"
    exit 0
fi
corpus=$build/fuzz-corpus
mkdir -p "$corpus"
log=$build/fuzz-last-run.log
status=0
tests/lib/board-as-root "$fuzzer" -dict=tests/fuzz/shell.dict -max_len=300 \
    -close_fd_mask=1 -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$build/fuzz-" \
    "$corpus" tests/fuzz/seeds >"$log" 2>&1 || status=$?
# The board's root wrote the new inputs into the corpus, and any failing one
# beside it.
rts_hand_back "$build"/fuzz-*
if [ "$status" = 77 ]; then
    # The board's own lines: its SKIP line with the reason, and what to do.
    grep -h '^standin-board: ' "$log" || echo "40-fuzz: SKIP: no stand-in board here"
    exit 0
fi
if [ "$status" != 0 ]; then
    tail -n 40 "$log"
    echo "40-fuzz: FAILED (status $status); the input that failed is in the log above"
    exit 1
fi
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
echo "40-fuzz: ${runs:-?} executions in ${seconds} s, every one written exactly or refused with nothing run"

#!/usr/bin/env bash
# A bounded run (60 s) of the libFuzzer fuzzer of the privileged firmware
# path and name writes, on the stand-in board: every string must reach the
# file exactly (with a line feed after a name), or be refused with nothing
# run. Prints the number of executions. The fuzzer is a target of the sanitizer build
# (clang), which this builds where it is missing: only the fuzzer itself.
#
# A long run, from the repository root:
#   RTS_FUZZ_SECONDS=3600 bash tests/suites/40-fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$PWD/build-sanitize
# shellcheck source=tests/lib/root.sh
. tests/lib/root.sh
fuzzer=$build/tests/fuzz/fuzz_privileged_write
seconds=${RTS_FUZZ_SECONDS:-60}
if ! configured=$(cmake --preset sanitizers 2>&1); then
    echo "40-fuzz: SKIP: the sanitizer build cannot be configured here (it needs clang):" \
         "$(grep -m1 -i error <<<"$configured" || true)"
    exit 0
fi
if ! grep -qx 'RTS_CLANG_LINKS_LIBFUZZER:INTERNAL=1' "$build/CMakeCache.txt"; then
    echo "40-fuzz: SKIP: no fuzzer in $build (it needs clang++ with libFuzzer:" \
         "packages clang and libclang-rt-14-dev)"
    exit 0
fi
cmake --build --preset sanitizers --target fuzz_privileged_write >/dev/null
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

#!/usr/bin/env bash
# memcheck over a whole life of the module (no invalid access, no definite
# leak from the module), and DRD over the native test of the frame-table
# lock that shares frames between a task and its copy.
set -euo pipefail
build=${RTS_BUILD_DIR:-build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# PYTHONMALLOC=malloc lets memcheck see every Python allocation.
env LD_PRELOAD="$build/tests/libstandin_os.so" RTS_STANDIN_PAUSE_US=200 PYTHONMALLOC=malloc \
    PYTHONPATH="$build/python" \
    valgrind --error-exitcode=3 --leak-check=full --show-leak-kinds=definite \
             --errors-for-leak-kinds=none --num-callers=40 --log-file="$log" \
    /usr/bin/python3 tests/valgrind/lifecycle.py
grep -E "ERROR SUMMARY|definitely lost:" "$log"
/usr/bin/python3 tests/valgrind/definite_leaks_from_module.py "$log"

# Workers that spin over an empty table starve under DRD's scheduling, so
# only the test whose workers always find a frame runs here.
env RTS_STANDIN_PAUSE_US=1000 PYTHONMALLOC=malloc \
    valgrind --tool=drd --error-exitcode=3 --suppressions=tests/valgrind/drd.supp \
             --log-file="$log" \
    "$build/tests/native_tests" --gtest_filter='MonitoringTask.CopyRefersToTheSameFrames*'
grep "ERROR SUMMARY" "$log"

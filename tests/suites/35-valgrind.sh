#!/usr/bin/env bash
# memcheck over a whole life of the module (no invalid access, no definite
# leak from the module), and DRD over the native test of the frame-table
# lock that shares frames between a task and its copy. When valgrind fails,
# its log is printed.
#
#   RTS_BUILD_DIR=dir   the build to check (default: build)
set -euo pipefail
build=$(realpath -m "${RTS_BUILD_DIR:-$(dirname "$0")/../../build}")
cd "$(dirname "$0")/../.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Runs valgrind with its log in $log; prints the log and fails if valgrind
# or the program under it does.
run_valgrind() {
  local status=0
  valgrind --log-file="$log" "$@" || status=$?
  if [ "$status" != 0 ]; then
    cat "$log"
    echo "35-valgrind: valgrind $* failed (status $status); its log is above"
    exit 1
  fi
}

# PYTHONMALLOC=malloc lets memcheck see every Python allocation.
LD_PRELOAD="$build/tests/libstandin_os.so" RTS_STANDIN_PAUSE_US=200 PYTHONMALLOC=malloc \
PYTHONPATH="$build/python" \
  run_valgrind --error-exitcode=3 --leak-check=full --show-leak-kinds=definite \
               --errors-for-leak-kinds=none --num-callers=40 \
               /usr/bin/python3 tests/valgrind/lifecycle.py
grep -E "ERROR SUMMARY|definitely lost:" "$log"
/usr/bin/python3 tests/valgrind/definite_leaks_from_module.py "$log"

# Workers that spin over an empty table starve under DRD's scheduling, so
# only the test whose workers always find a frame runs here.
RTS_STANDIN_PAUSE_US=1000 PYTHONMALLOC=malloc \
  run_valgrind --tool=drd --error-exitcode=3 --suppressions=tests/valgrind/drd.supp \
               "$build/tests/native_tests" --gtest_filter='MonitoringTask.CopyRefersToTheSameFrames*'
grep "ERROR SUMMARY" "$log"

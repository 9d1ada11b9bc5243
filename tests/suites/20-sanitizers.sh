#!/usr/bin/env bash
# The whole CTest suite again, against an AddressSanitizer and
# UndefinedBehaviorSanitizer build of the module. Any finding fails the run.
# Built with clang: GCC 12's AddressSanitizer fails its own stack check when
# a worker is cancelled in its pause. Cases that fork stay out: the
# sanitizer's allocator can be left locked in a child forked from a threaded
# parent.
set -euo pipefail
build=build-sanitize
CC=clang CXX=clang++ cmake -S . -B "$build" -DPython3_EXECUTABLE=/usr/bin/python3 -DRTS_SANITIZE=ON \
      -DRTS_BUILD_EXAMPLES=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j"$(nproc)"
# The interpreter's own allocations at exit are not ours to judge: leaks are
# checked under valgrind instead.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export PYTEST_ADDOPTS="-m 'not forks'"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -E '^(symbols|install)'

#!/usr/bin/env bash
# Installs what the tests need (Debian packages), builds the module and runs
# every test: the CTest suites, then each extra suite in tests/suites/ in
# order. Says each step as it starts and its result as it ends, and ends
# with a table of the steps, their results and times. Exits non-zero when
# any step failed (the suites after a failed one still run; nothing runs
# after a failed installation or build).
#
#   bash tests/run_all.sh            everything
#   RTS_SKIP_APT=1 bash tests/...    without the package installation
set -euo pipefail
cd "$(dirname "$0")/.."
export PYTHON=/usr/bin/python3
jobs=$(nproc)
results=()
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# step NAME COMMAND...: runs the command, its output shown as it comes.
step() {
    local name=$1 start=$SECONDS status=0 note=""
    shift
    echo
    echo "=== $name"
    "$@" 2>&1 | tee "$log" || status=$?
    if [ "$status" = 0 ]; then
        note=$(step_note "$name")
        echo "=== $name: passed${note:+ ($note)} in $((SECONDS - start)) s"
        results+=("$(printf '%-22s %-8s %6d s  %s' "$name" passed $((SECONDS - start)) "$note")")
    else
        failed=1
        echo "=== $name: FAILED (status $status) in $((SECONDS - start)) s"
        results+=("$(printf '%-22s %-8s %6d s' "$name" FAILED $((SECONDS - start)))")
    fi
    return "$status"
}

# What a passed step left out, from its output: CTest's skipped tests, a
# suite's SKIP line.
step_note() {
    if [ "$1" = ctest ]; then
        grep -oE 'Test +#[0-9]+: [^ ]+ .*Skipped' "$log" | awk '{print $3}' | paste -sd, - |
            sed 's/^./skipped: &/'
    else
        grep -m1 -oE 'SKIP: .*' "$log" | cut -c1-60 || true
    fi
}

summary() {
    echo
    echo "=== summary"
    printf '%-22s %-8s %8s\n' step result time
    printf '%s\n' "${results[@]}"
    echo "total: $((SECONDS / 60)) min $((SECONDS % 60)) s"
}

board_check() {
    # The board tests skip when the board cannot be made: say why, once.
    if tests/board/standin-board true; then
        echo "stand-in board: available"
    else
        echo "stand-in board: the tests that need it will be skipped (reason above)"
    fi
}

configure_and_build() {
    cmake -S . -B build -DPython3_EXECUTABLE="$PYTHON" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
        cmake --build build -j"$jobs"
}

if ! step packages bash tests/install_packages.sh ||
    ! step build configure_and_build; then
    summary
    echo "Stopped: nothing can be tested without the packages and the build."
    exit 1
fi
board_check || true
step ctest ctest --test-dir build --output-on-failure -j"$jobs" || true
for suite in tests/suites/*.sh; do
    [ -e "$suite" ] || continue
    name=${suite#tests/suites/}
    step "${name%.sh}" bash "$suite" || true
done
summary
if [ "$failed" = 0 ]; then
    echo "All tests passed."
else
    echo "Some tests FAILED: see the steps marked FAILED above."
    exit 1
fi

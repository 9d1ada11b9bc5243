#!/usr/bin/env bash
# The suites on a machine whose every core is busy: the Python suite (CTest
# python and python_devmode) 10 times in a row, then the armhf suite under
# emulation 3 times in a row, while stress-ng keeps one busy worker per core.
# A test that leans on a quiet machine (a timing, a worker's phase) fails
# here. Stops at the first failure; prints a table of runs and times.
#
#   bash tests/stress.sh            (after bash tests/run_all.sh, or with
#                                    the packages of tests/apt-packages.txt)
#   RTS_STRESS_PYTHON_RUNS=N RTS_STRESS_ARMHF_RUNS=N bash tests/stress.sh
set -euo pipefail
cd "$(dirname "$0")/.."
python_runs=${RTS_STRESS_PYTHON_RUNS:-10}
armhf_runs=${RTS_STRESS_ARMHF_RUNS:-3}
command -v stress-ng >/dev/null ||
    { echo "stress: stress-ng not found: bash tests/install_packages.sh installs it" >&2; exit 1; }

cmake -S . -B build -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

stress-ng --cpu 0 --quiet &
load=$!
trap 'kill "$load" 2>/dev/null; wait "$load" 2>/dev/null || true' EXIT
echo "stress: stress-ng keeps all $(nproc) cores busy (pid $load)"

results=()
run() {  # NAME COMMAND...
    local name=$1 start=$SECONDS
    shift
    echo "=== $name"
    if "$@"; then
        results+=("$(printf '%-26s passed %6d s' "$name" $((SECONDS - start)))")
    else
        results+=("$(printf '%-26s FAILED %6d s' "$name" $((SECONDS - start)))")
        printf '%s\n' "${results[@]}"
        exit 1
    fi
}
for i in $(seq "$python_runs"); do
    run "python suite $i/$python_runs" \
        ctest --test-dir build -R '^python(_devmode)?$' -j2 --output-on-failure
done
for i in $(seq "$armhf_runs"); do
    run "armhf suite $i/$armhf_runs" bash tests/suites/50-armhf.sh
done
echo
printf '%s\n' "${results[@]}"
echo "stress: every run passed with every core busy"

#!/usr/bin/env bash
# The suites on a machine whose every core is busy, while stress-ng keeps one
# busy worker per core: the whole Python suite (CTest python) 10 times in a
# row, the lifetime tier with every run of its rows and the exit programs'
# hundreds (ctest --preset lifetime) 3 times, then the armhf suite under
# emulation 3 times. A test that leans on a quiet machine (a timing, a
# worker's phase) fails here. Stops at the first failure; prints a table of
# runs and times.
#
#   bash tests/stress.sh            (after bash tests/run_all.sh, or with
#                                    the packages of tests/apt-packages.txt)
#   RTS_STRESS_PYTHON_RUNS=N RTS_STRESS_LIFETIME_RUNS=N RTS_STRESS_ARMHF_RUNS=N \
#       bash tests/stress.sh
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tests/lib/steps.sh
. tests/lib/steps.sh
# shellcheck source=tests/lib/build.sh
. tests/lib/build.sh
python_runs=${RTS_STRESS_PYTHON_RUNS:-10}
lifetime_runs=${RTS_STRESS_LIFETIME_RUNS:-3}
armhf_runs=${RTS_STRESS_ARMHF_RUNS:-3}
command -v stress-ng >/dev/null ||
    { echo "stress: stress-ng not found: bash tests/install_packages.sh installs it" >&2; exit 1; }
rts_root_ask || echo "stress: $rts_no_root: the tests that need root are skipped; $rts_admin_advice"
rts_root_keep

rts_preset_build default >/dev/null

stress-ng --cpu 0 --quiet &
load=$!
trap 'kill "$load" 2>/dev/null; wait "$load" 2>/dev/null || true' EXIT
echo "stress: stress-ng keeps all $(nproc) cores busy (pid $load)"

run() {  # NAME COMMAND...: stops at the first failure
    rts_step "$@" || { rts_steps_summary; exit 1; }
}
for i in $(seq "$python_runs"); do
    run "python suite $i/$python_runs" ctest --preset default -R '^python$'
done
for i in $(seq "$lifetime_runs"); do
    run "lifetime tier $i/$lifetime_runs" ctest --preset lifetime
done
for i in $(seq "$armhf_runs"); do
    run "armhf suite $i/$armhf_runs" bash tests/suites/50-armhf.sh
done
rts_steps_summary
echo "stress: every run passed with every core busy"

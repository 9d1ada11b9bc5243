#!/usr/bin/env bash
# Installs what the tests need (Debian packages), builds the module and runs
# every test: the CTest suites, then each extra suite in tests/suites/ in
# order. Says each step as it starts and its result as it ends, and ends
# with a table of the steps, their results and times, and all of what a
# step skipped and why. Exits non-zero when any step failed (the suites
# after a failed one still run; nothing runs after a failed installation or
# build); a skipped step is not a failure.
#
#   bash tests/run_all.sh            everything
#   RTS_SKIP_APT=1 bash tests/...    without the package installation
#
# As root, or as a user who may use sudo: the steps that need root run
# through it, and sudo asks for the password (where it asks at all) once,
# here at the start.
set -euo pipefail
cd "$(dirname "$0")/.."
export PYTHON=/usr/bin/python3
# shellcheck source=tests/lib/steps.sh
. tests/lib/steps.sh
# shellcheck source=tests/lib/build.sh
. tests/lib/build.sh

# Asked first, so that a password is typed at the start, not minutes in.
root=1
rts_root_ask || root=0
rts_root_keep

# CTest, every tier (the default test preset: all but the release suites,
# which are the steps after it), after a word on the stand-in board: where
# it cannot be made, it says why (its SKIP line, this step's reason) and
# the tests that need it are skipped.
ctest_with_board() {
  if tests/lib/board-as-root true; then
    echo "stand-in board: available"
  else
    echo "stand-in board: the tests that need it will be skipped (reason above)"
  fi
  ctest --preset default -j"$(nproc)"
}

if ! rts_step packages bash tests/install_packages.sh ||
  ! rts_step build rts_preset_build default; then
  rts_steps_summary
  echo "Stopped: nothing can be tested without the packages and the build."
  exit 1
fi
if [ "$root" = 0 ]; then
  echo
  echo "run_all: $rts_no_root, so what needs root is skipped: the stand-in board's tests" \
       "where it cannot be made without root, and the armhf, emulated-board and" \
       "Debian-package suites; $rts_admin_advice"
fi
rts_step ctest ctest_with_board || true
for suite in tests/suites/*.sh; do
  [ -e "$suite" ] || continue
  name=${suite#tests/suites/}
  rts_step "${name%.sh}" bash "$suite" || true
done
rts_steps_summary
if [ "$rts_steps_failed" != 0 ]; then
  echo "Some tests FAILED: see the steps marked FAILED above."
  exit 1
elif [ "$rts_steps_skipped" != 0 ]; then
  echo "No test failed; the steps marked skipped left out what the table says."
else
  echo "All tests passed."
fi

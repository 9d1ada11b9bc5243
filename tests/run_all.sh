#!/usr/bin/env bash
# Installs what the tests need (Debian packages), builds the module and runs
# every test: the CTest suites, then each extra suite in tests/suites/ in
# order. Exits non-zero on the first failure.
#
#   bash tests/run_all.sh            everything
#   RTS_SKIP_APT=1 bash tests/...    without the package installation
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export PYTHON=/usr/bin/python3

bash tests/install_packages.sh

jobs=$(nproc)
cmake -S . -B build -DPython3_EXECUTABLE="$PYTHON" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

for suite in tests/suites/*.sh; do
  [ -e "$suite" ] || continue
  echo "=== ${suite#tests/suites/}"
  (cd "$root" && bash "$suite")
done
echo "All tests passed."

#!/usr/bin/env bash
# pip, offline, with Debian's setuptools and wheel: `pip install .` and
# `pip wheel .` from a clean copy of the tree, each into its own venv made with
# --system-site-packages. The module then imports from another directory, its
# stubs serve mypy there, and uninstalling leaves nothing behind.
set -euo pipefail
cd "$(dirname "$0")/../.."
python=${PYTHON:-/usr/bin/python3}
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src" "$work/elsewhere" "$work/wheels"

# What a clone holds (tracked and new files, nothing ignored: no build trees).
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    tar -C "$root" --null --ignore-failed-read -T - -cf - | tar -C "$work/src" -xf -
else
  tar -C "$root" --exclude='./build*' -cf - . | tar -C "$work/src" -xf -
fi
cp examples/monitor_app.py "$work/elsewhere/"

# As on a fresh machine: no package index, no pip configuration of this one.
unset "${!PIP_@}"
export PIP_CONFIG_FILE=/dev/null PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
pip_offline() { timeout 600 "$1" -m pip "${@:2}"; }

check_installed() {  # venv python
  (cd "$work/elsewhere" && "$1" - <<'PY'
import sys, sysconfig
import rt_service
site = sysconfig.get_paths()["platlib"]
assert rt_service.__file__.startswith(site), (rt_service.__file__, site)
answer = rt_service.RT_Service().getMonitoringStatus("x")
assert answer == "Start", answer
print(f"imported {rt_service.__file__} from {sys.prefix}: getMonitoringStatus answers {answer!r}")
PY
  cd "$work/elsewhere" && timeout 300 "$1" -m mypy --strict --python-version 3.10 \
    --cache-dir="$work/mypy-cache" monitor_app.py)
}

echo "--- pip install --no-build-isolation ."
"$python" -m venv --system-site-packages "$work/venv-install"
(cd "$work/src" && pip_offline "$work/venv-install/bin/python" install --no-build-isolation .)
check_installed "$work/venv-install/bin/python"
pip_offline "$work/venv-install/bin/python" uninstall -y rt_service
if leftover=$(cd "$work/venv-install" && find . -path '*rt_service*' | grep .); then
  echo "pip uninstall left files behind:"; echo "$leftover"; exit 1
fi

echo "--- pip wheel --no-build-isolation --no-deps ."
(cd "$work/src" && pip_offline "$work/venv-install/bin/python" wheel --no-build-isolation --no-deps \
  -w "$work/wheels" .)
wheel=$(echo "$work"/wheels/rt_service-*.whl)
"$python" - "$wheel" <<'PY'
import sys, sysconfig, zipfile
names = set(zipfile.ZipFile(sys.argv[1]).namelist())
module = "rt_service" + sysconfig.get_config_var("EXT_SUFFIX")
wanted = {module, "rt_service-stubs/__init__.pyi", "rt_service-stubs/py.typed"}
payload = {n for n in names if ".dist-info/" not in n}
assert payload == wanted, f"wheel holds {sorted(payload)}, expected {sorted(wanted)}"
print(f"{sys.argv[1].rsplit('/', 1)[-1]}: {', '.join(sorted(payload))}")
PY
"$python" -m venv --system-site-packages "$work/venv-wheel"
pip_offline "$work/venv-wheel/bin/python" install "$wheel"
check_installed "$work/venv-wheel/bin/python"

echo "--- the example application against the installed module, with the stand-in pause"
(cd "$work/elsewhere" && LD_PRELOAD="${RTS_STANDIN_LIB:-$root/build/tests/libstandin_os.so}" RTS_STANDIN_PAUSE_US=5000 \
  timeout 120 "$work/venv-wheel/bin/python" monitor_app.py --publications 3 --timeout 60) |
  tee "$work/example.out"
grep -q '^  publication 3 after .* s: id "cpu-load", [0-9]* items' "$work/example.out"

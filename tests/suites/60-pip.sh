#!/usr/bin/env bash
# pip, offline, with Debian's setuptools and wheel: `pip install .` and
# `pip wheel .` from a clean copy of the tree, each into its own venv made with
# --system-site-packages. The module then imports from another directory, its
# stubs serve mypy there, and uninstalling leaves nothing behind. Then what
# goes wrong ends in one line that says what to do: a plain venv (no wheel),
# and a Boost.Python built for another Python than the interpreter's.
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

# What goes wrong, each ending in one line that says what to do.
# expect_failure WHAT PATTERN COMMAND...: the command fails, and a line of
# its output matches the extended regular expression PATTERN.
expect_failure() {
  local what=$1 pattern=$2 status=0
  shift 2
  "$@" >"$work/failure.log" 2>&1 || status=$?
  if [ "$status" = 0 ] || ! grep -Eq "$pattern" "$work/failure.log"; then
    tail -n 30 "$work/failure.log"
    echo "$what: expected a failure with a line matching: $pattern"
    return 1
  fi
  echo "$what: $(grep -Eo "$pattern.*" "$work/failure.log" | head -n 1 | sed 's/^ *//')"
}

echo "--- pip from a plain venv (no wheel): says to install it or use --system-site-packages"
"$python" -m venv "$work/venv-plain"
(cd "$work/src" && expect_failure "plain venv" \
  "^ *rt_service: building with pip needs the package 'wheel'.*pip install wheel, or make the venv with --system-site-packages" \
  pip_offline "$work/venv-plain/bin/python" install --no-build-isolation .)

# A Boost.Python built for another Python version than the interpreter's:
# Boost's CMake files for it, as they would be for Python 3.9 (the same
# files, every 3.11 in them and in their names made 3.9), through pip.
boost_config=$(echo /usr/lib/*/cmake/boost_python-*/boost_python-config.cmake)
boost_dir=$(dirname "$boost_config")
standin_boost=$work/boost-cmake/$(basename "$boost_dir")
mkdir -p "$standin_boost"
ln -s "$(dirname "$boost_dir")"/BoostDetectToolset-*.cmake "$work/boost-cmake/"
own=$("$python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
for file in "$boost_dir"/*.cmake; do
  name=$(basename "$file")
  sed "s/py$own/py3.9/g; s/\"$own\"/\"3.9\"/g; s/python${own/./}/python39/g" "$file" \
    >"$standin_boost/${name/py$own/py3.9}"
done
echo "--- pip against a Boost.Python built for Python 3.9 (stand-in CMake files): says which Python to use"
(cd "$work/src" && CMAKE_ARGS="-Dboost_python_DIR=$standin_boost" expect_failure "Boost.Python for 3.9" \
  "^ *rt_service: this Boost.Python is built for Python 3\\.9, not for Python $own \\(.*\\): use a Python 3\\.9 interpreter" \
  pip_offline "$work/venv-install/bin/python" install --no-build-isolation .)

# And with a real interpreter of another minor version, where the machine has
# one (pyenv's, Debian's): the CMake configure that pip's build runs. Its own
# venv would lack setuptools and wheel offline, so pip cannot be used there.
other=""
for candidate in "$HOME"/.pyenv/versions/*/bin/python3 /usr/bin/python3.[0-9]*; do
  [ -x "$candidate" ] || continue
  version=$("$candidate" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")' 2>/dev/null) || continue
  # within requires-python, and without a Boost.Python of its own
  case "$version" in 3.10|3.11|3.12) ;; *) continue ;; esac
  if ! compgen -G "$boost_dir/libboost_python-variant-*-py$version.cmake" >/dev/null; then
    other=$candidate
    break
  fi
done
if [ -n "$other" ]; then
  echo "--- CMake with Python $version ($other), for which no Boost.Python is built here"
  expect_failure "Python $version" \
    "^ *rt_service: this Boost.Python is built for Python $own, not for Python $version \\(.*\\): use " \
    cmake -S "$work/src" -B "$work/build-other" -DPython3_EXECUTABLE="$other" \
      -DRTS_BUILD_TESTS=OFF -DRTS_BUILD_EXAMPLES=OFF -DRTS_BUILD_TOOLS=OFF
else
  echo "--- no interpreter here of a version without a Boost.Python (3.10 to 3.12): the stand-in above stands for one"
fi

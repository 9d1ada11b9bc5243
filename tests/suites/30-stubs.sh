#!/usr/bin/env bash
# The type stubs against the module built in ./build: stubtest compares every
# name and kind; mypy and pyright (strict, from npm, pinned in
# tests/stubs/package-lock.json) check the stubs, the examples and a file of
# accepted and refused uses; and every stub parameter must be positional-only
# (stubtest cannot see that: Boost.Python functions carry no signature).
set -euo pipefail
cd "$(dirname "$0")/../.."
python=${PYTHON:-/usr/bin/python3}
cache=$(mktemp -d)
trap 'rm -rf "$cache"' EXIT
export MYPYPATH=$PWD/python PYTHONPATH=$PWD/build/python

timeout 300 "$python" -m mypy.stubtest --concise --allowlist tests/stubtest-allowlist.txt rt_service
echo "stubtest: the stubs match the built module"
timeout 300 "$python" -m mypy --strict --warn-unused-ignores --python-version 3.10 \
  --cache-dir="$cache" python/rt_service.pyi examples/*.py examples/board_app/board_app.py tests/stubs/usage.py

# pyright, unless it cannot be had here: then the suite says why (a SKIP
# line) and runs the rest.
pyright() {
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "30-stubs: SKIP: pyright: no Node.js and npm on PATH" \
      "(bash tests/install_packages.sh installs Debian's nodejs and npm)"
    return 0
  fi
  # npm ci starts from scratch each time; skip it when the pinned pyright is in place.
  pinned() { node -p "require('./tests/stubs/$1').$2" 2>/dev/null || true; }
  if [ "$(pinned package-lock.json "packages['node_modules/pyright'].version")" \
       != "$(pinned node_modules/pyright/package.json version)" ]; then
    # Without the registry that is no failure of the stubs: say so and go on.
    local ping code
    if ! ping=$(cd tests/stubs && timeout 120 npm ping --fetch-retries=0 --loglevel=error 2>&1); then
      code=$(echo "$ping" | sed -nE 's/^npm (ERR!|error) code //p' | head -n1)
      echo "30-stubs: SKIP: pyright: the npm registry cannot be reached to fetch it" \
        "(npm ping: ${code:-no answer in 120 s})"
      return 0
    fi
    (cd tests/stubs && timeout 600 npm ci --no-audit --no-fund --loglevel=error)
  fi
  # The interpreter's search path (with PYTHONPATH) lets pyright find the
  # built module beside its stubs; --warnings makes a warning fail the run.
  timeout 300 node tests/stubs/node_modules/pyright/index.js \
    --pythonpath "$python" --project tests/stubs --warnings
}
pyright

"$python" - python/rt_service.pyi <<'PY'
import ast, sys
path = sys.argv[1]
loose = [
    f"{path}:{node.lineno}: {node.name}() has parameters that can be passed by keyword"
    for node in ast.walk(ast.parse(open(path, encoding="utf-8").read()))
    if isinstance(node, ast.FunctionDef)
    and (node.args.args or node.args.kwonlyargs or node.args.kwarg)
]
print("\n".join(loose) or "every stub parameter is positional-only")
sys.exit(1 if loose else 0)
PY

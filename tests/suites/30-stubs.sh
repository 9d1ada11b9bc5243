#!/usr/bin/env bash
# The type stubs against the module built in ./build: stubtest compares every
# name and kind, mypy checks the stubs, the examples and a file of accepted and
# refused uses, and every stub parameter must be positional-only (stubtest
# cannot see that: Boost.Python functions carry no signature).
set -euo pipefail
cd "$(dirname "$0")/../.."
python=${PYTHON:-/usr/bin/python3}
cache=$(mktemp -d)
trap 'rm -rf "$cache"' EXIT
export MYPYPATH=$PWD/python PYTHONPATH=$PWD/build/python

timeout 300 "$python" -m mypy.stubtest --concise --allowlist tests/stubtest-allowlist.txt rt_service
echo "stubtest: the stubs match the built module"
timeout 300 "$python" -m mypy --strict --warn-unused-ignores --python-version 3.10 \
  --cache-dir="$cache" python/rt_service.pyi examples/*.py tests/stubs/usage.py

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

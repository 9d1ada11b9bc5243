#!/usr/bin/env bash
# Installs the Debian packages of the named lists that are not installed
# yet, as root or through sudo, saying what it does.
#
#   bash tests/install_packages.sh [LIST...]     default: build tests
#
#   build   tests/apt-packages-build.txt: what the build and the
#           demonstration need
#   tests   tests/apt-packages.txt: what the tests need besides, and
#           Debian's nodejs and npm where no npm is on PATH
#   bench   bench/apt-packages.txt: what bench/run.sh needs besides
#
# RTS_SKIP_APT=1 skips it on a machine that has them.
set -euo pipefail
[ "${RTS_SKIP_APT:-0}" = 1 ] && exit 0
cd "$(dirname "$0")/.."
# shellcheck source=tests/lib/root.sh
. tests/lib/root.sh
[ $# -gt 0 ] || set -- build tests

packages=()
files=()
for list in "$@"; do
  case $list in
    build) file=tests/apt-packages-build.txt ;;
    tests) file=tests/apt-packages.txt ;;
    bench) file=bench/apt-packages.txt ;;
    *) echo "install_packages: unknown list $list (build, tests or bench)" >&2; exit 2 ;;
  esac
  mapfile -t -O "${#packages[@]}" packages < <(grep -hv '^\s*#' "$file" | xargs -n1)
  files+=("$file")
done
# Debian's Node.js and npm, for the second stub checker, only where no npm
# is on PATH: a Node.js from elsewhere brings its own npm, which Debian's
# npm conflicts with.
node=""
if [[ " $* " == *" tests "* ]] && ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
  node=" with nodejs and npm"
fi
# What every count below is of, said the same way each time.
named="${files[*]}"
lists="the ${#packages[@]} packages of ${named// / and }$node"

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null | grep -qx installed ||
    missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "packages: all $lists are installed"
  exit 0
fi

if ! rts_root_ask; then
  echo "packages: installing ${#missing[@]} of $lists (${missing[*]}) needs root, and" \
       "$rts_no_root: an administrator would install them (as root: bash" \
       "tests/install_packages.sh $*), or $rts_let_sudo" >&2
  exit 1
fi
# sudo leaves most of the environment behind: hand apt its front end.
apt=(rts_as_root env DEBIAN_FRONTEND=noninteractive apt-get)
echo "packages: installing ${#missing[@]} of $lists (${missing[*]}) with their dependencies"
echo "packages: updating the package lists"
"${apt[@]}" update -qq
# A line per package fetched and set up; apt's warnings and errors as they come.
"${apt[@]}" install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}" |
  { grep --line-buffered -E '^(Need to get |After this operation,|Get:[0-9]+ |Setting up )' || true; }
echo "packages: done"

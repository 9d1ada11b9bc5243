#!/usr/bin/env bash
# Installs the Debian packages listed in tests/apt-packages.txt that are not
# installed yet (as root, or through sudo), saying what it does.
# RTS_SKIP_APT=1 skips it on a machine that has them.
set -euo pipefail
[ "${RTS_SKIP_APT:-0}" = 1 ] && exit 0
cd "$(dirname "$0")"
mapfile -t packages < <(grep -hv '^\s*#' apt-packages.txt | xargs -n1)
# Debian's Node.js and npm, for the second stub checker, only where no npm is
# on PATH: a Node.js from elsewhere brings its own npm, which Debian's npm
# conflicts with.
command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${db:Status-Status}\n' "$package" 2>/dev/null | grep -qx installed ||
        missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "packages: all ${#packages[@]} from tests/apt-packages.txt are installed"
    exit 0
fi

# sudo leaves most of the environment behind: hand apt its front end.
apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
if [ "$(id -u)" != 0 ]; then
    # sudo may ask for the password only where someone can type it.
    if ! command -v sudo >/dev/null || ! { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
        echo "packages: ${missing[*]} must be installed, which needs root: run this as root" \
             "or as a user who may use sudo, or have them installed and set RTS_SKIP_APT=1" >&2
        exit 1
    fi
    apt=(sudo "${apt[@]}")
fi
echo "packages: installing ${#missing[@]} of ${#packages[@]} from tests/apt-packages.txt" \
     "(${missing[*]}) with their dependencies"
echo "packages: updating the package lists"
"${apt[@]}" update -qq
# A line per package fetched and set up; apt's warnings and errors as they come.
"${apt[@]}" install -y -q --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}" |
    { grep --line-buffered -E '^(Need to get|After this operation|Get:[0-9]+|Setting up) ' || true; }
echo "packages: done"

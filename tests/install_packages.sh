#!/usr/bin/env bash
# Installs the Debian packages listed in tests/apt-packages.txt (as root, or
# through sudo). RTS_SKIP_APT=1 skips it on a machine that has them.
set -euo pipefail
[ "${RTS_SKIP_APT:-0}" = 1 ] && exit 0
cd "$(dirname "$0")"
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
packages=$(grep -hv '^\s*#' apt-packages.txt | xargs)
# Debian's Node.js and npm, for the second stub checker, only where no npm is
# on PATH: a Node.js from elsewhere brings its own npm, which Debian's npm
# conflicts with.
command -v npm >/dev/null || packages="$packages nodejs npm"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $packages >/dev/null

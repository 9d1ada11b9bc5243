#!/usr/bin/env bash
# Makes the armhf sysroot for the cross build and the emulated test run, from
# Debian's own armhf packages (checked against the archive keyring by
# debootstrap), and the host-side launcher that runs its Python under
# qemu-user. The sysroot's dpkg database lists what it holds (the packages'
# Depends are computed against it: cmake/package-depends.sh), and the
# packages themselves are kept beside it, in DIR-archive, as a local archive
# that apt on the emulated board installs dependencies from.
#
#   bash cmake/make-armhf-sysroot.sh [DIR]          default: sysroot/armhf
#   bash cmake/make-armhf-sysroot.sh --check [DIR]  whether it is made
#
# An existing, complete sysroot is kept (delete DIR to make it anew); a
# non-empty DIR that this script did not make is refused. The archive is the
# one the host's apt uses; RTS_DEBIAN_MIRROR overrides it.
# Needs root (debootstrap), debootstrap, qemu-user-static and a host C
# compiler with a static C library (build-essential).
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = --check ]; then check=1; shift; fi
root=$(realpath -m "${1:-sysroot/armhf}")
suite=bookworm
packages=(
  libc6-dev libstdc++-12-dev
  libboost-python1.74-dev libpython3.11-dev python3.11
  python3-pytest python3-hypothesis
  libgtest-dev
)
launcher="$root/usr/local/bin/python3-emulated"
stamp="$root/.rts-sysroot-complete"
archive="$root-archive"
wanted="$suite ${packages[*]} $(cat tests/armhf/python-launcher.c cmake/debian-archive.sh | sha256sum | cut -d' ' -f1)"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] && [ -x "$launcher" ] && [ -f "$archive/Packages" ]; then
  echo "armhf sysroot: $root (cached)"
  exit 0
fi
if [ "$check" = 1 ]; then
  echo "armhf sysroot: $root is not made, or not for these packages" >&2
  exit 1
fi
if [ "$(id -u)" != 0 ]; then
  echo "make-armhf-sysroot: making $root needs root (debootstrap): run it as root or with sudo" >&2
  exit 1
fi
# Only a sysroot this script made (its stamp) is made anew in place; and a
# run that does not finish removes what it made, so that the next one finds
# an empty folder again rather than a stranger's.
if [ -d "$root" ] && [ -n "$(ls -A "$root")" ] && [ ! -e "$stamp" ]; then
  echo "make-armhf-sysroot: $root is not empty and is not a sysroot this script made;" \
       "name an empty or new folder" >&2
  exit 1
fi
trap '[ -e "$stamp" ] || rm -rf "$root" "$archive"' EXIT

for tool in debootstrap dpkg-deb dpkg-scanpackages cc; do
  if ! command -v "$tool" >/dev/null; then
    echo "make-armhf-sysroot: $tool not found: bash tests/install_packages.sh installs it" >&2
    exit 1
  fi
done

# shellcheck source=cmake/debian-archive.sh
. cmake/debian-archive.sh
# shellcheck disable=SC2034  # read by rts_debian_armhf_unpack
rts_debian_keep=$archive
rts_debian_armhf_unpack make-armhf-sysroot "$root" "$suite" "${packages[@]}"

# qemu-user looks up every absolute path in the sysroot first: leave nothing
# there that must come from the host (devices, /tmp relay files, sysfs).
rm -rf "${root:?}"/dev/* "${root:?}"/proc/* "${root:?}"/sys/* "${root:?}"/tmp/* "${root:?}"/run/*

# The host-side launcher: a static program, so that an LD_PRELOAD meant for
# the armhf processes passes through it untouched. Inside the sysroot's
# /usr so that the interpreter finds its standard library from its path.
mkdir -p "$(dirname "$launcher")"
cc -static -O2 -Wall -Wextra -o "$launcher" tests/armhf/python-launcher.c

echo "$wanted" >"$stamp"
rm -f "$root.log"
echo "armhf sysroot: $root ready"

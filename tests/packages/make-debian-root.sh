#!/usr/bin/env bash
# Makes a clean Debian 12 (amd64) root file system, the minimal base system
# that debootstrap installs (checked against Debian's archive keyring) and
# the archive's package lists, on which the
# Debian packages are installed with apt-get as a user would. Made once and
# kept.
#
#   bash tests/packages/make-debian-root.sh DIR
#
# (tests/suites/65-debian-packages.sh says where it keeps it.)
# An existing, complete root is kept; a non-empty DIR that this script did
# not make is refused. The archive is the one the host's apt uses;
# RTS_DEBIAN_MIRROR overrides it. Needs root and debootstrap.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(realpath -m "${1:?usage: make-debian-root.sh DIR}")
suite=bookworm
stamp="$root/.rts-debian-root-complete"
# shellcheck source=cmake/debian-archive.sh
. cmake/debian-archive.sh

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$suite" ]; then
  echo "Debian root: $root (cached)"
  exit 0
fi
# Only a root this script made (its stamp) is made anew in place; and a run
# that does not finish removes what it made.
if [ -d "$root" ] && [ -n "$(ls -A "$root")" ] && [ ! -e "$stamp" ]; then
  echo "make-debian-root: $root is not empty and was not made by this script;" \
       "name an empty or new folder" >&2
  exit 1
fi
trap '[ -e "$stamp" ] || rm -rf "$root"' EXIT
if ! command -v debootstrap >/dev/null; then
  echo "make-debian-root: debootstrap not found: install the packages in tests/apt-packages.txt" >&2
  exit 1
fi
mirror=$(rts_debian_mirror make-debian-root)
keyring=$(rts_debian_keyring make-debian-root)

rm -rf "$root"
mkdir -p "$(dirname "$root")"
echo "Debian root: fetching $suite into $root from $mirror"
debootstrap --variant=minbase --keyring="$keyring" "$suite" "$root" "$mirror" >"$root.log" 2>&1 || {
  echo "make-debian-root: debootstrap failed; its log:" >&2
  tail -n 30 "$root.log" >&2
  exit 1
}
rm -f "$root"/var/cache/apt/archives/*.deb
# The archive's package lists, so that apt-get resolves dependencies there.
chroot "$root" apt-get update -qq >"$root.log" 2>&1 || {
  echo "make-debian-root: apt-get update in $root failed; its log:" >&2
  tail -n 30 "$root.log" >&2
  exit 1
}
echo "$suite" >"$stamp"
rm -f "$root.log"
echo "Debian root: $root ready"

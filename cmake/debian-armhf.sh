# shellcheck shell=bash
# Sourced by the scripts that make armhf trees from Debian's own packages
# (cmake/make-armhf-sysroot.sh, tests/armhf-system/make-board.sh).
#
#   unpack_debian_armhf NAME ROOT SUITE PACKAGE...
#
# Fetches SUITE's minimal base and PACKAGE... with their dependencies for
# armhf into ROOT (emptied first), checked against the archive keyring by
# debootstrap, and unpacks them. Only debootstrap's first stage runs, which
# runs nothing of the target: no maintainer script has run in ROOT. The
# archive is the one the host's apt uses; RTS_DEBIAN_MIRROR overrides it.
# NAME prefixes the messages. Exits on failure.
unpack_debian_armhf() {
  local name=$1 root=$2 suite=$3
  shift 3
  local mirror=${RTS_DEBIAN_MIRROR:-}
  if [ -z "$mirror" ]; then
    # The first Debian archive URI the host's apt is configured with.
    mirror=$(grep -hsE '^\s*(URIs:|deb\s)' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list \
        /etc/apt/sources.list | grep -v -- '-security' | grep -oE 'https?://[^ ]+' | head -n1 || true)
  fi
  if [ -z "$mirror" ]; then
    echo "$name: no Debian archive found in the host's apt sources;" \
         "set RTS_DEBIAN_MIRROR to one" >&2
    exit 1
  fi

  rm -rf "$root"
  mkdir -p "$(dirname "$root")"
  local include
  include=$(IFS=,; echo "$*")
  echo "$name: fetching into $root from $mirror"
  debootstrap --foreign --arch=armhf --variant=minbase --include="$include" \
    "$suite" "$root" "$mirror" >"$root.log" 2>&1 || {
      echo "$name: debootstrap failed; its log:" >&2
      tail -n 30 "$root.log" >&2
      exit 1
    }
  local deb
  for deb in "$root"/var/cache/apt/archives/*.deb; do
    dpkg-deb -x "$deb" "$root"
  done
  rm -rf "$root"/var/cache/apt/archives/*.deb "$root/debootstrap" "$root.log"
}

# shellcheck shell=bash
# Sourced by the scripts that make Debian roots from the archive.
#
#   mirror=$(rts_debian_mirror SCRIPT-NAME)
#   keyring=$(rts_debian_keyring SCRIPT-NAME)
#   rts_debian_armhf_unpack SCRIPT-NAME ROOT SUITE PACKAGE...
#   rts_debian_register ROOT DEB
#
# rts_debian_mirror prints the Debian archive to fetch from:
# RTS_DEBIAN_MIRROR, or else the first archive URI the host's apt is
# configured with (security archives left out). rts_debian_keyring prints
# Debian's archive keyring, against which debootstrap checks what it
# fetches; without it debootstrap would go on unchecked. Each fails, saying
# so on standard error, when there is none.
rts_debian_mirror() {
  local mirror=${RTS_DEBIAN_MIRROR:-}
  if [ -z "$mirror" ]; then
    mirror=$(grep -hsE '^\s*(URIs:|deb\s)' /etc/apt/sources.list.d/*.sources \
        /etc/apt/sources.list.d/*.list /etc/apt/sources.list |
      grep -v -- '-security' | grep -oE 'https?://[^ ]+' | head -n1 || true)
  fi
  if [ -z "$mirror" ]; then
    echo "$1: no Debian archive found in the host's apt sources; set RTS_DEBIAN_MIRROR to one" >&2
    return 1
  fi
  echo "$mirror"
}

rts_debian_keyring() {
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  if [ ! -f "$keyring" ]; then
    echo "$1: $keyring not found: install debian-archive-keyring (tests/apt-packages.txt)" >&2
    return 1
  fi
  echo "$keyring"
}

# rts_debian_armhf_unpack fetches SUITE's minimal base and PACKAGE... with
# their dependencies for armhf into ROOT (emptied first), checked against the
# keyring, and unpacks them. Only debootstrap's first stage runs, which runs
# nothing of the target: no maintainer script has run in ROOT. Each package
# is entered in ROOT's dpkg database as installed (rts_debian_register), so
# that dpkg and apt there, and dpkg-shlibdeps against it, know what ROOT
# holds. With rts_debian_keep=DIR set, the packages are kept in DIR as a
# local archive with its index (Packages), for apt: "deb [trusted=yes]
# file:DIR ./". Exits on failure, with debootstrap's log.
rts_debian_armhf_unpack() {
  local name=$1 root=$2 suite=$3 mirror keyring include deb
  shift 3
  mirror=$(rts_debian_mirror "$name") || exit 1
  keyring=$(rts_debian_keyring "$name") || exit 1
  rm -rf "$root"
  mkdir -p "$(dirname "$root")"
  include=$(IFS=,; echo "$*")
  echo "$name: fetching $suite for armhf into $root from $mirror"
  debootstrap --foreign --arch=armhf --variant=minbase --keyring="$keyring" \
    --include="$include" "$suite" "$root" "$mirror" >"$root.log" 2>&1 || {
      echo "$name: debootstrap failed; its log:" >&2
      tail -n 30 "$root.log" >&2
      exit 1
    }
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  : >"$root/var/lib/dpkg/status"
  : >"$root/var/lib/dpkg/available"
  for deb in "$root"/var/cache/apt/archives/*.deb; do
    dpkg-deb -x "$deb" "$root"
    rts_debian_register "$root" "$deb"
  done
  if [ -n "${rts_debian_keep:-}" ]; then
    rm -rf "$rts_debian_keep"
    mkdir -p "$rts_debian_keep"
    mv "$root"/var/cache/apt/archives/*.deb "$rts_debian_keep/"
    (cd "$rts_debian_keep" && dpkg-scanpackages --multiversion . 2>/dev/null >Packages)
  fi
  rm -rf "$root"/var/cache/apt/archives/*.deb "$root/debootstrap" "$root.log"
}

# rts_debian_register ROOT DEB: enters the unpacked DEB in ROOT's dpkg
# database as installed and configured: its control fields, its file list
# and the control files that dpkg and dpkg-shlibdeps read (md5sums,
# conffiles, shlibs, symbols, triggers). Maintainer scripts are left out:
# they never ran.
rts_debian_register() {
  local root=$1 deb=$2 admin=$1/var/lib/dpkg package info control
  package=$(dpkg-deb -f "$deb" Package)
  info=$package
  if [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ]; then
    info=$package:$(dpkg-deb -f "$deb" Architecture)
  fi
  dpkg-deb -f "$deb" | sed "/^Package:/a Status: install ok installed" >>"$admin/status"
  echo >>"$admin/status"
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\.||; s|/$||; s|^$|/.|' >"$admin/info/$info.list"
  control=$(mktemp -d)
  dpkg-deb -e "$deb" "$control"
  for file in md5sums conffiles shlibs symbols triggers; do
    [ ! -f "$control/$file" ] || cp "$control/$file" "$admin/info/$info.$file"
  done
  rm -rf "$control"
}

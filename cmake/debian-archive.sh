# shellcheck shell=bash
# Sourced by the scripts that make Debian roots from the archive.
#
#   mirror=$(rts_debian_mirror SCRIPT-NAME)
#   keyring=$(rts_debian_keyring SCRIPT-NAME)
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

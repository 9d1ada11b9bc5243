# shellcheck shell=bash
# Sourced by the scripts that make Debian roots from the archive.
#
#   mirror=$(rts_debian_mirror SCRIPT-NAME)
#
# Prints the Debian archive to fetch from: RTS_DEBIAN_MIRROR, or else the
# first archive URI the host's apt is configured with (security archives
# left out). Fails, saying so on standard error, when there is none.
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

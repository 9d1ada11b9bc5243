#!/usr/bin/env bash
# A native consumer's own Debian package, made as its maintainer would make
# it (debhelper's CMake build of tests/install/consumer, the files in
# tests/packages/consumer-debian/) in a Debian root where python3-rt-service
# and rt-service-dev are installed: dpkg-shlibdeps finds what the program
# depends on (python3-rt-service, through the module's shlibs file), lintian
# finds no error and no warning but those explained in docs/packaging.md
# (no RPATH: the dynamic loader finds the module through its link in the
# library folder), and the installed program runs. The package is purged
# again; what its build needed stays in the root.
#
#   bash tests/packages/consumer-package.sh ROOT
#
# ROOT: a Debian 12 root, mounted with /proc and /dev, whose apt can reach
# the archive; run as root, as tests/suites/65-debian-packages.sh does.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$1
name=rt-service-consumer
src=/tmp/$name
in_root() { chroot "$root" env DEBIAN_FRONTEND=noninteractive "$@"; }
quietly() {  # what, command...: its output only when it fails
  local what=$1 log
  shift
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log"; rm -f "$log"
    echo "consumer package: $what failed"
    return 1
  fi
  rm -f "$log"
}

rm -rf "$root$src"
mkdir -p "$root$src"
cp tests/install/consumer/CMakeLists.txt tests/install/consumer/main.cpp "$root$src/"
cp -r tests/packages/consumer-debian "$root$src/debian"
sed "s/^Upstream-Name: .*/Upstream-Name: $name/" cmake/debian/copyright >"$root$src/debian/copyright"

quietly "apt-get build-dep" in_root apt-get build-dep -y -qq --no-install-recommends "$src/"
quietly "dpkg-buildpackage (dh_shlibdeps runs dpkg-shlibdeps)" \
  in_root sh -c "cd $src && dpkg-buildpackage -b -us -uc"
deb=$(echo "$root"/tmp/"$name"_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "consumer package: $(basename "$deb"), Depends: $depends"
case "$depends" in
  *"python3-rt-service (>= "*) ;;
  *) echo "consumer package: dpkg-shlibdeps did not name python3-rt-service"; exit 1 ;;
esac

status=0
# lintian keeps scratch files in TMPDIR and leaves some behind: keep them in
# the clean root, which goes with the run.
TMPDIR=$root/tmp lintian --fail-on error,warning --suppress-tags-from-file tests/packages/lintian-explained.tags \
  "$deb" >"$root/tmp/$name-lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$root/tmp/$name-lintian.log" || true
if [ "$status" != 0 ]; then
  echo "consumer package: lintian reports an error or an unexplained warning (above)"
  exit 1
fi

quietly "apt-get install" in_root apt-get install -y -qq "/tmp/$(basename "$deb")"
program=$(in_root dpkg -L "$name" | grep '^/usr/bin/')
if readelf -d "$root$program" | grep -E 'RPATH|RUNPATH'; then
  echo "consumer package: $program carries a library search path"
  exit 1
fi
echo "consumer package: lintian clean; installed, $program says: $(in_root "$program")"
echo "consumer package: the loader finds $(in_root ldd "$program" | grep -o 'rt_service[^ ]* => [^ ]*')"
quietly "apt-get purge" in_root apt-get purge -y -qq "$name"

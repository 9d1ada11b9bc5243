#!/usr/bin/env bash
# Prints the Debian dependencies of OBJECT... as dpkg-shlibdeps computes
# them from what the objects need, against the packages installed in ROOT
# (/ for the host, or the armhf sysroot, whose dpkg database
# cmake/make-armhf-sysroot.sh writes): one line, "pkg (>= version), ...".
#
#   package-depends.sh ARCH ROOT MODULE SHLIBS OBJECT...
#
# MODULE is the module (OBJECT... may need it, as rtsctl does) and SHLIBS
# the shlibs file of the package that holds it, python3-rt-service, which
# no dependency names. dpkg-shlibdeps asks the host's dpkg database for the
# package of each library; for ROOT's, each library that the objects need
# is laid out with its package's symbols and shlibs files as a package being
# built, where dpkg-shlibdeps looks first.
set -euo pipefail
arch=$1 root=$2 module=$3 shlibs=$4
shift 4
objects=()
for object in "$@"; do objects+=("$(realpath "$object")"); done
root=${root%/}
admin=$root/var/lib/dpkg
if [ ! -f "$admin/status" ]; then
  echo "package-depends: $root has no dpkg database ($admin/status): make the sysroot again" \
       "(bash cmake/make-armhf-sysroot.sh)" >&2
  exit 1
fi
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debian"
printf 'Source: rt-service\n\nPackage: python3-rt-service\nArchitecture: any\n' >"$work/debian/control"

# package NAME SOURCE-PATH LINK-PATH: a package tree for one library.
package() {
  local tree=$work/debian/$1
  mkdir -p "$tree/DEBIAN" "$tree$(dirname "$3")"
  ln -sf "$2" "$tree$3"
}
own=python3-rt-service
package $own "$(realpath "$module")" "/usr/lib/$multiarch/$(basename "$module")"
cp "$shlibs" "$work/debian/$own/DEBIAN/shlibs"

if [ -n "$root" ]; then
  needed=$(for object in "${objects[@]}"; do
    LC_ALL=C readelf -d "$object" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
  done | sort -u)
  for soname in $needed; do
    [ "$soname" != "$(basename "$module")" ] || continue
    found=
    for dir in "/lib/$multiarch" "/usr/lib/$multiarch" /lib /usr/lib; do
      list=$(grep -lxF "$dir/$soname" "$admin"/info/*.list 2>/dev/null | head -n1) || true
      if [ -n "$list" ]; then found=$dir; break; fi
    done
    if [ -z "$found" ]; then
      echo "package-depends: no package in $root holds $soname, which $* need" >&2
      exit 1
    fi
    info=${list%.list}
    name=$(basename "$info")
    package "${name%%:*}" "$root$found/$soname" "$found/$soname"
    for control in symbols shlibs; do
      [ ! -f "$info.$control" ] || cp "$info.$control" "$work/debian/${name%%:*}/DEBIAN/$control"
    done
  done
fi

(cd "$work" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O -x$own "${objects[@]}" 2>"$work/errors") |
  sed -n 's/^shlibs:Depends=//p' >"$work/depends" || true
if [ ! -s "$work/depends" ]; then
  echo "package-depends: dpkg-shlibdeps found no dependencies for $*:" >&2
  cat "$work/errors" >&2
  exit 1
fi
cat "$work/depends"

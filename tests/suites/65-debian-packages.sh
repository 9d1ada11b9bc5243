#!/usr/bin/env bash
# The Debian packages, for the host (amd64) and for the board (armhf): cpack
# makes python3-rt-service, rt-service-dev and rt-service-testkit from the
# default and the armhf builds; each architecture's Depends name what its
# objects need (libstdc++6 from the newest GLIBCXX version they ask for) and
# the module's package holds rtsctl with its manual page; lintian finds no
# error and no warning but those explained in docs/packaging.md. Then, for
# amd64, apt-get installs them into a clean Debian 12 root, the module
# imports from any folder there, the board application's tests
# (examples/board_app, as the test kit installs them) pass with the
# installed kit as root and as a user with sudo (docs/testing-your-app.md),
# a native consumer's own Debian package builds there and passes
# dpkg-shlibdeps and lintian (tests/packages/consumer-package.sh), and purging
# leaves nothing behind; for armhf, both are unpacked into a scratch layer
# over the armhf sysroot, the module imports under emulation and a native
# consumer cross-builds against the installed CMake package and runs. The
# amd64 -dev package gets the same consumer, unpacked on the host.
#
#   bash tests/suites/65-debian-packages.sh      (as root or with sudo)
#
# The clean root is a root file system, root's own: it is made on the first
# run and kept outside the clone, in
# /var/cache/rt_service/debian-bookworm-amd64 (RTS_DEBIAN_ROOT names another
# folder), with the packages apt-get downloads for it beside it, in
# debian-apt-archives. One run at a time uses them.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=tests/lib/build.sh
. tests/lib/build.sh
start=$SECONDS
rts_root_or_skip 65-debian-packages "installing the packages into a clean Debian root"
debian_root=$(realpath -m "${RTS_DEBIAN_ROOT:-/var/cache/rt_service/debian-bookworm-amd64}")
apt_archives=$(dirname "$debian_root")/debian-apt-archives
lock=$debian_root.lock
work=$(mktemp -d)
# Root's steps leave root's files in it.
trap 'rts_as_root rm -rf "$work"' EXIT

# The packages, from each build.
declare -A build_dir=([amd64]=build [armhf]=build-armhf) preset=([amd64]=default [armhf]=armhf)
rts_armhf_sysroot 65-debian-packages
for arch in amd64 armhf; do
  rts_preset_build "${preset[$arch]}" >/dev/null
  rm -rf "${build_dir[$arch]}/packages"
  cpack --config "${build_dir[$arch]}/CPackConfig.cmake" -B "${build_dir[$arch]}/packages" >/dev/null
  mkdir -p "$work/$arch"
  cp "${build_dir[$arch]}"/packages/*.deb "$work/$arch/"
  echo "$arch: $(cd "$work/$arch" && echo *.deb)"
done
echo "packages made after $((SECONDS - start)) s"

# Each architecture's Depends, computed from what its objects need
# (cmake/package-depends.sh), and rtsctl with its manual page in the
# module's package. The libstdc++6 bound is the release that brought the
# newest GLIBCXX version the objects ask for, as that architecture's
# libstdc++6 symbols file says.
declare -A symbols=([amd64]=/var/lib/dpkg/info/libstdc++6:amd64.symbols
                    [armhf]=sysroot/armhf/var/lib/dpkg/info/libstdc++6:armhf.symbols)
for arch in amd64 armhf; do
  deb=$work/$arch/python3-rt-service_1.0.0-1_$arch.deb
  depends=$(dpkg-deb -f "$deb" Depends)
  dpkg-deb -x "$deb" "$work/$arch/content"
  newest=$(find "$work/$arch/content" -type f \( -name '*.so*' -o -path '*/bin/*' \) \
             -exec readelf -W --version-info {} + 2>/dev/null |
           grep -o 'GLIBCXX_3\.4\.[0-9]*' | sort -uV | tail -1)
  libstdcxx=$(awk -v symbol="$newest@$newest" '$1 == symbol { print $2 }' "${symbols[$arch]}")
  if [ -z "$newest" ] || [ -z "$libstdcxx" ]; then
    echo "65-debian-packages: $arch: no GLIBCXX version found in the objects or in ${symbols[$arch]}"
    exit 1
  fi
  for wanted in "libstdc++6 (>= $libstdcxx)" "libc6 (>= 2.34)" "libboost-python1.74.0 (>= 1.74.0+ds1)" "libpython3.11 (>= 3.11.0)"; do
    case ", $depends," in
      *", $wanted,"*) ;;
      *) echo "65-debian-packages: $arch: python3-rt-service's Depends lack $wanted: $depends"; exit 1 ;;
    esac
  done
  listing=$(dpkg-deb -c "$deb")
  for file in ./usr/bin/rtsctl ./usr/share/man/man1/rtsctl.1.gz; do
    grep -q " $file\$" <<<"$listing" ||
      { echo "65-debian-packages: $arch: python3-rt-service lacks $file"; exit 1; }
  done
  echo "$arch: python3-rt-service Depends: $depends (the objects ask for $newest at most)"
done

# Lintian, on every package; the tags it may still report are each
# explained in docs/packaging.md. It leaves scratch files in TMPDIR.
status=0
TMPDIR=$work lintian --fail-on error,warning --suppress-tags-from-file tests/packages/lintian-explained.tags \
  "$work"/amd64/*.deb "$work"/armhf/*.deb >"$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
if [ "$status" != 0 ]; then
  echo "65-debian-packages: lintian reports an error or an unexplained warning (above)"
  exit 1
fi
echo "lintian: no error, no unexplained warning"

# A native consumer of the CMake package: configured with the given
# arguments, built, and run with the given emulator (none for the host).
consumer() {  # name, emulator (or ""), cmake arguments...
  local dir="$work/consumer-$1" emulator=$2
  shift 2
  if ! { cmake -S tests/install/consumer -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" &&
          cmake --build "$dir"; } >"$dir.log" 2>&1; then
    cat "$dir.log"
    return 1
  fi
  # shellcheck disable=SC2086  # the emulator is a command and its arguments
  $emulator "$dir/consumer"
}

# amd64: apt-get install into a clean Debian 12 root (a scratch overlay over
# the cached one, in a private mount namespace), import from two folders,
# purge.
rts_as_root mkdir -p "$apt_archives"
rts_as_root flock "$lock" bash tests/packages/make-debian-root.sh "$debian_root"
mkdir -p "$work/root-upper" "$work/root-work" "$work/root"
rts_as_root flock "$lock" unshare --mount --propagation private bash -euo pipefail -s \
    "$debian_root" "$work" "$apt_archives" <<'IN_ROOT'
lower=$1 work=$2 archives=$3 root=$2/root
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/root-upper,workdir=$work/root-work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
mount --bind "$archives" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# As on an installed machine, its name resolves (sudo asks).
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" >"$root/etc/hosts"
cp "$work"/amd64/*.deb "$root/tmp/"
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  /tmp/python3-rt-service_1.0.0-1_amd64.deb /tmp/rt-service-dev_1.0.0-1_amd64.deb \
  /tmp/rt-service-testkit_1.0.0-1_amd64.deb sudo >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log"; echo "apt-get install of the amd64 packages failed"; exit 1; }
mkdir -p "$root/srv/elsewhere"
for folder in / /srv/elsewhere; do
  chroot "$root" sh -c "cd $folder && python3 -c '
import os, rt_service
assert rt_service.__file__.startswith(\"/usr/lib/python3/dist-packages/\"), rt_service.__file__
answer = rt_service.RT_Service().getMonitoringStatus(\"x\")
assert answer == \"Start\", answer
print(f\"amd64 root: imported {rt_service.__file__} in {os.getcwd()}: getMonitoringStatus answers {answer!r}\")
'"
done
chroot "$root" rtsctl --help >/dev/null || { echo "the installed rtsctl --help failed"; exit 1; }
# The board application's tests, copied from the kit's examples as a user
# would, with the installed kit: as root, then as a user with sudo (the
# board then runs through sudo -n). Every test must run: none skipped.
chroot "$root" useradd --create-home --shell /bin/bash tester
echo "tester ALL=(ALL:ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/tester"
chmod 0440 "$root/etc/sudoers.d/tester"
for user in root tester; do
  # shellcheck disable=SC2016  # expanded by the user's login shell
  chroot "$root" su - "$user" -c 'cp -r /usr/share/doc/rt-service-testkit/examples/board_app ~/ &&
    cd ~/board_app && python3 -m pytest -q -p no:cacheprovider -rs' >"$work/app-tests.log" 2>&1 || {
    cat "$work/app-tests.log"; echo "amd64 root: the board application's tests failed as $user"; exit 1; }
  summary=$(tail -n 1 "$work/app-tests.log")
  case $summary in
    *skipped*|*failed*|*error*) cat "$work/app-tests.log"; echo "amd64 root: not every test ran as $user"; exit 1 ;;
  esac
  echo "amd64 root: the board application's tests with the installed test kit, as $user: $summary"
done
bash tests/packages/consumer-package.sh "$root"
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq python3-rt-service rt-service-dev rt-service-testkit \
  >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; echo "apt-get purge failed"; exit 1; }
if left=$(cd "$root" && find usr -path '*rt_service*' -o -path '*rt-service*' | grep .); then
  echo "apt-get purge left files behind:"; echo "$left"; exit 1
fi
echo "amd64 root: installed with apt-get, imported, purged without a trace"
IN_ROOT

# The amd64 -dev package, unpacked on the host: the consumer finds the
# package under the unpacked /usr and runs against the module there.
mkdir -p "$work/amd64-unpacked"
for deb in "$work"/amd64/*.deb; do dpkg-deb -x "$deb" "$work/amd64-unpacked"; done
echo "amd64 consumer: $(consumer amd64 "" -DCMAKE_PREFIX_PATH="$work/amd64-unpacked/usr")"

# armhf: both packages unpacked into a scratch layer over the armhf sysroot;
# the emulated interpreter imports the module from there, and the consumer
# cross-builds against the sysroot's CMake package.
mkdir -p "$work/sysroot-upper" "$work/sysroot-work" "$work/sysroot" "$work/elsewhere"
rts_as_root unshare --mount --propagation private bash -euo pipefail -s \
    "$(realpath sysroot/armhf)" "$work" "$(declare -f consumer)" <<'IN_SYSROOT'
lower=$1 work=$2 sysroot=$2/sysroot
eval "$3"
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/sysroot-upper,workdir=$work/sysroot-work" "$sysroot"
for deb in "$work"/armhf/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
(cd "$work/elsewhere" && "$sysroot/usr/local/bin/python3-emulated" - "$sysroot" <<'PY'
import os, sys, rt_service
# The emulator shows the sysroot's files under their host paths.
assert rt_service.__file__.startswith(sys.argv[1] + "/usr/lib/python3/dist-packages/"), rt_service.__file__
answer = rt_service.RT_Service().getMonitoringStatus("x")
assert answer == "Start", answer
print(f"armhf sysroot: imported {rt_service.__file__} in {os.getcwd()} under emulation: getMonitoringStatus answers {answer!r}")
PY
)
echo "armhf consumer: $(consumer armhf "qemu-arm-static -L $sysroot" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-armhf.cmake" -DRTS_ARMHF_SYSROOT="$sysroot")"
IN_SYSROOT
echo "65-debian-packages: $((SECONDS - start)) s"

#!/usr/bin/env bash
# Makes the emulated board: a 32-bit ARM machine for qemu-system-arm's virt
# board, from Debian's own armhf packages (checked against the archive
# keyring): Debian 12's armmp-lpae kernel of the version pinned in
# board-kernel.sh, a small initramfs from busybox-static and the kernel's
# own modules, and a root file system with Python 3.11, Boost.Python,
# pytest, su, login and systemd (for the boots that run it as init:
# run-board.sh --systemd); and beside it the build tree of that kernel for the
# test kernel module (tests/kernel/build-module.sh).
#
#   bash tests/armhf-system/make-board.sh [DIR]     default: .cache/armhf-board
#
# DIR then holds vmlinuz, initrd.img, rootfs.img (ext4, used read-only:
# boot it with -snapshot), kernel.config and kernel-build/ (the kernel's
# armhf headers, the amd64 kbuild tools and the internal headers the test
# module needs, unpacked with dpkg-deb), about 580 MB. They are kept, and
# made again from a fresh download whenever the package list, this script or
# the board's init changes. The archive is the one the host's apt uses;
# RTS_DEBIAN_MIRROR overrides it.
# Needs root, debootstrap, dpkg-deb, mke2fs, cpio and python3.
#
# Users on the board: root, whose password is locked (nobody logs in; the
# runner starts as root), and "board" (uid 1000), a normal user in the
# groups "wheel", which su lets become root without a password (pam_wheel
# trust), as on a development board, and "dialout", for the RPMsg channels.
# The board has no udev: its init starts uevent-rules, which gives each
# channel node the rights that /etc/udev/rules.d/60-rpmsg-tty.rules says as
# the kernel makes it. /lib/firmware/copro-fw.elf is the firmware image
# the test kernel module's processor boots (tests/board/make-firmware).
# The root file system's dpkg database lists the packages it holds, so that
# apt-get there installs more (board-tests.sh installs the build's).
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=cmake/debian-archive.sh
. cmake/debian-archive.sh
# shellcheck source=tests/armhf-system/board-kernel.sh
. tests/armhf-system/board-kernel.sh
here=tests/armhf-system
dir=$(realpath -m "${1:-.cache/armhf-board}")
suite=bookworm
packages=(
  busybox-static kmod
  python3 python3.11 libpython3.11 libboost-python1.74.0
  python3-pytest python3-hypothesis
  util-linux mount login passwd uidmap procps
  systemd
)
# Modules the initramfs loads, with what they need: the root disk
# (virtio-blk, ext4 and the checksum it asks the crypto API for) and the
# shared folders (9p over virtio).
boot_modules=(virtio_mmio virtio_blk crc32c_generic ext4 9pnet_virtio 9p)

rootfs="$dir/rootfs"
images_stamp="$dir/.board-complete"
board_files=("$0" "$here/board-init" "$here/initramfs-init" "$here/board-kernel.sh" "$here/fetch-debs.py"
  "$here/uevent-rules" "$here/board-run.service" tests/board/60-rpmsg-tty.rules tests/board/udev_rules.py
  tests/board/make-firmware cmake/debian-archive.sh)
images_wanted="$suite ${packages[*]} $(cat "${board_files[@]}" | sha256sum | cut -d' ' -f1)"

if [ -f "$images_stamp" ] && [ "$(cat "$images_stamp")" = "$images_wanted" ]; then
  echo "armhf board: $dir (cached)"
  exit 0
fi

for tool in debootstrap dpkg-deb mke2fs cpio python3 gpgv xz; do
  if ! command -v "$tool" >/dev/null; then
    echo "make-board: $tool not found: install the packages in tests/apt-packages.txt" >&2
    exit 1
  fi
done
if [ "$(id -u)" != 0 ]; then
  echo "make-board: run as root (debootstrap, and the board's files belong to root)" >&2
  exit 1
fi

# Only a board this script made (its stamp) is made anew in place; and a run
# that does not finish removes what it made.
if [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ] && [ ! -e "$images_stamp" ]; then
  echo "make-board: $dir is not empty and is not a board this script made;" \
       "name an empty or new folder" >&2
  exit 1
fi
mkdir -p "$dir"
rm -f "$images_stamp"
trap '[ -e "$images_stamp" ] || rm -rf "$dir"' EXIT
rts_debian_armhf_unpack make-board "$rootfs" "$suite" "${packages[@]}"

# The kernel, its headers and build tools, and its source, all of the one
# pinned version (the metapackages would follow the archive).
debs="$dir/debs"
mirror=$(rts_debian_mirror make-board)
keyring=$(rts_debian_keyring make-board)
python3 "$here/fetch-debs.py" --mirror "$mirror" --suite "$board_kernel_suite" \
  --keyring "$keyring" --dest "$debs" "${board_kernel_packages[@]}"
deb() { printf '%s/%s_%s_%s.deb' "$debs" "$1" "$board_kernel_version" "$2"; }
kver=$board_kernel_release
dpkg-deb -x "$(deb "linux-image-$kver" armhf)" "$rootfs"
cp "$rootfs/boot/vmlinuz-$kver" "$dir/vmlinuz"
cp "$rootfs/boot/config-$kver" "$dir/kernel.config"
tree="$dir/kernel-build"
rm -rf "$tree"
for package in "linux-headers-$kver armhf" "linux-headers-$board_kernel_abi-common all" \
    "linux-kbuild-6.1 amd64"; do
  # shellcheck disable=SC2086  # name and architecture
  dpkg-deb -x "$(deb $package)" "$tree"
done
mkdir -p "$tree/internal"
dpkg-deb --fsys-tarfile "$(deb linux-source-6.1 all)" | tar -xO ./usr/src/linux-source-6.1.tar.xz |
  tar -xJ -C "$tree/internal" --strip-components=3 \
    "${board_kernel_internal_headers[@]/#/linux-source-6.1/}"
rm -rf "$debs"

# What the maintainer scripts would have made: users, groups, the password
# database, the name service configuration, su's trust of the wheel group.
etc="$rootfs/etc"
cat >"$etc/passwd" <<'PASSWD'
root:x:0:0:root:/root:/bin/bash
daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
board:x:1000:1000:Board user:/home/board:/bin/bash
PASSWD
cat >"$etc/group" <<'GROUP'
root:x:0:
daemon:x:1:
tty:x:5:
disk:x:6:
wheel:x:10:board
dialout:x:20:board
shadow:x:42:
users:x:100:board
nogroup:x:65534:
board:x:1000:
GROUP
printf '%s\n' 'root:*:20000:0:99999:7:::' 'daemon:*:20000:0:99999:7:::' \
  'nobody:*:20000:0:99999:7:::' 'board:*:20000:0:99999:7:::' >"$etc/shadow"
printf '%s\n' 'root:*::' 'daemon:*::' 'tty:*::' 'disk:*::' 'wheel:*::board' \
  'dialout:*::board' 'shadow:*::' 'users:*::board' 'nogroup:*::' 'board:!::' >"$etc/gshadow"
chmod 0640 "$etc/shadow" "$etc/gshadow"
chgrp 42 "$etc/shadow" "$etc/gshadow"
# Subordinate ids: the board user's user namespaces can map more than itself.
echo 'board:100000:65536' >"$etc/subuid"
echo 'board:100000:65536' >"$etc/subgid"
printf '%s\n' 'passwd: files' 'group: files' 'shadow: files' 'hosts: files' >"$etc/nsswitch.conf"
printf '%s\n' /bin/sh /bin/bash /usr/bin/bash >"$etc/shells"
echo board >"$etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 board\n' >"$etc/hosts"
: >"$etc/fstab"
sed -i '0,/^auth/s//auth       sufficient pam_wheel.so trust group=wheel\n&/' "$etc/pam.d/su"
if ! grep -q '^auth *sufficient pam_wheel.so trust group=wheel' "$etc/pam.d/su"; then
  echo "make-board: /etc/pam.d/su has no auth line to put the wheel group's trust before" >&2
  exit 1
fi
for common in auth account password session session-noninteractive; do
  [ -f "$etc/pam.d/common-$common" ] && continue
  case $common in
    auth) line='auth [success=1 default=ignore] pam_unix.so nullok
auth requisite pam_deny.so
auth required pam_permit.so' ;;
    account) line='account [success=1 new_authtok_reqd=done default=ignore] pam_unix.so
account requisite pam_deny.so
account required pam_permit.so' ;;
    password) line='password [success=1 default=ignore] pam_unix.so obscure yescrypt
password requisite pam_deny.so
password required pam_permit.so' ;;
    *) line='session [default=1] pam_permit.so
session requisite pam_deny.so
session required pam_permit.so
session required pam_unix.so' ;;
  esac
  printf '%s\n' "$line" >"$etc/pam.d/common-$common"
done
mkdir -p "$rootfs/home/board" "$rootfs/root"
chown 1000:1000 "$rootfs/home/board"
chmod 0700 "$rootfs/root"
install -m 0755 "$here/board-init" "$rootfs/sbin/board-init"
# Under systemd, the same run comes from a service of the boot.
install -m 0644 "$here/board-run.service" "$rootfs/etc/systemd/system/board-run.service"
mkdir -p "$rootfs/etc/systemd/system/multi-user.target.wants"
ln -sf ../board-run.service "$rootfs/etc/systemd/system/multi-user.target.wants/board-run.service"
install -D -m 0755 "$here/uevent-rules" "$rootfs/usr/local/lib/board/uevent-rules"
install -m 0644 tests/board/udev_rules.py "$rootfs/usr/local/lib/board/udev_rules.py"
install -D -m 0644 tests/board/60-rpmsg-tty.rules "$rootfs/etc/udev/rules.d/60-rpmsg-tty.rules"
mkdir -p "$rootfs/lib/firmware"
python3 tests/board/make-firmware "$rootfs/lib/firmware/copro-fw.elf"
rm -rf "$rootfs"/tmp/* "$rootfs"/run/*

# The initramfs: busybox, the boot modules (uncompressed, in load order) and
# an init that mounts the root disk and hands over to the board's init.
initramfs="$dir/initramfs"
rm -rf "$initramfs"
mkdir -p "$initramfs"/{bin,dev,proc,sys,newroot,modules}
cp "$rootfs/bin/busybox" "$initramfs/bin/busybox"
ln -s busybox "$initramfs/bin/sh"
install -m 0755 "$here/initramfs-init" "$initramfs/init"
python3 - "$rootfs/lib/modules/$kver" "$initramfs/modules" "${boot_modules[@]}" <<'PY'
import lzma, os, re, sys
tree, out, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
found = {}
for top, _, files in os.walk(tree):
    for name in files:
        stem = re.sub(r"\.ko(\.xz)?$", "", name)
        if stem != name:
            found[stem.replace("-", "_")] = os.path.join(top, name)
def load(name):
    path = found[name]
    data = open(path, "rb").read()
    return lzma.decompress(data) if path.endswith(".xz") else data
order = []
def visit(name):
    name = name.replace("-", "_")
    if name in order or name not in found:
        return  # built into the kernel
    data = load(name)
    deps = re.search(rb"\0depends=([^\0]*)\0", data)
    for dep in (deps.group(1).decode().split(",") if deps else []):
        if dep:
            visit(dep)
    order.append(name)
    open(os.path.join(out, name + ".ko"), "wb").write(data)
for name in wanted:
    visit(name)
open(os.path.join(out, "order"), "w").write("\n".join(order) + "\n")
PY
(cd "$initramfs" && find . | cpio --quiet -o -H newc | gzip -1) >"$dir/initrd.img"
rm -rf "$initramfs"

rm -f "$dir/rootfs.img"
mke2fs -q -t ext4 -L board -d "$rootfs" "$dir/rootfs.img" 3G
rm -rf "$rootfs"
echo "$images_wanted" >"$images_stamp"
echo "armhf board: $dir ready (kernel $kver)"

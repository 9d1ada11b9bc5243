#!/usr/bin/env bash
# Boots the emulated board (tests/armhf-system/make-board.sh) and runs one
# command on it as root, in the project folder, which the board sees
# read-only at the same path as the host. The command's exit status is this
# script's; its output comes on the board's serial console, here.
#
#   bash tests/armhf-system/run-board.sh [OPTIONS] [--] CMD [ARGS...]
#   bash tests/armhf-system/run-board.sh          a shell on the board
#
#   --board DIR     the board's files (default .cache/armhf-board)
#   --timeout S     hang guard: the board is stopped after S seconds and the
#                   run fails with status 124 (default 3600)
#   --smp N         processors (default 2)
#   --memory MIB    memory (default 2048)
#   --log FILE      also keep the console output in FILE
#   --systemd       boot with systemd as init: the command runs from a
#                   service of the boot (board-run.service)
#
# Status 125: the board did not report a status (it did not boot, or the
# command brought it down).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
board=.cache/armhf-board
timeout=3600
smp=2
memory=2048
log=
init=
while [ $# -gt 0 ]; do
  case $1 in
    --board) board=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --smp) smp=$2; shift 2 ;;
    --memory) memory=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    --systemd) init=systemd; shift ;;
    --) shift; break ;;
    -*) echo "run-board: unknown option $1 (see the head of $0)" >&2; exit 2 ;;
    *) break ;;
  esac
done
for file in vmlinuz initrd.img rootfs.img; do
  if [ ! -f "$board/$file" ]; then
    echo "run-board: no board in $board: make it with 'bash tests/armhf-system/make-board.sh'" >&2
    exit 2
  fi
done
if ! command -v qemu-system-arm >/dev/null; then
  echo "run-board: qemu-system-arm not found: install the packages in tests/apt-packages.txt" >&2
  exit 2
fi

run=$(mktemp -d "${TMPDIR:-/tmp}/rts-board-run.XXXXXX")
trap 'rm -rf "$run"' EXIT
if [ $# -gt 0 ]; then
  {
    printf 'cd %q || exit 125\n' "$repo"
    printf 'exec'
    printf ' %q' "$@"
    printf '\n'
  } >"$run/run.sh"
fi

# Under systemd: no first-boot questions and no login prompt on the
# console (the board has no udev to announce its device), and no boot
# status lines among the run's.
systemd_options="rts.init=systemd systemd.firstboot=off systemd.mask=serial-getty@ttyAMA0.service systemd.show_status=false"
# shellcheck disable=SC2054  # commas separate the suboptions of one qemu option
qemu=(qemu-system-arm -M virt -cpu cortex-a7 -smp "$smp" -m "$memory" -no-reboot
  -kernel "$board/vmlinuz" -initrd "$board/initrd.img"
  -append "console=ttyAMA0 root=/dev/vda quiet panic=-1 rts.src=$repo${init:+ $systemd_options}"
  -drive "if=none,id=root,format=raw,file=$board/rootfs.img,snapshot=on"
  -device virtio-blk-device,drive=root
  -fsdev "local,id=src,path=$repo,security_model=none,readonly=on"
  -device virtio-9p-device,fsdev=src,mount_tag=rts-src
  -fsdev "local,id=run,path=$run,security_model=none"
  -device virtio-9p-device,fsdev=run,mount_tag=rts-run
  -nic none)
if [ $# -eq 0 ]; then
  "${qemu[@]}" -nographic
  exit
fi

started=$SECONDS
# The serial console ends its lines with CR LF; each line is passed on as
# it comes.
set +e
timeout --foreground -k 10 "$timeout" "${qemu[@]}" -display none -monitor none -serial stdio \
  </dev/null 2>&1 | sed -u 's/\r$//' | tee "${log:-/dev/null}"
qemu_status=${PIPESTATUS[0]}
set -e
if [ "$qemu_status" = 124 ] || [ "$qemu_status" = 137 ]; then
  echo "run-board: the board was stopped after $timeout s (hang guard)" >&2
  exit 124
fi
if [ ! -s "$run/status" ]; then
  echo "run-board: the board reported no status (qemu exited with $qemu_status after $((SECONDS - started)) s)" >&2
  exit 125
fi
status=$(cat "$run/status")
echo "run-board: the command exited with status $status after $((SECONDS - started)) s on the board"
exit "$status"

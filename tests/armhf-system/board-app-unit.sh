#!/usr/bin/env bash
# The board application's systemd unit (examples/board_app/board-app.service)
# on the emulated board booted with systemd as its init (run-board.sh
# --systemd), as root; run as a step of
# board-tests.sh --unit, once the test kernel module is loaded.
#
#   board-app-unit.sh BUILD_DIR
#
# The unit as the example has it, with a drop-in for this board: its normal
# user "board" (in wheel, which su lets through, and dialout, in /etc/group),
# the build's module, and the application under the kit's fast pause
# (tests/support/fast-pause) so that it publishes within seconds.
# systemctl starts it: rtsctl starts the firmware first (through su, as the
# unit's user), the application hands three frames to the firmware and back;
# systemctl stops it, and rtsctl stops the firmware after it. rtsctl is the
# build's (tools/rtsctl), installed in /usr/bin as the package installs it.
# Then what docs/board.md says of such units, each in a service of its own: under
# NoNewPrivileges= su cannot make the user root, nor for a user whose group
# comes from SupplementaryGroups= alone; PrivateTmp= keeps the relay files
# in the service's own /tmp.
set -euo pipefail
build=$(realpath "${1:?usage: board-app-unit.sh BUILD_DIR}")
src=$(cd "$(dirname "$0")/../.." && pwd)
state=/sys/class/remoteproc/remoteproc0/state
unit=board-app.service
fail() { echo "board-app-unit: $*"; journalctl -b -u "$unit" -o cat --no-pager || true; exit 1; }

[ "$(cat /proc/1/comm)" = systemd ] || fail "the board is not booted with systemd (run-board.sh --systemd)"
[ -x "$build/tools/rtsctl" ] || fail "no rtsctl in $build/tools: build the armhf preset"
ln -sf "$build/tools/rtsctl" /usr/bin/rtsctl
install -D -m 0644 "$src/examples/board_app/board_app.py" /usr/local/lib/board-app/board_app.py
cp "$src/examples/board_app/$unit" /etc/systemd/system/
mkdir -p "/etc/systemd/system/$unit.d"
cat >"/etc/systemd/system/$unit.d/emulated-board.conf" <<CONF
[Service]
User=board
Environment=PYTHONPATH=$build/python RTS_STANDIN_LIB=$build/tests/libstandin_os.so
ExecStart=
ExecStart=$src/tests/support/fast-pause /usr/bin/python3 -u /usr/local/lib/board-app/board_app.py
CONF
systemctl daemon-reload

[ "$(cat "$state")" = offline ] || fail "the firmware runs before the unit starts"
started=$SECONDS
systemctl start "$unit" || fail "systemctl start $unit failed"
echo "board-app-unit: systemctl start returned after $((SECONDS - started)) s; firmware $(cat "$state")"
[ "$(cat "$state")" = running ] || fail "the firmware does not run once the unit started"
for _ in $(seq 600); do
  journalctl -b -u "$unit" -o cat --no-pager | grep -q '^frame 3: ' && break
  systemctl is-active -q "$unit" || fail "the unit ended by itself"
  sleep 0.1
done
journalctl -b -u "$unit" -o cat --no-pager | grep -q '^frame 3: ' || fail "no third frame within 60 s"
pid=$(systemctl show -p MainPID --value "$unit")
stack=$(sed -n 's/^Max stack size  *\([0-9]*\).*/\1/p' "/proc/$pid/limits")  # no awk on the board
[ "$stack" = 2097152 ] || fail "the application's stack limit is $stack, not LimitSTACK=2M"
systemctl stop "$unit"
[ "$(cat "$state")" = offline ] || fail "the firmware still runs once the unit stopped"
echo "board-app-unit: the unit's journal:"
journalctl -b -u "$unit" -o cat --no-pager | sed 's/^/  /'
journalctl -b -u "$unit" -o cat --no-pager | grep -q '^board_app: stopped by SIGTERM after ' ||
  fail "the application did not end on SIGTERM"
echo "board-app-unit: started, published as user board with a stack limit of 2 MiB, stopped;" \
     "the firmware started before and stopped after, within $((SECONDS - started)) s"

# What a unit must not have, and what PrivateTmp= does.
# A command as a one-shot service with the given settings (no D-Bus on the
# board for systemd-run): its output, and its status.
as_service() {  # SETTING=VALUE... -- CMD...
  local check=board-app-check.service log=/run/board-app-check.log status=0
  {
    echo "[Service]"
    echo "Type=oneshot"
    while [ "$1" != -- ]; do echo "$1"; shift; done
    shift
    echo "ExecStart=$*"
    echo "StandardOutput=file:$log"
    echo "StandardError=inherit"
  } >"/run/systemd/system/$check"
  systemctl daemon-reload
  systemctl start "$check" 2>/dev/null || status=$?
  cat "$log"
  rm -f "$log" "/run/systemd/system/$check"
  systemctl reset-failed "$check" 2>/dev/null || true
  systemctl daemon-reload
  return "$status"
}
if out=$(as_service User=board NoNewPrivileges=yes -- /usr/bin/rtsctl start --timeout 2); then
  fail "rtsctl start succeeded under NoNewPrivileges=yes: $out"
fi
[ "$(cat "$state")" = offline ] || fail "the firmware started under NoNewPrivileges=yes"
echo "board-app-unit: NoNewPrivileges=yes: rtsctl start fails: $out"
out=$(as_service User=board NoNewPrivileges=yes -- /bin/su root -c true) || true
# Which of its two failures su meets depends on its PAM configuration: with
# the trust of pam_wheel alone it cannot set root's groups; this board's
# (without use_uid) cannot even authenticate without su's privileges.
said=$(grep -m1 -E "cannot set groups: Operation not permitted|Authentication failure" <<<"$out") ||
  fail "under NoNewPrivileges=yes su did not fail as expected: $out"
echo "board-app-unit: NoNewPrivileges=yes: su says \"$said\""
useradd -M -d /tmp -s /bin/sh -G dialout visitor
if out=$(as_service User=visitor SupplementaryGroups=wheel -- /usr/bin/rtsctl start --timeout 2); then
  fail "su let a user through whose group wheel comes from SupplementaryGroups= alone: $out"
fi
[ "$(cat "$state")" = offline ] || fail "the firmware started for the group of SupplementaryGroups="
echo "board-app-unit: SupplementaryGroups=wheel for a user not in wheel in /etc/group:" \
     "rtsctl start fails: $out"
rm -f /tmp/remoteproc0_state
as_service User=board PrivateTmp=yes -- /usr/bin/rtsctl state >/dev/null || true
[ ! -e /tmp/remoteproc0_state ] || fail "a PrivateTmp=yes service left its relay file in the shared /tmp"
as_service User=board -- /usr/bin/rtsctl state >/dev/null || true
[ "$(stat -c %U /tmp/remoteproc0_state 2>/dev/null)" = board ] ||
  fail "a service without PrivateTmp= left no relay file of its user in /tmp"
echo "board-app-unit: PrivateTmp=yes keeps the relay files in the service's own /tmp; without it" \
     "they are in the shared /tmp"

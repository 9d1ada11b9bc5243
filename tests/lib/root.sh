# shellcheck shell=bash
# Sourced by the scripts with steps that need root: installing packages,
# the stand-in board, the armhf sysroot, the emulated board and the clean
# Debian root. Root runs those steps directly; a user who may use sudo runs
# them through it, asked for the password at most once (by rts_root_ask, at
# a terminal) and never after: every later call is `sudo -n`. What such a
# step leaves in the clone is handed back to the user (rts_hand_back), so
# that every file there stays hers.
#
#   rts_root_ask            makes root usable from here on: nothing to do as
#                           root, else sudo without a password, or with one
#                           typed now at the terminal. Fails when it cannot,
#                           with the reason in rts_no_root (see below).
#   rts_root_keep           keeps sudo's remembered password fresh until the
#                           calling script ends (a long run outlasts it)
#   rts_have_root           whether root can be had now without asking
#   rts_as_root CMD...      CMD as root (directly, or through sudo -n)
#   rts_hand_back PATH...   gives PATH, and all below it, back to the user
#   rts_root_or_skip NAME WHAT   returns when root can be had; else says
#                           "NAME: SKIP: WHAT needs root, and ..." (the
#                           reason, and what an administrator would do) and
#                           ends the script with status 0: skipped
#
# rts_no_root holds why root cannot be had ("you have no sudo", ...) and
# rts_admin_advice what an administrator would do about it. A script that
# asked and got no root exports the reason as RTS_NO_ROOT, so that the
# scripts it runs do not ask again.

rts_let_sudo="let you use sudo (adduser $(id -un) sudo)"
rts_admin_advice="an administrator would run it as root, or $rts_let_sudo"

# Why this user cannot have root through sudo, or nothing when she can
# without being asked.
rts_sudo_refusal() {
  if ! command -v sudo >/dev/null; then
    echo "you have no sudo (it is not installed)"
  elif sudo -n true 2>/dev/null; then
    return 0
  elif [[ $(LC_ALL=C sudo -n -v 2>&1) == *"may not run sudo"* ]]; then
    echo "you have no sudo"
  else
    echo "sudo asks for your password, and there is no terminal to type it at"
  fi
}

rts_root_ask() {
  rts_no_root=""
  [ "$(id -u)" = 0 ] && return 0
  if [ -n "${RTS_NO_ROOT:-}" ]; then
    rts_no_root=$RTS_NO_ROOT
    return 1
  fi
  rts_no_root=$(rts_sudo_refusal)
  [ -z "$rts_no_root" ] && return 0
  # Only a password is missing: ask for it once, where someone can type it.
  if [ "${rts_no_root#sudo asks}" != "$rts_no_root" ] && { : </dev/tty; } 2>/dev/null; then
    if sudo -v; then
      rts_no_root=""
      return 0
    fi
    rts_no_root="sudo did not accept your password"
  fi
  export RTS_NO_ROOT=$rts_no_root
  return 1
}

rts_root_keep() {
  [ "$(id -u)" = 0 ] || [ -n "${RTS_NO_ROOT:-}" ] && return 0
  # sudo forgets the password 15 minutes after its last use. The loop ends
  # within a second of the script that started it.
  (
    seconds=0
    while kill -0 "$$" 2>/dev/null; do
      if [ $((seconds % 60)) = 0 ]; then sudo -n -v 2>/dev/null || exit 0; fi
      sleep 1
      seconds=$((seconds + 1))
    done
  ) </dev/null >/dev/null 2>&1 &
}

rts_have_root() {
  [ "$(id -u)" = 0 ] || { [ -z "${RTS_NO_ROOT:-}" ] && sudo -n true 2>/dev/null; }
}

rts_as_root() {
  if [ "$(id -u)" = 0 ]; then
    "$@"
  else
    sudo -n "$@"
  fi
}

rts_hand_back() {
  # Without root nothing was made as root.
  [ "$(id -u)" = 0 ] || ! rts_have_root && return 0
  local path
  for path in "$@"; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    sudo -n chown -R --no-dereference "$(id -u):$(id -g)" -- "$path"
  done
}

rts_root_or_skip() {
  rts_have_root && return 0
  rts_root_ask && return 0
  echo "$1: SKIP: $2 needs root, and $rts_no_root; $rts_admin_advice"
  exit 0
}

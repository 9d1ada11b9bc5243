#!/usr/bin/env bash
# rtsctl's commands, one row each, in order, on a board whose firmware is
# stopped: the exit status, the answer on standard output and rtsctl's line
# on standard error. Run on the stand-in board or the emulated one, as root
# (USER unset: direct access) or as an ordinary user whom su lets through
# (every firmware step through su); with --refused, as a user whom su
# refuses.
#
#   rtsctl-cases.sh [--refused] RTSCTL [WRAPPER...]
#
# WRAPPER (an emulator) comes before RTSCTL. Exit status 0 when every row
# holds; each row that does not is printed with what came instead.
set -uo pipefail
refused=0
if [ "${1:-}" = --refused ]; then refused=1; shift; fi
rtsctl=("$@")
state=/sys/class/remoteproc/remoteproc0/state
firmware=/lib/firmware/$(cat /sys/class/remoteproc/remoteproc0/firmware 2>/dev/null)
if [ "$(id -u)" = 0 ] && [ -z "${USER:-}" ]; then who=root; else who=user; fi

# who | arguments | status | standard output | rtsctl's line (an extended
# regular expression; - for none). A row whose arguments begin with "!" is
# a shell command of its own (STATE and FIRMWARE name the state file and
# the firmware image). "root" rows need direct access (they start the
# firmware behind rtsctl's back, move its image away, or hide the
# remoteproc folder);
# "refused" rows run alone. Arguments may begin with NAME=VALUE words, the
# environment of that run, and with "hidden", which runs it with an empty
# folder over /sys/class/remoteproc (in a mount namespace of its own).
cases='
all     | --help                      | 0 | Usage: rtsctl COMMAND* | -
all     |                             | 2 |               | no command: see rtsctl --help
all     | frob                        | 2 |               | unknown command .frob.: see rtsctl --help
all     | read 2                      | 2 |               | the channel is 0 or 1, not .2.
all     | echo 0                      | 2 |               | echo needs a channel and a text: echo N TEXT
all     | state --timeout 1           | 2 |               | state takes no --timeout
all     | read 0 --timeout soon       | 2 |               | --timeout needs a number of seconds
all     | state --verbose             | 2 |               | unknown option .--verbose.
all     | state                       | 1 | not running   | -
all     | echo 0 hello --timeout 0.1  | 4 |               | cannot open channel 0 \(/dev/ttyRPMSG0\) \(No such file or directory\): is the firmware running \(rtsctl start\)\?
all     | start                       | 0 | running       | -
all     | start                       | 0 | running       | -
all     | state                       | 0 | running       | -
all     | echo 0 hello                | 0 | hello         | -
all     | echo 1 hello-1              | 0 | hello-1       | -
all     | write 1 abc                 | 0 |               | -
all     | echo 0 -- --help            | 0 | --help        | -
all     | read 0 --timeout 0.2        | 5 |               | nothing came on channel 0 \(/dev/ttyRPMSG0\) within 0.2 s
all     | stop                        | 0 | not running   | -
all     | state                       | 1 | not running   | -
all     | stop                        | 0 | not running   | -
user    | USER=root start             | 3 |               | cannot request the start \(Permission denied\): run as root, or as a user whom su lets through
root    | !mv FIRMWARE FIRMWARE.away  | 0 |               | -
root    | start --timeout 0.3         | 3 |               | the firmware did not start within 0.3 s: check its file
root    | !mv FIRMWARE.away FIRMWARE  | 0 |               | -
root    | hidden state                | 3 |               | cannot read the firmware state \(No such file or directory\): is this the board, with /sys/class/remoteproc/remoteproc0\?
root    | start                       | 0 | running       | -
root    | !echo start >STATE          | 0 |               | -
root    | stop --timeout 0.3          | 3 |               | the firmware still runs after 0.3 s: another start holds it \(each start needs its own stop\); stop it again
root    | stop                        | 0 | not running   | -
refused | state                       | 3 |               | su refused USER=[^ ]+ \(it asks for root.s password\): let this user through su without a password
refused | start                       | 3 |               | su refused USER=[^ ]+
'
trim() { local text=$1; text=${text#"${text%%[![:space:]]*}"}; echo "${text%"${text##*[![:space:]]}"}"; }

failed=0 rows=0
err=$(mktemp)
trap 'rm -f "$err"' EXIT
while IFS='|' read -r row_who args want_status want_out want_line; do
  row_who=$(trim "$row_who")
  [ -n "$row_who" ] || continue
  if [ "$refused" = 1 ]; then
    [ "$row_who" = refused ] || continue
  else
    case $row_who in all) ;; root | user) [ "$who" = "$row_who" ] || continue ;; *) continue ;; esac
  fi
  args=$(trim "$args") want_status=$(trim "$want_status") want_out=$(trim "$want_out")
  want_line=$(trim "$want_line")
  rows=$((rows + 1))
  if [ "${args:0:1}" = "!" ]; then  # a step of the row's own, behind rtsctl's back
    step=${args:1}
    step=${step//STATE/$state}
    sh -c "${step//FIRMWARE/$firmware}" || { failed=$((failed + 1)); echo "FAIL $step"; }
    continue
  fi
  read -ra words <<<"$args"
  run=(env)
  while [[ ${words[0]:-} == [A-Z]*=* ]]; do run+=("${words[0]}"); words=("${words[@]:1}"); done
  if [ "${words[0]:-}" = hidden ]; then
    # shellcheck disable=SC2016  # expanded by that shell
    run=(unshare --mount --propagation private sh -c \
      'mount -t tmpfs -o mode=0755 hidden /sys/class/remoteproc && exec "$@"' hidden "${run[@]}")
    words=("${words[@]:1}")
  fi
  out=$("${run[@]}" "${rtsctl[@]}" "${words[@]}" 2>"$err")
  status=$?
  lines=$(grep -c '^rtsctl: ' "$err")
  last=$(tail -n 1 "$err")
  problems=()
  [ "$status" = "$want_status" ] || problems+=("status $status, not $want_status")
  # shellcheck disable=SC2053  # the expected output may end in a pattern
  [[ $out == $want_out ]] || problems+=("standard output '$out', not '$want_out'")
  if [ "$want_line" = - ]; then
    [ "$lines" = 0 ] || problems+=("a line on standard error: $last")
  elif [ "$lines" != 1 ] || ! grep -qE "^rtsctl: $want_line" <<<"$last"; then
    problems+=("standard error ends '$last', not 'rtsctl: $want_line'")
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    failed=$((failed + 1))
    printf 'FAIL rtsctl %s (%s): %s\n' "$args" "$who" "$(IFS=';'; echo "${problems[*]}")"
    sed 's/^/  stderr: /' "$err"
  else
    printf 'ok   rtsctl %-28s -> %s %s\n' "$args" "$status" "${out:+(${out%%$'\n'*})}"
  fi
done <<<"$cases"
echo "rtsctl-cases ($who$([ "$refused" = 1 ] && echo ', refused by su')): $((rows - failed)) of $rows rows hold"
[ "$failed" = 0 ] && [ "$rows" -gt 0 ]

# shellcheck shell=bash
# Sourced by the scripts that run a list of named steps and end with a
# table of them: tests/run_all.sh, tests/stress.sh and the emulated board's
# tests/armhf-system/board-tests.sh. Needs only bash and coreutils, and
# writes nothing but a nameless scratch file, so it also serves on the
# emulated board, from the project folder mounted read-only.
#
#   rts_step NAME CMD...    says "=== NAME", runs CMD (a program or a shell
#                           function) with its output shown as it comes,
#                           then says its result and time; answers CMD's
#                           status
#   rts_steps_summary       the table of the steps: result, time and, for a
#                           skipped step, all of what it skipped and why;
#                           then the counts and the total time
#   rts_steps_failed        the number of steps that failed, and
#   rts_steps_skipped       of those that skipped something (variables)
#
# A step that exits non-zero FAILED. One that exits 0 is "skipped" when
# its output says it left something out: a line "SKIP: REASON" (or
# "WHO: SKIP: REASON"), or a CTest run's list of tests that did not run;
# else it passed. Set rts_step_label (for instance "board: ") before the first step
# to have every line the runner prints begin with it.

rts_step_label=${rts_step_label:-}
rts_step_rows=()
rts_steps_passed=0
rts_steps_skipped=0
rts_steps_failed=0

# Each step's output, for finding what it skipped, goes to a file unlinked
# at once: nothing is left behind whenever the script ends.
rts_step_log_file=$(mktemp)
exec {rts_step_log}<>"$rts_step_log_file"
rm -f "$rts_step_log_file"
unset rts_step_log_file

# The lines of standard input, each once, joined by SEP (in bash alone: the
# emulated board has no awk).
rts_step_join() {
  local sep=$1 line joined="" seen=$'\n'
  while IFS= read -r line; do
    case $seen in *$'\n'"$line"$'\n'*) continue ;; esac
    seen+="$line"$'\n'
    joined+="${joined:+$sep}$line"
  done
  printf '%s' "$joined"
}

# What the last step skipped, from its output, on one line.
rts_step_skips() {
  local log=/dev/fd/$rts_step_log tests
  tests=$(sed -n '/^The following tests did not run:/,/^$/ s/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log" |
    rts_step_join ", ")
  { sed -nE 's/^([[:alnum:]_.-]+: )?SKIP: //p' "$log"; if [ -n "$tests" ]; then echo "CTest did not run $tests"; fi; } |
    rts_step_join "; "
}

rts_step() {
  local name=$1 start=$SECONDS status=0 result skips took
  shift
  echo
  echo "=== $rts_step_label$name"
  { "$@" 2>&1 | tee "/dev/fd/$rts_step_log"; status=${PIPESTATUS[0]}; } || true
  took=$((SECONDS - start))
  skips=$(rts_step_skips)
  if [ "$status" != 0 ]; then
    result=FAILED
    skips="status $status"
    rts_steps_failed=$((rts_steps_failed + 1))
  elif [ -n "$skips" ]; then
    result=skipped
    rts_steps_skipped=$((rts_steps_skipped + 1))
  else
    result=passed
    rts_steps_passed=$((rts_steps_passed + 1))
  fi
  echo "=== $rts_step_label$name: $result in $took s${skips:+ ($skips)}"
  rts_step_rows+=("$name"$'\t'"$result"$'\t'"$took"$'\t'"$skips")
  return "$status"
}

rts_steps_summary() {
  local row name result took skips width=4
  for row in "${rts_step_rows[@]}"; do
    name=${row%%$'\t'*}
    [ "${#name}" -gt "$width" ] && width=${#name}
  done
  echo
  echo "=== ${rts_step_label}summary"
  printf "%s%-${width}s  %-8s %6s  %s\n" "$rts_step_label" step result time "what was skipped, or why it failed"
  for row in "${rts_step_rows[@]}"; do
    IFS=$'\t' read -r name result took skips <<<"$row"
    printf "%s%-${width}s  %-8s %4d s%s\n" "$rts_step_label" "$name" "$result" "$took" "${skips:+  $skips}"
  done
  echo "$rts_step_label$rts_steps_passed passed, $rts_steps_skipped skipped, $rts_steps_failed failed;" \
       "total $((SECONDS / 60)) min $((SECONDS % 60)) s"
}

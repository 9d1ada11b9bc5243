#!/usr/bin/env bash
# A fresh Debian 12 machine, to check the README's two commands as a new
# user meets them: a root file system made with debootstrap, entered with a
# plain login environment (nothing of this machine's exports comes in).
#
#   bash tests/fresh-root.sh make  DIR    make DIR (kept if complete)
#   bash tests/fresh-root.sh shell DIR [USER]     a login shell in it
#   bash tests/fresh-root.sh run   DIR USER CMD   CMD through a login shell
#   bash tests/fresh-root.sh check DIR [REPO]     the whole check, below
#
# What DIR holds: debootstrap's minbase with git, sudo, locales and
# ca-certificates, then the packages of priority "important" (what the
# Debian installer puts on every system, a minimal server install included:
# systemd, cron, iproute2, less, nano, ...); a user "tester" who may run
# anything through sudo without a password (as the installer sets up a
# first user when root gets no password), and a user "nosudo" who may not
# use sudo. No recommended packages, nothing else of priority "standard".
#
# Entering: a private mount namespace in which DIR is bind-mounted onto
# itself (so that DIR's root is a mount point, as a real root is), with
# /proc, /sys and /dev, then chroot and `su -` (a login environment: PATH,
# HOME, USER, LOGNAME and SHELL from DIR's own files). Everything mounted
# goes away with the namespace.
#
# check: clones REPO's committed HEAD (default: this repository) into the
# homes of nosudo, tester and root and into /tmp in DIR, and runs both
# commands (`bash examples/demo.sh`, then `bash tests/run_all.sh`) in this
# order: as nosudo on the fresh machine (each must stop with the one line
# that says what needs root, "you have no sudo", and what an administrator
# would do), as tester (whose demonstration installs the build's packages
# through sudo, and whose test run the tests'), as root from /root and from
# /tmp, and as nosudo again now that the packages are there. A run passes
# when it ends as expected, leaves no file in the clone that its user does
# not own, nothing new in /tmp and nothing mounted. Prints a table of the
# runs, their results and times, and the downloads of the first
# installations. Logs go to DIR/var/log/rts-check/. The check installs
# packages into DIR: to check again from a fresh state, check a copy made
# right after make (cp -a).
#
# Needs root, debootstrap and network access to a Debian archive (the
# host's apt sources; RTS_DEBIAN_MIRROR overrides).
set -euo pipefail
# shellcheck source=cmake/debian-archive.sh
. "$(dirname "$0")/../cmake/debian-archive.sh"

die() { echo "fresh-root: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (debootstrap, mounts, chroot): run it with sudo"

# Runs CMD (a shell command line) in DIR as USER, through a login shell.
run_in() {
    local dir=$1 user=$2 cmd=$3
    [ -f "$dir/.rts-fresh-root-complete" ] || die "$dir is not a complete fresh root: run make first"
    # shellcheck disable=SC2016  # the inner shell expands its own arguments
    unshare --mount --propagation private -- /bin/bash -euc '
        dir=$1 user=$2 cmd=$3
        mount --bind "$dir" "$dir"
        mount -t proc proc "$dir/proc"
        mount --rbind /sys "$dir/sys"
        mount --rbind /dev "$dir/dev"
        cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
        exec chroot "$dir" /usr/bin/env -i TERM="${TERM:-dumb}" /bin/su - "$user" -c "$cmd"
    ' run_in "$dir" "$user" "$cmd"
}

make_root() {
    local dir=$1 mirror keyring
    if [ -f "$dir/.rts-fresh-root-complete" ]; then
        echo "fresh-root: $dir (complete, kept)"
        return
    fi
    command -v debootstrap >/dev/null || die "debootstrap not found: apt-get install debootstrap"
    mirror=$(rts_debian_mirror fresh-root) || exit 1
    keyring=$(rts_debian_keyring fresh-root) || exit 1
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "fresh-root: debootstrap minbase into $dir from $mirror"
    debootstrap --variant=minbase --keyring="$keyring" --include=git,sudo,locales,ca-certificates \
        bookworm "$dir" "$mirror"
    printf 'deb %s bookworm main\ndeb %s bookworm-updates main\n' "$mirror" "$mirror" \
        >"$dir/etc/apt/sources.list"
    # On a network that intercepts TLS every machine needs that network's
    # certificate authority: the host's local ones come along.
    if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
        mkdir -p "$dir/usr/local/share/ca-certificates"
        cp /usr/local/share/ca-certificates/*.crt "$dir/usr/local/share/ca-certificates/"
    fi
    # As the installer leaves them: the machine's name resolves (sudo asks).
    hostname >"$dir/etc/hostname"
    printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" >"$dir/etc/hosts"
    # Services installed here must not start on the host's kernel.
    printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
    chmod 0755 "$dir/usr/sbin/policy-rc.d"
    touch "$dir/.rts-fresh-root-complete"  # lets run_in enter it
    echo "fresh-root: adding the packages of priority important"
    # shellcheck disable=SC2016  # expanded by the root's shell
    run_in "$dir" root '
        export DEBIAN_FRONTEND=noninteractive
        update-ca-certificates >/dev/null
        apt-get update -qq
        apt-get install -y -q --no-install-recommends $(apt-cache dumpavail |
            awk "/^Package:/ {p = \$2} /^Priority: important/ {print p}" | sort -u)
        apt-get clean
        useradd --create-home --shell /bin/bash tester
        echo "tester ALL=(ALL:ALL) NOPASSWD: ALL" >/etc/sudoers.d/tester
        chmod 0440 /etc/sudoers.d/tester
        useradd --create-home --shell /bin/bash nosudo' ||
        { rm -f "$dir/.rts-fresh-root-complete"; die "could not add the packages"; }
    echo "fresh-root: $dir ready"
}

# One run of the check, in the run's own namespace: the command in the
# clone, then what it left in /tmp and mounted, and which files of the
# clone its user does not own, each on a line "check: ...".
# shellcheck disable=SC2016  # expanded by the run's shell
checked_run='
clone=$1; shift
in_tmp() { find /tmp -mindepth 1 -maxdepth 1 ! -path "$clone" | sort; }
mounted() { findmnt -rn -o TARGET | sort; }
tmp_before=$(in_tmp) mounts_before=$(mounted) status=0
(cd "$clone" && "$@") || status=$?
echo "check: status $status"
echo "check: left in /tmp: $(comm -13 <(echo "$tmp_before") <(in_tmp) | paste -sd" " -)"
echo "check: left mounted: $(comm -13 <(echo "$mounts_before") <(mounted) | paste -sd" " -)"
echo "check: not the user'"'"'s in the clone: $(find "$clone" ! -user "$(id -un)" | head -n 5 | paste -sd" " -)"
'

# passed or FAILED: whether the run in LOG ended with STATUS and as
# EXPECTED says (its last line, a pattern; or "once: TEXT", a line holding
# TEXT exactly once in the log), and left nothing behind.
verdict() {
    local log=$1 status=$2 expect=$3
    if [ "$(sed -n 's/^check: status //p' "$log")" != "$status" ] ||
        grep -qE '^check: (left in /tmp|left mounted|not the .*): .' "$log"; then
        echo FAILED
    elif [ "${expect#once: }" != "$expect" ]; then
        [ "$(grep -cF "${expect#once: }" "$log")" = 1 ] && echo passed || echo FAILED
    else
        # shellcheck disable=SC2053  # the expected line is a pattern
        [[ $(grep -v '^check: ' "$log" | tail -n 1) == $expect ]] && echo passed || echo FAILED
    fi
}

check_root() {
    local dir=$1 repo=$2 logs="$1/var/log/rts-check" results=() status=0
    local entry n=0 user clone cmd want expect log start result notes
    mkdir -p "$logs"
    for user in tester nosudo; do
        run_in "$dir" root "id $user" >/dev/null || die "$dir has no user $user: make it anew"
    done
    for clone in /home/nosudo /home/tester /root /tmp; do
        rm -rf "$dir$clone/rt_service"
        git clone -q --no-local "$repo" "$dir$clone/rt_service"
    done
    run_in "$dir" root 'chown -R tester: ~tester/rt_service && chown -R nosudo: ~nosudo/rt_service'
    # user clone command|exit status|how it must end
    local runs=(
        "nosudo /home/nosudo bash examples/demo.sh|1|once: you have no sudo"
        "nosudo /home/nosudo bash tests/run_all.sh|1|once: you have no sudo"
        "tester /home/tester bash examples/demo.sh|0|Demonstration done: all three steps ran."
        "tester /home/tester bash tests/run_all.sh|0|All tests passed."
        "root /root bash examples/demo.sh|0|Demonstration done: all three steps ran."
        "root /root bash tests/run_all.sh|0|All tests passed."
        "root /tmp bash examples/demo.sh|0|Demonstration done: all three steps ran."
        "root /tmp bash tests/run_all.sh|0|All tests passed."
        "nosudo /home/nosudo bash examples/demo.sh|1|Demonstration incomplete: *"
        "nosudo /home/nosudo bash tests/run_all.sh|0|No test failed; the steps marked skipped *"
    )
    for entry in "${runs[@]}"; do
        IFS='|' read -r cmd want expect <<<"$entry"
        read -r user clone cmd <<<"$cmd"
        clone=$clone/rt_service
        n=$((n + 1))
        log="$logs/$n-$user-$(echo "$cmd" | tr -c 'a-zA-Z0-9\n' '_').log"
        echo "=== $n: as $user in $clone: $cmd (log: ${log#"$dir"})"
        start=$SECONDS
        # shellcheck disable=SC2086  # the command is words
        run_in "$dir" "$user" "bash -c $(printf %q "$checked_run") check $clone $cmd" 2>&1 |
            tee "$log" || true
        result=$(verdict "$log" "$want" "$expect")
        [ "$result" = passed ] || status=1
        # What it left behind, and what its first installation fetched.
        notes=$(sed -n 's/^check: \(.*: .\)/\1/p; s/^\(Need to get\|After this operation,\) \([^ ]* [^ ]*\).*/\1 \2/p' "$log" |
            head -n 4 | paste -sd';' -)
        results+=("$(printf '%2d %-7s %-22s %-24s %-7s %5d s  %s' "$n" "$user" "$clone" "$cmd" "$result" \
            $((SECONDS - start)) "$notes")")
    done
    echo
    printf '%2s %-7s %-22s %-24s %-7s %7s  %s\n' '' user clone command result time notes
    printf '%s\n' "${results[@]}"
    return "$status"
}

action=${1:-}
dir=${2:-}
if [ -z "$action" ] || [ -z "$dir" ]; then
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 2
fi
dir=$(realpath -m "$dir")
case "$action" in
    make) make_root "$dir" ;;
    shell) run_in "$dir" "${3:-root}" 'exec bash -l' ;;
    run) [ $# -ge 4 ] || die "run needs DIR USER CMD"; run_in "$dir" "$3" "$4" ;;
    check) check_root "$dir" "$(realpath "${3:-$(dirname "$0")/..}")" ;;
    *) die "unknown action $action (make, shell, run or check)" ;;
esac

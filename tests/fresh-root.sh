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
# What DIR holds: debootstrap's minbase, then the packages of priority
# "important" (what the Debian installer puts on every system, a minimal
# server install included: systemd, cron, iproute2, less, nano, ...), git,
# and sudo with a user "tester" who may run anything through it without a
# password (as the installer sets up a first user when root gets no
# password). No recommended packages, nothing of priority "standard".
#
# Entering: a private mount namespace in which DIR is bind-mounted onto
# itself (so that DIR's root is a mount point, as a real root is), with
# /proc, /sys and /dev, then chroot and `su -` (a login environment: PATH,
# HOME, USER, LOGNAME and SHELL from DIR's own files). Everything mounted
# goes away with the namespace.
#
# check: clones REPO's committed HEAD (default: this repository) to
# /root/rt_service, /tmp/rt_service and tester's home in DIR, runs `bash
# examples/demo.sh` as tester (first, so that on a fresh root the packages
# are installed through sudo), then `bash examples/demo.sh` and `bash
# tests/run_all.sh` as root from the other two, and prints a table of the
# runs, their results and times. Logs go to DIR/var/log/rts-check/. The
# check installs packages into DIR: to check again from a fresh state, check
# a copy made right after make (cp -a).
#
# Needs root, debootstrap and network access to a Debian archive (the
# host's apt sources; RTS_DEBIAN_MIRROR overrides).
set -euo pipefail

die() { echo "fresh-root: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root (debootstrap, mounts, chroot): run it with sudo"

debian_mirror() {
    if [ -n "${RTS_DEBIAN_MIRROR:-}" ]; then echo "$RTS_DEBIAN_MIRROR"; return; fi
    grep -hsE '^\s*(URIs:|deb\s)' /etc/apt/sources.list.d/*.sources \
        /etc/apt/sources.list.d/*.list /etc/apt/sources.list |
        grep -v -- '-security' | grep -oE 'https?://[^ ]+' | head -n1 ||
        true
}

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
    local dir=$1 mirror
    if [ -f "$dir/.rts-fresh-root-complete" ]; then
        echo "fresh-root: $dir (complete, kept)"
        return
    fi
    command -v debootstrap >/dev/null || die "debootstrap not found: apt-get install debootstrap"
    mirror=$(debian_mirror)
    [ -n "$mirror" ] || die "no Debian archive in the host's apt sources: set RTS_DEBIAN_MIRROR"
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "fresh-root: debootstrap minbase into $dir from $mirror"
    debootstrap --variant=minbase --include=git,sudo bookworm "$dir" "$mirror"
    printf 'deb %s bookworm main\ndeb %s bookworm-updates main\n' "$mirror" "$mirror" \
        >"$dir/etc/apt/sources.list"
    # On a network that intercepts TLS every machine needs that network's
    # certificate authority: the host's local ones come along, and
    # ca-certificates takes them in once the packages bring it.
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
        apt-get update -qq
        apt-get install -y -q --no-install-recommends $(apt-cache dumpavail |
            awk "/^Package:/ {p = \$2} /^Priority: important/ {print p}" | sort -u)
        apt-get clean
        useradd --create-home --shell /bin/bash tester
        echo "tester ALL=(ALL:ALL) NOPASSWD: ALL" >/etc/sudoers.d/tester
        chmod 0440 /etc/sudoers.d/tester' ||
        { rm -f "$dir/.rts-fresh-root-complete"; die "could not add the packages"; }
    echo "fresh-root: $dir ready"
}

check_root() {
    local dir=$1 repo=$2 logs="$1/var/log/rts-check" results=() status=0
    mkdir -p "$logs"
    rm -rf "$dir/root/rt_service" "$dir/tmp/rt_service" "$dir/home/tester/rt_service"
    git clone -q "$repo" "$dir/root/rt_service"
    git clone -q "$repo" "$dir/tmp/rt_service"
    git clone -q "$repo" "$dir/home/tester/rt_service"
    run_in "$dir" root 'chown -R tester: ~tester/rt_service'
    # The user first: on a fresh root its demonstration installs the
    # packages through sudo.
    local runs=(
        "tester /home/tester/rt_service bash examples/demo.sh"
        "root /root/rt_service bash examples/demo.sh"
        "root /root/rt_service bash tests/run_all.sh"
        "root /tmp/rt_service bash examples/demo.sh"
        "root /tmp/rt_service bash tests/run_all.sh"
    )
    local entry user clone cmd log start result
    for entry in "${runs[@]}"; do
        read -r user clone cmd <<<"$entry"
        log="$logs/$(echo "$user$clone-$cmd" | tr -c 'a-zA-Z0-9\n' '_').log"
        echo "=== as $user in $clone: $cmd (log: ${log#"$dir"})"
        start=$SECONDS
        if run_in "$dir" "$user" "cd $clone && $cmd" 2>&1 | tee "$log"; then
            result=passed
        else
            result=FAILED; status=1
        fi
        results+=("$(printf '%-7s %-28s %-24s %-7s %5d s' "$user" "$clone" "$cmd" "$result" $((SECONDS - start)))")
    done
    echo
    printf '%-7s %-28s %-24s %-7s %7s\n' user clone command result time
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

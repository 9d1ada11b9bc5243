#!/usr/bin/env bash
# The demonstration, on the host's stand-in board: a Python monitoring
# application receiving published frames, then native code starting the
# coprocessor firmware and exchanging a message with it over RPMsg channel 0,
# first as root, then on the path an ordinary user takes.
#
#   bash examples/demo.sh          (installs the Debian packages it needs)
#
# The board needs root: a user runs it through sudo (which may ask for the
# password), or, without sudo, in a user namespace, where the ordinary
# user's path cannot run, or runs as that namespace's root with USER set.
# A step that cannot run is named, with the reason and what to do; the last
# line says whether everything ran.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tests/lib/root.sh
. tests/lib/root.sh
bash tests/install_packages.sh build

build="build-demo"
echo "build: the module, the stand-in library and the native example, in $build"
if ! cmake -S . -B "$build" -DPython3_EXECUTABLE=/usr/bin/python3 -DRTS_BUILD_TESTS=ON \
        >"$build.configure.log" 2>&1; then
    cat "$build.configure.log"
    echo "build: configuring failed (above)"
    exit 1
fi
rm -f "$build.configure.log"
cmake --build "$build" -j"$(nproc)" --target rt_service standin_os copro_example

# Who the board runs as (tests/lib/board-as-root decides the same way), and
# whether it can be made here at all.
board=(tests/lib/board-as-root)
if [ "$(id -u)" = 0 ]; then
    as="as root"
elif rts_root_ask; then
    as="as root, through sudo"
else
    as="as root of a user namespace, because $rts_no_root"
fi
board_ok=1
# shellcheck disable=SC2016  # the board's own shell expands it, not this one
no_su=$("${board[@]}" sh -c 'echo "${RTS_BOARD_NO_SU:-}"') || board_ok=0

cat <<'TEXT'
================================================================
rt_service demonstration on a stand-in board

This PC is not the board. What the board has and this PC lacks is
stood in for from outside the module:
  - the remoteproc sysfs files and the RPMsg terminals are stand-ins
    in a private namespace (tests/board/standin-board), with a small
    echo program in place of the coprocessor firmware;
  - the workers' 2000-second pause is cut to 5 ms by a preloaded
    library (tests/support/standin_os.c), so that frames arrive in
    about a second instead of days.
The module itself is the very shared object users get.
================================================================

Step 1: a Python application registers monitorings

TEXT
app=(env LD_PRELOAD="$PWD/$build/tests/libstandin_os.so" RTS_STANDIN_PAUSE_US=5000
     PYTHONPATH="$PWD/$build/python" /usr/bin/python3 -u examples/monitor_app.py)
if [ "$board_ok" = 1 ]; then
    "${board[@]}" "${app[@]}"
else
    echo "(not on the stand-in board, which cannot be made here: this step needs nothing of it)"
    echo
    "${app[@]}"
    echo
    echo "Demonstration incomplete: steps 2 and 3 (native code driving the coprocessor)" \
         "did not run, because the stand-in board cannot be made here; the reason and" \
         "what to do are above."
    exit 1
fi

cat <<TEXT

Step 2: native code drives the coprocessor through RTSCoproHelper
        ($as, USER unset: the sysfs files are opened directly)

TEXT
"${board[@]}" env --unset=USER "$build/examples/copro_example"

echo
if [ -n "$no_su" ]; then
    echo "Step 3 skipped: the ordinary user's path (each request through \"su root -c\")" \
         "cannot run here: $no_su."
    echo
    echo "Demonstration done: steps 1 and 2 ran; step 3 was skipped (reason above;" \
         "run the demonstration as root or with sudo to see it)."
    exit 0
fi
cat <<'TEXT'
Step 3: the same as an ordinary user, copro-user of the board's /etc: su
        lets it through as docs/board.md tells an administrator (group
        rtcopro), and the board's rule gives the channels to its group
        dialout. Each request runs through "su root -c" and reads its answer
        from a relay file in /tmp.

TEXT
status=0
"${board[@]}" tests/board/board-user "$build/examples/copro_example" || status=$?
if [ "$status" = 77 ]; then
    # board-user said why above.
    cat <<'TEXT'
        Instead, as root with USER=copro-user: the same su requests and relay
        files, but su asks root nothing and root opens the channels
        whatever their rights.

TEXT
    "${board[@]}" env USER=copro-user "$build/examples/copro_example"
    echo
    echo "Demonstration done: steps 1 and 2 ran; step 3 ran as root with USER=copro-user," \
         "not as an ordinary user (reason above)."
    exit 0
fi
[ "$status" = 0 ] || exit "$status"
echo
echo "Demonstration done: all three steps ran."

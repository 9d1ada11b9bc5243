#!/usr/bin/env bash
# The whole CTest suite again, against an AddressSanitizer and
# UndefinedBehaviorSanitizer build of the module (the "sanitizers" presets
# of CMakePresets.json). Any finding fails the run. Built with clang:
# GCC 12's AddressSanitizer fails its own stack check when a worker is
# cancelled in its pause. Cases that fork stay out: the sanitizer's
# allocator can be left locked in a child forked from a threaded parent.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=tests/lib/build.sh
. tests/lib/build.sh
rts_preset_build sanitizers
ctest --preset sanitizers -j"$(nproc)"

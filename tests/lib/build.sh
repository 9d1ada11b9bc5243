# shellcheck shell=bash
# Sourced, from the repository root, by the scripts that build one of the
# builds named in CMakePresets.json, and by those that need the armhf
# sysroot.
#
#   rts_preset_build PRESET [DIR [CMAKE-ARGS...]]
#       configures PRESET (in its own folder, or in DIR with the extra cache
#       settings) and builds it on every core; configuring says only what
#       goes wrong
#   rts_armhf_sysroot NAME
#       the armhf sysroot in sysroot/armhf (cmake/make-armhf-sysroot.sh):
#       made as root the first time and handed back to the user. When it
#       must be made and root cannot be had, the calling script NAME is
#       skipped (rts_root_or_skip).

# shellcheck source=tests/lib/root.sh
. "$(dirname "${BASH_SOURCE[0]}")/root.sh"

rts_preset_build() {
  local preset=$1 dir=${2:-}
  if [ -z "$dir" ]; then
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j"$(nproc)"
  else
    cmake --preset "$preset" -B "$dir" "${@:3}" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
  fi
}

rts_armhf_sysroot() {
  bash cmake/make-armhf-sysroot.sh --check 2>/dev/null && return 0
  rts_root_or_skip "$1" "making the armhf sysroot (debootstrap)"
  mkdir -p sysroot
  rts_as_root bash cmake/make-armhf-sysroot.sh
  rts_hand_back sysroot/armhf
  rts_hand_back sysroot/armhf-archive
}

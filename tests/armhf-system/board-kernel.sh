# shellcheck shell=bash disable=SC2034  # the variables are for the scripts that source this
# The emulated board's kernel: one version of Debian's linux for the image,
# its headers, the build tools (kbuild) and the source of the internal
# headers that the test kernel module needs. Sourced by make-board.sh and
# tests/kernel/build-module.sh. The archive keeps only its current version
# of a suite; when it has moved on, make-board.sh says which versions it
# has: put the new one here (the ABI is the "6.1.0-N" of its package names).
board_kernel_suite=bookworm
board_kernel_version=6.1.176-1
board_kernel_abi=6.1.0-50
board_kernel_flavour=armmp-lpae
board_kernel_release=$board_kernel_abi-$board_kernel_flavour

# The packages of that version, as fetch-debs.py takes them.
board_kernel_packages=(
  "linux-image-$board_kernel_release=$board_kernel_version:armhf"
  "linux-headers-$board_kernel_release=$board_kernel_version:armhf"
  "linux-headers-$board_kernel_abi-common=$board_kernel_version:all"
  "linux-kbuild-6.1=$board_kernel_version:amd64"
  "linux-source-6.1=$board_kernel_version:all"
)

# The kernel's internal headers that tests/kernel/copro_sim.c includes,
# taken from linux-source of that version into the board's kernel build
# tree (kernel-build/internal/): the RPMsg device and endpoint operations,
# and the remoteproc core's ELF check.
board_kernel_internal_headers=(
  drivers/rpmsg/rpmsg_internal.h
  drivers/remoteproc/remoteproc_internal.h
)

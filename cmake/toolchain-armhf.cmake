# Cross build for the board's 32-bit ARM Linux (arm-linux-gnueabihf), with
# Debian's cross compiler (g++-arm-linux-gnueabihf) and the armhf sysroot
# that cmake/make-armhf-sysroot.sh makes from Debian's own packages:
#
#   bash cmake/make-armhf-sysroot.sh
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#   cmake --build build-armhf -j
#
# RTS_ARMHF_SYSROOT names another sysroot. The target's programs run under
# qemu-user (qemu-user-static): CTest and the interpreter queries of
# find_package(Python3) go through it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(RTS_TARGET_TRIPLET arm-linux-gnueabihf)

if(NOT RTS_ARMHF_SYSROOT)
  get_filename_component(RTS_ARMHF_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../sysroot/armhf" ABSOLUTE)
endif()
set(RTS_ARMHF_SYSROOT "${RTS_ARMHF_SYSROOT}" CACHE PATH "The armhf sysroot")
# try_compile projects read this file again: hand the sysroot on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RTS_ARMHF_SYSROOT)
if(NOT EXISTS "${RTS_ARMHF_SYSROOT}/usr/local/bin/python3-emulated")
  message(FATAL_ERROR "No armhf sysroot at ${RTS_ARMHF_SYSROOT}: "
    "make it with 'bash cmake/make-armhf-sysroot.sh' (or set RTS_ARMHF_SYSROOT)")
endif()

set(CMAKE_C_COMPILER ${RTS_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RTS_TARGET_TRIPLET}-g++)
set(CMAKE_SYSROOT "${RTS_ARMHF_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE ${RTS_TARGET_TRIPLET})

set(CMAKE_FIND_ROOT_PATH "${RTS_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(RTS_QEMU_ARM qemu-arm-static)
if(NOT RTS_QEMU_ARM)
  message(FATAL_ERROR "qemu-arm-static not found: install qemu-user-static")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${RTS_QEMU_ARM};-L;${RTS_ARMHF_SYSROOT}")

# The sysroot's interpreter, emulated; the module is named for it.
set(Python3_EXECUTABLE "${RTS_ARMHF_SYSROOT}/usr/local/bin/python3-emulated" CACHE FILEPATH
    "The target's Python interpreter (emulated)")
# The interpreter reports its paths as the host sees them, which the
# sysroot-rooted search would not find: name them here.
set(Python3_INCLUDE_DIR "${RTS_ARMHF_SYSROOT}/usr/include/python3.11" CACHE PATH "")
set(Python3_LIBRARY "${RTS_ARMHF_SYSROOT}/usr/lib/${RTS_TARGET_TRIPLET}/libpython3.11.so" CACHE FILEPATH "")
# Staged with DESTDIR for the board, the module goes where the board's Debian
# Python imports it (lib/python3/dist-packages under the prefix).
set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix on the board")
set(RTS_EXT_SUFFIX ".cpython-311-${RTS_TARGET_TRIPLET}.so" CACHE STRING
    "Extension-module file suffix")
# The Debian architecture of the packages that cpack makes from this build.
set(RTS_DEB_ARCHITECTURE armhf CACHE STRING "Debian architecture of the packages")

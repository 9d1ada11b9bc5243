# Debian packages with CPack, from this build (the host's, or the armhf
# cross build):
#   python3-rt-service  the install component python: the module and its
#                       type stubs, for the release's Python 3
#   rt-service-dev      the install component dev: the public header and
#                       the CMake package
#   rt-service-testkit  the install component testkit (cmake/Testkit.cmake):
#                       the stand-in board and the fast-pause library, for
#                       testing applications on a PC
#
#   cpack --config <build>/CPackConfig.cmake -B <build>/packages
set(RTS_PACKAGE_MAINTAINER "rt_service developers <rt-service@example.com>" CACHE STRING
    "The Maintainer field of the Debian packages: name <address>")
set(RTS_DEB_RELEASE 1 CACHE STRING "The Debian revision of the packages")
# The Debian architecture; the host's (dpkg --print-architecture) unless a
# cross build names its own.
set(RTS_DEB_ARCHITECTURE "" CACHE STRING "Debian architecture of the packages (empty: the host's)")

set(RTS_DEB_VERSION "${PROJECT_VERSION}-${RTS_DEB_RELEASE}")
set(RTS_DEB_PYTHON_PACKAGE python3-rt-service)
set(RTS_DEB_DEV_PACKAGE rt-service-dev)
set(RTS_DEB_TESTKIT_PACKAGE rt-service-testkit)
set(RTS_DEB_COMPONENTS python dev)
if(RTS_BUILD_TESTS OR RTS_BUILD_BENCH)  # the fast-pause library is built
  list(APPEND RTS_DEB_COMPONENTS testkit)
endif()

# Every Debian package holds its copyright file and its changelog, gzip -9n.
# These go with the package components only, not with a plain
# cmake --install.
string(TIMESTAMP RTS_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component IN LISTS RTS_DEB_COMPONENTS)
  string(TOUPPER "${component}" upper)
  set(RTS_DEB_PACKAGE ${RTS_DEB_${upper}_PACKAGE})
  set(doc "${CMAKE_CURRENT_BINARY_DIR}/debian/${RTS_DEB_PACKAGE}")
  configure_file(cmake/debian/changelog.in "${doc}/changelog.Debian" @ONLY)
  execute_process(COMMAND gzip -9nf "${doc}/changelog.Debian" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9nf ${doc}/changelog.Debian failed (${status})")
  endif()
  install(FILES cmake/debian/copyright "${doc}/changelog.Debian.gz"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${RTS_DEB_PACKAGE}"
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rt-service)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${RTS_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${RTS_DEB_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${RTS_DEB_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(RTS_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${RTS_DEB_ARCHITECTURE}")
endif()
# Directories that CPack makes while staging: 0755, as Debian wants them.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The module and rtsctl: for this release's Python 3 (python3 << the next
# minor, as Debian's own extension packages depend) and, computed below,
# the libraries they link.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${RTS_DEB_PYTHON_PACKAGE})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
math(EXPR RTS_PYTHON_NEXT_MINOR "${Python3_VERSION_MINOR} + 1")
set(RTS_DEB_PYTHON_DEPENDS
  "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~)"
  "python3 (<< ${Python3_VERSION_MAJOR}.${RTS_PYTHON_NEXT_MINOR})")
list(JOIN RTS_DEB_PYTHON_DEPENDS ", " CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS)
# What dpkg-shlibdeps needs for a native program that links the module: its
# SONAME split as dpkg splits one ("<name>.so.<version>", or
# "<name>-<version>.so"), and the package that holds it. The link in the
# library folder makes it a library that ldconfig sees: hence the trigger.
set(rts_soname_split FALSE)
if(RTS_MODULE_FILE MATCHES "^(.*)\\.so\\.(.*)$")
  set(rts_soname_split TRUE)
elseif(RTS_MODULE_FILE MATCHES "^(.*)-([0-9].*)\\.so$")
  set(rts_soname_split TRUE)
endif()
if(rts_soname_split)
  set(control "${CMAKE_CURRENT_BINARY_DIR}/debian/${RTS_DEB_PYTHON_PACKAGE}/control")
  file(WRITE "${control}/shlibs"
       "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${RTS_DEB_PYTHON_PACKAGE} (>= ${PROJECT_VERSION})\n")
  file(WRITE "${control}/triggers" "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA "${control}/shlibs;${control}/triggers")
else()
  message(WARNING "The module's file name ${RTS_MODULE_FILE} has no version dpkg can read "
    "(<name>-<version>.so): python3-rt-service gets no shlibs file, and dpkg-shlibdeps will not "
    "find what a native program that links it depends on")
endif()
# The libraries that the module and rtsctl need, as dpkg-shlibdeps names
# them, computed when cpack runs (cmake/package-depends.sh): against the
# host's dpkg database, or a cross build's against its sysroot's.
set(rts_depends_root /)
if(CMAKE_CROSSCOMPILING)
  set(rts_depends_root "${CMAKE_SYSROOT}")
endif()
set(rts_depends_arch "${RTS_DEB_ARCHITECTURE}")
if(NOT rts_depends_arch)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE rts_depends_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(rts_depends_shlibs /dev/null)
if(rts_soname_split)
  set(rts_depends_shlibs "${control}/shlibs")
endif()
set(rts_depends_objects "\"$<TARGET_FILE:rt_service>\"")
if(TARGET rtsctl)
  string(APPEND rts_depends_objects " \"$<TARGET_FILE:rtsctl>\"")
endif()
# The test kit's fast-pause library likewise (a target once tests/support
# is added).
set(rts_depends_testkit "")
if("testkit" IN_LIST RTS_DEB_COMPONENTS)
  set(rts_depends_testkit "\
  execute_process(COMMAND bash \"${PROJECT_SOURCE_DIR}/cmake/package-depends.sh\" ${rts_depends_arch}
      \"${rts_depends_root}\" \"$<TARGET_FILE:rt_service>\" \"${rts_depends_shlibs}\"
      \"$<TARGET_FILE:standin_os>\"
    OUTPUT_VARIABLE depends RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR \"The Depends of ${RTS_DEB_TESTKIT_PACKAGE} cannot be computed (above)\")
  endif()
  string(APPEND CPACK_DEBIAN_TESTKIT_PACKAGE_DEPENDS \", \${depends}\")
")
endif()
file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/CPackDepends.cmake" CONTENT "\
# Written by cmake/Package.cmake: the Depends of the packages with native objects, from what those need.
if(CPACK_GENERATOR STREQUAL \"DEB\")
  execute_process(COMMAND bash \"${PROJECT_SOURCE_DIR}/cmake/package-depends.sh\" ${rts_depends_arch}
      \"${rts_depends_root}\" \"$<TARGET_FILE:rt_service>\" \"${rts_depends_shlibs}\"
      ${rts_depends_objects}
    OUTPUT_VARIABLE depends RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR \"The Depends of python3-rt-service cannot be computed (above)\")
  endif()
  string(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS \", \${depends}\")
${rts_depends_testkit}endif()
")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_BINARY_DIR}/CPackDepends.cmake")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
"monitoring service and coprocessor access for the Cortex-A7 board
rt_service is a Python 3 extension module for a board whose Cortex-A7 runs
Linux and Python while a coprocessor runs real-time firmware. Python
applications register monitorings whose native worker threads publish
frames to a Python callback.
.
This package holds the module, its type stubs, the name under which
native programs that link the module find it, and rtsctl, a command-line
tool that starts and stops the firmware and talks over its channels.")

# The header and the CMake package, for native code that links the module's
# RTSCoproHelper; such code links the interpreter library too.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${RTS_DEB_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS python)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libpython${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
"development files for rt_service's native coprocessor interface
rt_service is a Python 3 extension module for a board whose Cortex-A7 runs
Linux and Python while a coprocessor runs real-time firmware. Its shared
object also exports RTSCoproHelper, a native class that starts and stops
the coprocessor firmware and talks to it over RPMsg terminal channels.
.
This package holds the header RTSCoproHelper.h and the CMake package:
find_package(rt_service) and link rt_service::rt_service.")

# The test kit: its fast-pause library is native, its stand-in kernel runs
# on Python's fusepy; the board needs unshare, setpriv and su (util-linux),
# and useradd for its ordinary users.
set(CPACK_DEBIAN_TESTKIT_PACKAGE_NAME ${RTS_DEB_TESTKIT_PACKAGE})
set(CPACK_DEBIAN_TESTKIT_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TESTKIT_DEPENDS python)
# What the library needs is computed above, when cpack runs.
set(CPACK_DEBIAN_TESTKIT_PACKAGE_DEPENDS "python3, python3-fusepy, python3-pytest, passwd")
set(CPACK_DEBIAN_TESTKIT_PACKAGE_SUGGESTS "sudo, uidmap")
# Its Python module's compiled files (Python's, and pytest's) go with it.
set(testkit_control "${CMAKE_CURRENT_BINARY_DIR}/debian/${RTS_DEB_TESTKIT_PACKAGE}/control")
configure_file(cmake/debian/testkit-postinst "${testkit_control}/postinst" COPYONLY)
configure_file(cmake/debian/testkit-prerm "${testkit_control}/prerm" COPYONLY)
set(CPACK_DEBIAN_TESTKIT_PACKAGE_CONTROL_EXTRA "${testkit_control}/postinst;${testkit_control}/prerm")
set(CPACK_COMPONENT_TESTKIT_DESCRIPTION
"test kit for applications built on rt_service
rt_service is a Python 3 extension module for a board whose Cortex-A7 runs
Linux and Python while a coprocessor runs real-time firmware. This kit
tests applications built on it on a PC.
.
It holds the stand-in board (rts-standin-board: a command runs with the
board's remoteproc sysfs files and RPMsg channels stood in, with an
echoing firmware, as root, through sudo or in a user namespace), the
fast-pause library (rts-fast-pause: a monitoring publishes in
milliseconds instead of days) and the pytest plugin rt_service_testkit.")

include(CPack)

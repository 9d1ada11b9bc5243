# cmake --install, in two components:
#   python  the module and its type stubs, in the interpreter's site folder;
#   dev     the public header and a CMake package, so that native code can
#             find_package(rt_service) and link rt_service::rt_service
#           for RTSCoproHelper.
# Every destination is relative to the install prefix unless it is set to
# an absolute folder, so --prefix and DESTDIR place everything.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A build folder configured by an earlier version holds that version's
# default, the interpreter's absolute site folder (recognised by its help
# text): it gives way to today's default, so an install stays inside its
# prefix. A folder named by the user has this version's help text.
get_property(rts_pythondir_help CACHE RTS_INSTALL_PYTHONDIR PROPERTY HELPSTRING)
if(rts_pythondir_help STREQUAL
   "Where cmake --install puts the module (absolute, or relative to the prefix)"
   AND RTS_INSTALL_PYTHONDIR STREQUAL "${Python3_SITEARCH}")
  unset(RTS_INSTALL_PYTHONDIR CACHE)
endif()

# The interpreter's own site folder, taken relative to its own prefix
# (lib/python3/dist-packages for Debian's Python).
if(NOT DEFINED CACHE{RTS_INSTALL_PYTHONDIR})
  execute_process(
    COMMAND "${Python3_EXECUTABLE}" -c "import sys, os; print(os.path.relpath(sys.argv[1], sys.prefix))"
            "${Python3_SITEARCH}"
    OUTPUT_VARIABLE rts_site_relative OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rts_site_status)
  if(NOT rts_site_status EQUAL 0 OR rts_site_relative MATCHES "^\\.\\.")
    message(FATAL_ERROR "The site folder ${Python3_SITEARCH} of ${Python3_EXECUTABLE} is not "
      "inside its prefix: set RTS_INSTALL_PYTHONDIR to where the module should go")
  endif()
endif()
set(RTS_INSTALL_PYTHONDIR "${rts_site_relative}" CACHE STRING
    "Where cmake --install puts the module and its stubs (relative to the prefix, or absolute)")
set(RTS_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/rt_service" CACHE STRING
    "Where cmake --install puts the CMake package (relative to the prefix, or absolute)")
set(RTS_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/rt_service")
# The platform's library folder: lib/<multiarch> where the platform has one
# (Debian's loader searches it under /usr and /usr/local).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(rts_libdir "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
else()
  set(rts_libdir "${CMAKE_INSTALL_LIBDIR}")
endif()
set(RTS_INSTALL_LIBDIR "${rts_libdir}" CACHE STRING
    "Where cmake --install puts the module's name for the dynamic loader (relative to the prefix, or absolute)")

install(TARGETS rt_service EXPORT rt_serviceTargets
  LIBRARY DESTINATION "${RTS_INSTALL_PYTHONDIR}" COMPONENT python
  PUBLIC_HEADER DESTINATION "${RTS_INSTALL_INCLUDEDIR}" COMPONENT dev
  INCLUDES DESTINATION "${RTS_INSTALL_INCLUDEDIR}")
# A native program records the module under its SONAME, the module's own
# file name. Installed, it has no RPATH into Python's site folder: a link of
# that name in the library folder lets the dynamic loader find the module.
set(RTS_MODULE_FILE "rt_service${RTS_EXT_SUFFIX}")
set(rts_link "${CMAKE_CURRENT_BINARY_DIR}/loader-name/${RTS_MODULE_FILE}")
set(rts_module "${RTS_INSTALL_PYTHONDIR}/${RTS_MODULE_FILE}")
if(NOT IS_ABSOLUTE "${RTS_INSTALL_PYTHONDIR}" AND NOT IS_ABSOLUTE "${RTS_INSTALL_LIBDIR}")
  file(RELATIVE_PATH rts_module "/${RTS_INSTALL_LIBDIR}" "/${rts_module}")
elseif(NOT IS_ABSOLUTE "${RTS_INSTALL_PYTHONDIR}")
  set(rts_module "${CMAKE_INSTALL_PREFIX}/${rts_module}")  # the library folder alone is absolute
endif()
file(REMOVE "${rts_link}")
file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/loader-name")
file(CREATE_LINK "${rts_module}" "${rts_link}" SYMBOLIC)
install(FILES "${rts_link}" DESTINATION "${RTS_INSTALL_LIBDIR}" COMPONENT python)
# The type stubs go with the module as a stub-only package, which is where
# type checkers look for a single-file module's stubs in site-packages.
install(FILES python/rt_service.pyi RENAME __init__.pyi
        DESTINATION "${RTS_INSTALL_PYTHONDIR}/rt_service-stubs" COMPONENT python)
install(FILES python/py.typed
        DESTINATION "${RTS_INSTALL_PYTHONDIR}/rt_service-stubs" COMPONENT python)

# What the package's config file fills in: the interpreter library this
# build found, which a consumer links whatever Python comes first on its
# PATH. A cross build's lies in its sysroot: the config file names it as the
# target sees it, and finds it under the consumer's sysroot.
set(RTS_CONFIG_LIBPYTHON "${Python3_LIBRARIES}")
if("optimized" IN_LIST RTS_CONFIG_LIBPYTHON)  # optimized;<release>;debug;<debug>
  list(FIND RTS_CONFIG_LIBPYTHON optimized at)
  math(EXPR at "${at} + 1")
  list(GET RTS_CONFIG_LIBPYTHON ${at} RTS_CONFIG_LIBPYTHON)
endif()
set(RTS_CONFIG_LIBPYTHON_IN_SYSROOT FALSE)
if(CMAKE_SYSROOT AND RTS_CONFIG_LIBPYTHON)
  string(LENGTH "${CMAKE_SYSROOT}" length)
  string(SUBSTRING "${RTS_CONFIG_LIBPYTHON}" 0 ${length} head)
  if(head STREQUAL CMAKE_SYSROOT)
    string(SUBSTRING "${RTS_CONFIG_LIBPYTHON}" ${length} -1 RTS_CONFIG_LIBPYTHON)
    set(RTS_CONFIG_LIBPYTHON_IN_SYSROOT TRUE)
  endif()
endif()
set(RTS_PYTHON_VERSION "${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")
install(EXPORT rt_serviceTargets NAMESPACE rt_service::
        DESTINATION "${RTS_INSTALL_CMAKEDIR}" COMPONENT dev)
configure_package_config_file(cmake/rt_serviceConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/rt_serviceConfig.cmake"
  INSTALL_DESTINATION "${RTS_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/rt_serviceConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/rt_serviceConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/rt_serviceConfigVersion.cmake"
  DESTINATION "${RTS_INSTALL_CMAKEDIR}" COMPONENT dev)

# cmake --install: the module where the chosen interpreter imports it, the
# public headers, and a CMake package so that native code can
#   find_package(rt_service) and link rt_service::rt_service
# for RTSCoproHelper.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Absolute (the interpreter's own site directory, the default) or relative
# to the install prefix.
set(RTS_INSTALL_PYTHONDIR "${Python3_SITEARCH}" CACHE STRING
    "Where cmake --install puts the module (absolute, or relative to the prefix)")
set(RTS_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/rt_service" CACHE STRING
    "Where cmake --install puts the CMake package (relative to the prefix)")
set(RTS_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/rt_service")

install(TARGETS rt_service LIBRARY DESTINATION "${RTS_INSTALL_PYTHONDIR}")
file(GLOB RTS_PUBLIC_HEADERS "${CMAKE_CURRENT_SOURCE_DIR}/include/*.h")
install(FILES ${RTS_PUBLIC_HEADERS} DESTINATION "${RTS_INSTALL_INCLUDEDIR}")

math(EXPR RTS_PYTHON_NEXT_MINOR "${Python3_VERSION_MINOR} + 1")
set(RTS_MODULE_FILE "rt_service${RTS_EXT_SUFFIX}")
configure_package_config_file(cmake/rt_serviceConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/rt_serviceConfig.cmake"
  INSTALL_DESTINATION "${RTS_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/rt_serviceConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/rt_serviceConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/rt_serviceConfigVersion.cmake"
  DESTINATION "${RTS_INSTALL_CMAKEDIR}")

# Installs a build of rt_service under a non-default prefix, staged with
# DESTDIR, and checks that everything it installs lands under the prefix and
# nowhere else: exactly the module, its stubs, the link that names it in
# the library folder, rtsctl with its manual page, the public header and the CMake package. Then builds and runs a native consumer that finds the
# package with find_package(rt_service 1.0 REQUIRED) there, and imports the
# installed module from there, in another folder. On the host, another
# Python comes first on the consumer's PATH, and the consumer must link the
# Python library the module was built for all the same.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DPYTHON=... -DPYTHONDIR=...
#         -DMODULE_FILE=... -DLIBDIR=... -DLIBPYTHON=... -DPYTHON_VERSION=<major.minor>
#         [-DTOOLCHAIN=...] [-DEMULATOR=<cmd,args>] -P InstallTest.cmake
#
# PYTHON runs as it is: a cross build's interpreter is a launcher that
# emulates itself; EMULATOR runs the consumer.
cmake_minimum_required(VERSION 3.18)
foreach(var BUILD_DIR WORK_DIR PYTHON PYTHONDIR MODULE_FILE LIBDIR LIBPYTHON PYTHON_VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "InstallTest.cmake: pass -D${var}=...")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" EMULATOR "${EMULATOR}")
set(stage "${WORK_DIR}/stage")
set(install_prefix "/opt/rt_service-test")
set(prefix "${stage}${install_prefix}")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/elsewhere")

# By default the module goes to the interpreter's site folder taken relative
# to the prefix: under the interpreter's own prefix, Python imports it.
if(NOT IS_ABSOLUTE "${PYTHONDIR}")
  run("asking ${PYTHON} for its import path" ${PYTHON} -c
      "import os, sys; sys.exit(0 if os.path.join(sys.prefix, sys.argv[1]) in sys.path else 1)"
      "${PYTHONDIR}")
endif()

run("installing rt_service" ${CMAKE_COMMAND} -E env DESTDIR=${stage}
    ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${install_prefix})

# Exactly these files, all under the prefix.
set(expected
  "${PYTHONDIR}/${MODULE_FILE}"
  "${PYTHONDIR}/rt_service-stubs/__init__.pyi"
  "${PYTHONDIR}/rt_service-stubs/py.typed"
  "${LIBDIR}/${MODULE_FILE}"
  "include/rt_service/RTSCoproHelper.h"
  "include/rt_service/RTSExport.h"
  "bin/rtsctl"
  "share/man/man1/rtsctl.1.gz")
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${stage}" "${stage}/*")
set(outside "")
set(relative "")
foreach(file IN LISTS installed)
  string(FIND "/${file}" "${install_prefix}/" at)
  if(NOT at EQUAL 0)
    list(APPEND outside "/${file}")
    continue()
  endif()
  file(RELATIVE_PATH inside "${prefix}" "${stage}/${file}")
  # The CMake package's file names are CMake's own; where it lies, the
  # consumer below finds out.
  if(NOT inside MATCHES "/cmake/rt_service/rt_service[A-Za-z-]*\\.cmake$")
    list(APPEND relative "${inside}")
  endif()
endforeach()
list(SORT expected)
list(SORT relative)
if(outside OR NOT relative STREQUAL expected)
  list(JOIN outside "\n  " outsideText)
  list(JOIN relative "\n  " relativeText)
  list(JOIN expected "\n  " expectedText)
  message(FATAL_ERROR "cmake --install --prefix ${install_prefix} installed the wrong files\n"
    "outside the prefix:\n  ${outsideText}\n"
    "under the prefix:\n  ${relativeText}\n"
    "expected under the prefix (besides the CMake package):\n  ${expectedText}")
endif()

# The loader's name for the module is a link to it.
get_filename_component(linked "${prefix}/${LIBDIR}/${MODULE_FILE}" REALPATH)
get_filename_component(module "${prefix}/${PYTHONDIR}/${MODULE_FILE}" REALPATH)
if(NOT IS_SYMLINK "${prefix}/${LIBDIR}/${MODULE_FILE}" OR NOT linked STREQUAL module)
  message(FATAL_ERROR "${LIBDIR}/${MODULE_FILE} under the prefix is not a link to the module")
endif()

# A cross build searches its sysroot only: point it at the package itself.
set(common -DCMAKE_BUILD_TYPE=Release)
set(locate -DCMAKE_PREFIX_PATH=${prefix})
set(consumer_path "$ENV{PATH}")
if(TOOLCHAIN)
  list(APPEND common -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
  file(GLOB_RECURSE config "${prefix}/*/rt_serviceConfig.cmake")
  get_filename_component(config_dir "${config}" DIRECTORY)
  set(locate -Drt_service_DIR=${config_dir})
else()
  # Another installation of the same Python version first on PATH, as pyenv
  # puts its own: the build's python-config, linked from a folder of its
  # own, reports that folder as its prefix, and a copy of the interpreter
  # library lies there. A search for Python would find that copy.
  set(other "${WORK_DIR}/other-python")
  get_filename_component(python_dir "${PYTHON}" DIRECTORY)
  find_program(python_config NAMES python${PYTHON_VERSION}-config HINTS "${python_dir}" NO_DEFAULT_PATH)
  if(NOT python_config)
    message(FATAL_ERROR "no python${PYTHON_VERSION}-config beside ${PYTHON}: install Python's development files")
  endif()
  get_filename_component(config_name "${python_config}" NAME)
  file(MAKE_DIRECTORY "${other}/bin")
  file(CREATE_LINK "${python_config}" "${other}/bin/${config_name}" SYMBOLIC)
  run("asking the build's python-config for its folders" "${python_config}" --includes)
  string(REGEX MATCH "-I([^ \n]+)" unused "${run_output}")
  set(real_include "${CMAKE_MATCH_1}")
  run("asking the other python-config for its folders" "${other}/bin/${config_name}" --includes --ldflags --embed)
  string(REGEX MATCH "-I([^ \n]+)" unused "${run_output}")
  set(other_include "${CMAKE_MATCH_1}")
  get_filename_component(include_parent "${other_include}" DIRECTORY)
  file(MAKE_DIRECTORY "${include_parent}")
  file(CREATE_LINK "${real_include}" "${other_include}" SYMBOLIC)
  get_filename_component(real_libpython "${LIBPYTHON}" REALPATH)
  get_filename_component(libpython_name "${LIBPYTHON}" NAME)
  get_filename_component(real_name "${real_libpython}" NAME)
  string(REGEX MATCHALL "-L[^ \n]+" library_dirs "${run_output}")
  foreach(dir IN LISTS library_dirs)
    string(SUBSTRING "${dir}" 2 -1 dir)
    file(COPY "${real_libpython}" DESTINATION "${dir}")
    file(CREATE_LINK "${real_name}" "${dir}/${libpython_name}" SYMBOLIC)
  endforeach()
  set(consumer_path "${other}/bin:$ENV{PATH}")
endif()
run("configuring the consumer" ${CMAKE_COMMAND} -E env "PATH=${consumer_path}"
    ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer
    -B ${WORK_DIR}/consumer ${common} ${locate})
run("building the consumer" ${CMAKE_COMMAND} -E env "PATH=${consumer_path}"
    ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run("running the consumer" ${EMULATOR} ${WORK_DIR}/consumer/consumer)
message(STATUS "consumer: ${run_output}")

if(NOT TOOLCHAIN)
  run("listing the consumer's libraries" ldd ${WORK_DIR}/consumer/consumer)
  string(REGEX MATCH "libpython[^ ]* => ([^ ]+)" unused "${run_output}")
  get_filename_component(linked "${CMAKE_MATCH_1}" REALPATH)
  if(NOT linked STREQUAL real_libpython)
    message(FATAL_ERROR "with ${other}/bin first on PATH the consumer links another Python library "
      "than the module's ${real_libpython}:\n${run_output}")
  endif()
  message(STATUS "consumer links ${CMAKE_MATCH_1}, the module's Python library, with another Python first on PATH")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${prefix}/${PYTHONDIR}
    ${PYTHON} -c
    "import rt_service, sys; print(rt_service.__file__); sys.exit(rt_service.RT_Service().getMonitoringStatus('x') != 'Start')"
  WORKING_DIRECTORY "${WORK_DIR}/elsewhere"
  RESULT_VARIABLE status OUTPUT_VARIABLE imported ERROR_VARIABLE imported
  OUTPUT_STRIP_TRAILING_WHITESPACE)
string(FIND "${imported}" "${prefix}/${PYTHONDIR}/${MODULE_FILE}" at)
if(NOT status EQUAL 0 OR NOT at EQUAL 0)
  message(FATAL_ERROR "importing the installed module from ${prefix}/${PYTHONDIR} failed (${status}):\n${imported}")
endif()
message(STATUS "imported ${imported}")

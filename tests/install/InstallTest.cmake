# Configures and builds rt_service afresh, installs it into a temporary
# prefix, then builds and runs a native consumer that finds it with
# find_package(rt_service), and imports the installed module.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DPYTHON=... [-DTOOLCHAIN=...]
#         [-DEMULATOR=<cmd,args>] [-DDEFAULT_PYTHONDIR=...] -P InstallTest.cmake
cmake_minimum_required(VERSION 3.18)
foreach(var SOURCE_DIR WORK_DIR PYTHON)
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
set(prefix "${WORK_DIR}/prefix")
set(pythondir "lib/python-rt_service")
file(REMOVE_RECURSE "${WORK_DIR}")

set(common -DPython3_EXECUTABLE=${PYTHON} -DCMAKE_BUILD_TYPE=Release)
if(TOOLCHAIN)
  list(APPEND common -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()

# The default destination is one the interpreter imports from.
if(DEFAULT_PYTHONDIR AND NOT TOOLCHAIN)
  run("asking ${PYTHON} for its import path" ${PYTHON} -c
      "import sys; sys.exit(0 if sys.argv[1] in sys.path else 1)" "${DEFAULT_PYTHONDIR}")
endif()

run("configuring rt_service" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build ${common}
    -DRTS_BUILD_TESTS=OFF -DRTS_BUILD_EXAMPLES=OFF -DRTS_INSTALL_PYTHONDIR=${pythondir})
run("building rt_service" ${CMAKE_COMMAND} --build ${WORK_DIR}/build -j 4)
run("installing rt_service" ${CMAKE_COMMAND} --install ${WORK_DIR}/build --prefix ${prefix})

file(GLOB module "${prefix}/${pythondir}/rt_service.*so")
file(GLOB_RECURSE config "${prefix}/*/rt_serviceConfig.cmake")
file(GLOB_RECURSE version "${prefix}/*/rt_serviceConfigVersion.cmake")
if(NOT module OR NOT config OR NOT version OR NOT EXISTS "${prefix}/include/rt_service/RTSCoproHelper.h")
  message(FATAL_ERROR "install into ${prefix} is incomplete: module '${module}', "
    "config '${config}', version file '${version}'")
endif()

# A cross build searches its sysroot only: point it at the package itself.
set(locate -DCMAKE_PREFIX_PATH=${prefix})
if(TOOLCHAIN)
  get_filename_component(config_dir "${config}" DIRECTORY)
  set(locate -Drt_service_DIR=${config_dir})
endif()
run("configuring the consumer" ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer
    -B ${WORK_DIR}/consumer ${common} ${locate})
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run("running the consumer" ${EMULATOR} ${WORK_DIR}/consumer/consumer)
message(STATUS "consumer: ${run_output}")

run("importing the installed module" ${CMAKE_COMMAND} -E env PYTHONPATH=${prefix}/${pythondir}
    ${PYTHON} -c "import rt_service; rt_service.RT_Service()")

# Checks that a shared object's dynamic symbol table holds exactly the
# interface that cmake/rt_service.map exports: every defined dynamic symbol
# matches its patterns, and the required entry points are all there.
#
#   cmake -DNM=<nm> -DMODULE=<file> -DREQUIRED=<sym,...> -P CheckExports.cmake
cmake_minimum_required(VERSION 3.18)
foreach(var NM MODULE REQUIRED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckExports.cmake: pass -D${var}=...")
  endif()
endforeach()

execute_process(COMMAND "${NM}" -D --defined-only "${MODULE}"
  OUTPUT_VARIABLE table ERROR_VARIABLE error RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} -D --defined-only ${MODULE} failed (${status}): ${error}")
endif()

string(REPLACE "\n" ";" lines "${table}")
set(exported "")
set(stray "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>"
  if(NOT line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  list(APPEND exported "${name}")
  if(NOT name MATCHES "^(PyInit_rt_service|_ZNK?14RTSCoproHelper.+)$")
    list(APPEND stray "${name}")
  endif()
endforeach()

string(REPLACE "," ";" required "${REQUIRED}")
set(missing "")
foreach(name IN LISTS required)
  if(NOT name IN_LIST exported)
    list(APPEND missing "${name}")
  endif()
endforeach()

list(LENGTH exported count)
message(STATUS "${MODULE}: ${count} defined dynamic symbols")
if(stray OR missing)
  list(JOIN stray "\n  " strayText)
  list(JOIN missing "\n  " missingText)
  message(FATAL_ERROR "exported interface of ${MODULE} is wrong\n"
    "exported but outside the interface:\n  ${strayText}\n"
    "required but not exported:\n  ${missingText}")
endif()

# Boost.Python for the interpreter of this build. Boost installs one
# Boost.Python per Python version (a "variant" per version, such as py3.11);
# without the one for this interpreter, say in one line which Python it is
# built for and what to do, instead of Boost's own list of rejected variants.
set(RTS_BOOST_PYTHON python${Python3_VERSION_MAJOR}${Python3_VERSION_MINOR})
find_package(Boost 1.74 CONFIG QUIET COMPONENTS ${RTS_BOOST_PYTHON})
if(NOT Boost_FOUND OR NOT Boost_${RTS_BOOST_PYTHON}_FOUND)
  set(rts_python "${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}")
  set(rts_built_for "")
  if(boost_python_DIR)
    file(GLOB rts_variants "${boost_python_DIR}/libboost_python-variant-*-py*.cmake")
    foreach(variant IN LISTS rts_variants)
      if(variant MATCHES "-py([0-9]+\\.[0-9]+)\\.cmake$")
        list(APPEND rts_built_for ${CMAKE_MATCH_1})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES rts_built_for)
  endif()
  if(NOT rts_built_for)
    message(FATAL_ERROR " rt_service: Boost.Python 1.74 or later is not installed for any "
      "Python: install it (libboost-python-dev on Debian) and configure again")
  endif()
  # The interpreter beside Boost's own headers, of the version it is built for.
  list(GET rts_built_for 0 rts_version)
  list(GET Boost_INCLUDE_DIRS 0 rts_boost_include)
  get_filename_component(rts_boost_prefix "${rts_boost_include}" DIRECTORY)
  find_program(RTS_BOOST_PYTHON_INTERPRETER NAMES python${rts_version}
               HINTS "${rts_boost_prefix}/bin" NO_DEFAULT_PATH)
  mark_as_advanced(RTS_BOOST_PYTHON_INTERPRETER)
  set(rts_use "a Python ${rts_version} interpreter (-DPython3_EXECUTABLE=..., or pip from a venv made with it)")
  if(RTS_BOOST_PYTHON_INTERPRETER)
    set(rts_use "${RTS_BOOST_PYTHON_INTERPRETER} (-DPython3_EXECUTABLE=${RTS_BOOST_PYTHON_INTERPRETER}, or pip from a venv made with it)")
  endif()
  list(JOIN rts_built_for ", " rts_built_for)
  message(FATAL_ERROR " rt_service: this Boost.Python is built for Python ${rts_built_for}, not for "
    "Python ${rts_python} (${Python3_EXECUTABLE}): use ${rts_use}, or install a Boost.Python "
    "built for Python ${rts_python}")
endif()

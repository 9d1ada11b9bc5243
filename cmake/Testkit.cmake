# The test kit for users' applications (docs/testing-your-app.md), the
# install component testkit: the stand-in board and the fast-pause library
# that the project's own tests use, in <prefix>/lib/rt-service-testkit as
# the tests/ folders hold them, its commands in <prefix>/bin, and the pytest
# plugin rt_service_testkit beside the module. Included once the fast-pause
# library (tests/support) is a target.
set(RTS_INSTALL_TESTKITDIR "lib/rt-service-testkit" CACHE STRING
    "Where cmake --install puts the test kit's files (relative to the prefix, or absolute)")
set(RTS_TESTKIT_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/rt-service-testkit")

# The commands: links into the kit's folder (NAME=FILE of the kit=its source
# file). The same links in the build tree (testkit-bin/) lead to the source
# files, for the project's tests.
set(RTS_TESTKIT_COMMANDS
  "rts-standin-board=lib/board-as-root=tests/lib/board-as-root"
  "rts-board-user=board/board-user=tests/board/board-user"
  "rts-fast-pause=support/fast-pause=tests/support/fast-pause")
set(RTS_TESTKIT_BIN "${PROJECT_BINARY_DIR}/testkit-bin")
set(links "${PROJECT_BINARY_DIR}/testkit-links")
file(REMOVE_RECURSE "${RTS_TESTKIT_BIN}" "${links}")
file(MAKE_DIRECTORY "${RTS_TESTKIT_BIN}" "${links}")
foreach(entry IN LISTS RTS_TESTKIT_COMMANDS)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 file)
  list(GET entry 2 source)
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${source}" "${RTS_TESTKIT_BIN}/${name}" SYMBOLIC)
  # Installed: relative to bin, unless the kit's folder is absolute.
  if(IS_ABSOLUTE "${RTS_INSTALL_TESTKITDIR}")
    set(target "${RTS_INSTALL_TESTKITDIR}/${file}")
  else()
    file(RELATIVE_PATH target "/${CMAKE_INSTALL_BINDIR}" "/${RTS_INSTALL_TESTKITDIR}/${file}")
  endif()
  file(CREATE_LINK "${target}" "${links}/${name}" SYMBOLIC)
  install(FILES "${links}/${name}" DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT testkit
          EXCLUDE_FROM_ALL)
endforeach()

# Not in a folder that ldconfig reads: the library is preloaded by its path.
install(TARGETS standin_os LIBRARY DESTINATION "${RTS_INSTALL_TESTKITDIR}/support"
        COMPONENT testkit EXCLUDE_FROM_ALL)
install(PROGRAMS tests/support/fast-pause DESTINATION "${RTS_INSTALL_TESTKITDIR}/support"
        COMPONENT testkit EXCLUDE_FROM_ALL)
install(PROGRAMS tests/board/standin-board tests/board/standin-kernel tests/board/make-firmware
                 tests/board/board-user
        DESTINATION "${RTS_INSTALL_TESTKITDIR}/board" COMPONENT testkit EXCLUDE_FROM_ALL)
install(FILES tests/board/udev_rules.py tests/board/60-rpmsg-tty.rules
        DESTINATION "${RTS_INSTALL_TESTKITDIR}/board" COMPONENT testkit EXCLUDE_FROM_ALL)
install(PROGRAMS tests/lib/board-as-root DESTINATION "${RTS_INSTALL_TESTKITDIR}/lib"
        COMPONENT testkit EXCLUDE_FROM_ALL)
install(FILES tests/lib/root.sh DESTINATION "${RTS_INSTALL_TESTKITDIR}/lib"
        COMPONENT testkit EXCLUDE_FROM_ALL)
install(FILES tests/support/rt_service_testkit.py DESTINATION "${RTS_INSTALL_PYTHONDIR}"
        COMPONENT testkit EXCLUDE_FROM_ALL)
install(FILES docs/testing-your-app.md DESTINATION "${RTS_TESTKIT_DOCDIR}"
        COMPONENT testkit EXCLUDE_FROM_ALL)
install(FILES examples/board_app/board_app.py examples/board_app/conftest.py
              examples/board_app/test_board_app.py examples/board_app/board-app.service
        DESTINATION "${RTS_TESTKIT_DOCDIR}/examples/board_app" COMPONENT testkit EXCLUDE_FROM_ALL)

# One manual page for the three commands; the other two names lead to it.
# gzip -9n, as Debian wants manual pages.
set(man "${PROJECT_BINARY_DIR}/testkit-man")
file(MAKE_DIRECTORY "${man}")
configure_file(docs/man/rts-standin-board.1 "${man}/rts-standin-board.1" COPYONLY)
file(WRITE "${man}/rts-board-user.1" ".so man1/rts-standin-board.1\n")
file(WRITE "${man}/rts-fast-pause.1" ".so man1/rts-standin-board.1\n")
foreach(page rts-standin-board rts-board-user rts-fast-pause)
  execute_process(COMMAND gzip -9nf "${man}/${page}.1" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9nf ${man}/${page}.1 failed (${status})")
  endif()
  install(FILES "${man}/${page}.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
          COMPONENT testkit EXCLUDE_FROM_ALL)
endforeach()

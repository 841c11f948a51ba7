# The MariaDB test server: one per ctest run, started before the first test that needs it and
# stopped after the last (scripts/test-mysql). Tests read the URL from the file named by
# QUORVA_TEST_MYSQL_URL_FILE (the admin socket, admin user and CA file lie beside it) and create a
# database of their own on the server.
#
# Included from the top-level CMakeLists.txt before any module, so that every module folder can
# mark its tests with `quorva_mysql_tests`, whatever its place in the configure order.
set(QUORVA_MYSQL_STATE ${CMAKE_BINARY_DIR}/mysql-server)
if(NOT TEST mysql_server_start)
  add_test(NAME mysql_server_start
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-mysql start ${QUORVA_MYSQL_STATE})
  add_test(NAME mysql_server_stop
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-mysql stop ${QUORVA_MYSQL_STATE})
  set_tests_properties(mysql_server_start PROPERTIES FIXTURES_SETUP mysql_server
    LABELS mysql TIMEOUT 120)
  set_tests_properties(mysql_server_stop PROPERTIES FIXTURES_CLEANUP mysql_server
    LABELS mysql TIMEOUT 60)
endif()

#   quorva_mysql_tests(<test> ...)
#     Marks tests (of the calling folder) as needing the server: they require the fixture and get
#     the URL file's name in their environment. Names that are not tests are skipped.
function(quorva_mysql_tests)
  foreach(t ${ARGN})
    if(NOT TEST ${t})
      continue()
    endif()
    # Appended: a test may need the Postgres cluster as well.
    set_property(TEST ${t} APPEND PROPERTY FIXTURES_REQUIRED mysql_server)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT
      "QUORVA_TEST_MYSQL_URL_FILE=${QUORVA_MYSQL_STATE}/url")
  endforeach()
endfunction()

# The Postgres test cluster: one per ctest run, started before the first test that needs it and
# stopped with `-m immediate` after the last (scripts/test-postgres). Tests read the URL from the
# file named by QUORVA_TEST_POSTGRES_URL_FILE and create a database of their own in it.
#
# Included from the top-level CMakeLists.txt before any module, so that every module folder can
# mark its tests with `quorva_postgres_tests`, whatever its place in the configure order.
set(QUORVA_PG_STATE ${CMAKE_BINARY_DIR}/postgres-cluster)
if(NOT TEST postgres_cluster_start)
  add_test(NAME postgres_cluster_start
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-postgres start ${QUORVA_PG_STATE})
  add_test(NAME postgres_cluster_stop
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-postgres stop ${QUORVA_PG_STATE})
  set_tests_properties(postgres_cluster_start PROPERTIES FIXTURES_SETUP postgres_cluster
    LABELS postgres TIMEOUT 120)
  set_tests_properties(postgres_cluster_stop PROPERTIES FIXTURES_CLEANUP postgres_cluster
    LABELS postgres TIMEOUT 60)
endif()

#   quorva_postgres_tests(<test> ...)
#     Marks tests (of the calling folder) as needing the cluster: they require the fixture and get
#     the URL file's name in their environment. Names that are not tests are skipped.
function(quorva_postgres_tests)
  foreach(t ${ARGN})
    if(NOT TEST ${t})
      continue()
    endif()
    set_tests_properties(${t} PROPERTIES FIXTURES_REQUIRED postgres_cluster)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT
      "QUORVA_TEST_POSTGRES_URL_FILE=${QUORVA_PG_STATE}/url")
  endforeach()
endfunction()

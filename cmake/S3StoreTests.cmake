# The S3 test stores: ours (tests/s3_store, scripts/test-s3) and s3rver (tests/s3rver,
# scripts/test-s3rver), each one per ctest run, started before the first test that needs it and
# stopped after the last.
#
# Included from the top-level CMakeLists.txt before any module, so that every module folder can
# mark its tests with `quorva_s3_store_tests` / `quorva_s3rver_tests`.
set(QUORVA_S3_STATE ${CMAKE_BINARY_DIR}/s3-store)
if(NOT TEST s3_store_start)
  add_test(NAME s3_store_start COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-s3 start ${QUORVA_S3_STATE})
  add_test(NAME s3_store_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-s3 stop ${QUORVA_S3_STATE})
  set_tests_properties(s3_store_start PROPERTIES FIXTURES_SETUP s3_store LABELS s3_store TIMEOUT 60)
  set_tests_properties(s3_store_stop PROPERTIES FIXTURES_CLEANUP s3_store LABELS s3_store TIMEOUT 60)
endif()

#   quorva_s3_store_tests(<test> ...)
#     Marks tests as needing our store: they require the fixture and find its URLs in the files
#     named by QUORVA_TEST_S3_URL_FILE and QUORVA_TEST_S3_METADATA_URL_FILE
#     (aws_utils/testing/test_store.h reads them). Nothing in them reaches the instance metadata
#     address: AWS_EC2_METADATA_DISABLED is set.
function(quorva_s3_store_tests)
  foreach(t ${ARGN})
    if(NOT TEST ${t})
      continue()
    endif()
    set_property(TEST ${t} APPEND PROPERTY FIXTURES_REQUIRED s3_store)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT
      "QUORVA_TEST_S3_URL_FILE=${QUORVA_S3_STATE}/url"
      "QUORVA_TEST_S3_METADATA_URL_FILE=${QUORVA_S3_STATE}/metadata-url"
      "AWS_EC2_METADATA_DISABLED=true")
  endforeach()
endfunction()

set(QUORVA_S3RVER_STATE ${CMAKE_BINARY_DIR}/s3rver)
if(NOT TEST s3rver_start)
  add_test(NAME s3rver_start COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-s3rver start ${QUORVA_S3RVER_STATE})
  add_test(NAME s3rver_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-s3rver stop ${QUORVA_S3RVER_STATE})
  set_tests_properties(s3rver_start PROPERTIES FIXTURES_SETUP s3rver LABELS s3_store TIMEOUT 60)
  set_tests_properties(s3rver_stop PROPERTIES FIXTURES_CLEANUP s3rver LABELS s3_store TIMEOUT 60)
endif()

#   quorva_s3rver_tests(<test> ...)
#     Marks tests as needing s3rver: they find its URL in the file named by
#     QUORVA_TEST_S3RVER_URL_FILE. Its buckets: quorva-exports, quorva-snapshot-imports,
#     quorva-modules, quorva-files, quorva-search. Any key is accepted.
function(quorva_s3rver_tests)
  foreach(t ${ARGN})
    if(NOT TEST ${t})
      continue()
    endif()
    set_property(TEST ${t} APPEND PROPERTY FIXTURES_REQUIRED s3rver)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT
      "QUORVA_TEST_S3RVER_URL_FILE=${QUORVA_S3RVER_STATE}/url" "AWS_EC2_METADATA_DISABLED=true")
  endforeach()
endfunction()

# The Firehose test receiver (tests/firehose/receiver.mjs, scripts/test-firehose): one per ctest
# run, started before the first test that needs it and stopped after the last.
#
# Included from the top-level CMakeLists.txt before any module, so that every module folder can
# mark its tests with `quorva_firehose_tests`.
set(QUORVA_FIREHOSE_STATE ${CMAKE_BINARY_DIR}/firehose-receiver)
if(NOT TEST firehose_receiver_start)
  add_test(NAME firehose_receiver_start
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-firehose start ${QUORVA_FIREHOSE_STATE})
  add_test(NAME firehose_receiver_stop
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/test-firehose stop ${QUORVA_FIREHOSE_STATE})
  set_tests_properties(firehose_receiver_start PROPERTIES FIXTURES_SETUP firehose_receiver
    LABELS aws_utils TIMEOUT 60)
  set_tests_properties(firehose_receiver_stop PROPERTIES FIXTURES_CLEANUP firehose_receiver
    LABELS aws_utils TIMEOUT 60)
endif()

#   quorva_firehose_tests(<test> ...)
#     Marks tests as needing the receiver: they require the fixture and find its URL in the file
#     named by QUORVA_TEST_FIREHOSE_URL_FILE (aws_utils/testing/firehose_receiver.h reads it).
#     Tests share one receiver, so each uses delivery streams of its own. Nothing in them reaches
#     the instance metadata address: AWS_EC2_METADATA_DISABLED is set.
function(quorva_firehose_tests)
  foreach(t ${ARGN})
    if(NOT TEST ${t})
      continue()
    endif()
    set_property(TEST ${t} APPEND PROPERTY FIXTURES_REQUIRED firehose_receiver)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT
      "QUORVA_TEST_FIREHOSE_URL_FILE=${QUORVA_FIREHOSE_STATE}/url"
      "AWS_EC2_METADATA_DISABLED=true")
  endforeach()
endfunction()

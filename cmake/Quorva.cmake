# Helpers shared by every module.
#
#   quorva_module(NAME <target> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#     A library quorva_<target>: static, or shared with QUORVA_SHARED_MODULES (the test tree, whose
#     hundreds of test executables would otherwise each carry a copy of every module they use). Headers live beside their sources and are included from
#     src/ (e.g. #include "errors/error.h").
#   quorva_test(NAME <test> LABEL <module> SOURCES ... [DEPS ...] [ENV ...])
#     A GoogleTest executable registered with ctest under the module's label. ENV entries set
#     environment variables for the whole executable (used by knob tests, which need their own
#     process).

# g++ 12 at -O2 reports false -Wrestrict and -Wmaybe-uninitialized positives inside libstdc++'s
# string and optional code; the test tree (-O1) keeps -Wmaybe-uninitialized.
set(QUORVA_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUORVA_WARNINGS -Wno-restrict $<$<CONFIG:Release>:-Wno-maybe-uninitialized>)
endif()

if(QUORVA_SANITIZE)
  set(QUORVA_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_options(${QUORVA_SAN_FLAGS})
  add_link_options(${QUORVA_SAN_FLAGS})
endif()

if(QUORVA_SHARED_MODULES)
  set(QUORVA_MODULE_KIND SHARED)
else()
  set(QUORVA_MODULE_KIND STATIC)
endif()

function(quorva_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  set(target quorva_${M_NAME})
  if(M_SOURCES)
    add_library(${target} ${QUORVA_MODULE_KIND} ${M_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
    target_compile_options(${target} PRIVATE ${QUORVA_WARNINGS})
    target_link_libraries(${target} PUBLIC ${M_PUBLIC_DEPS} ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
    target_link_libraries(${target} INTERFACE ${M_PUBLIC_DEPS} ${M_DEPS})
  endif()
endfunction()

function(quorva_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${QUORVA_WARNINGS})
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set(env "QUORVA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(QUORVA_SANITIZE)
    list(APPEND env
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
      "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  list(APPEND env ${T_ENV})
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} ENVIRONMENT "${env}" TIMEOUT 600)
endfunction()

#   quorva_glob_module(NAME <target> LABEL <label> [SUBDIRS ...] [DEPS ...] [TEST_DEPS ...])
#     A module whose sources are every *.cc beside this CMakeLists.txt (and in the named SUBDIRS,
#     for a module whose parts call each other both ways), and whose tests are every
#     tests/*_test.cc, each its own executable named <target>_<file stem>, linked with the module.
#     Tests that need their own environment (knobs) are added with quorva_test instead and kept
#     out of the glob by naming them *_envtest.cc.
function(quorva_glob_module)
  cmake_parse_arguments(M "" "NAME;LABEL" "SUBDIRS;DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(subdir ${M_SUBDIRS})
    file(GLOB subdir_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${subdir}/*.cc)
    list(APPEND sources ${subdir_sources})
  endforeach()
  quorva_module(NAME ${M_NAME} SOURCES ${sources} DEPS ${M_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cc)
  foreach(test_file ${tests})
    get_filename_component(stem ${test_file} NAME_WE)
    quorva_test(NAME ${M_NAME}_${stem} LABEL ${M_LABEL} SOURCES ${test_file}
      DEPS quorva_${M_NAME} ${M_TEST_DEPS})
  endforeach()
endfunction()

#   quorva_fuzz_target(NAME <name> SOURCES ... [DEPS ...] [CORPUS <dir>])
#     With QUORVA_FUZZ (clang only): the libFuzzer executable fuzz_<name>. Always: the replay driver
#     fuzz_<name>_replay, which runs the target over every file of CORPUS as a ctest test with the
#     label `fuzz`.
#   The fuzz tree runs AddressSanitizer and UndefinedBehaviorSanitizer with the test tree's settings
#   (no vptr check, no recovery: a UBSan report ends the run as a crash the fuzzer keeps). The
#   sanitizers come once whether or not QUORVA_SANITIZE is also on; the manifest fuzz_targets.tsv
#   in the build tree lists each target's name, executable and seed corpus for scripts/fuzz.
if(QUORVA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUORVA_FUZZ needs clang (libFuzzer): configure with CC=clang-14 CXX=clang++-14")
  endif()
  # Every library is instrumented so that the fuzzer sees coverage inside it.
  set(QUORVA_FUZZ_SAN -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all)
  if(NOT QUORVA_SANITIZE)
    add_compile_options(${QUORVA_FUZZ_SAN} -fno-omit-frame-pointer)
    add_link_options(${QUORVA_FUZZ_SAN})
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  set_property(GLOBAL PROPERTY QUORVA_FUZZ_MANIFEST "")
endif()

function(quorva_fuzz_target)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  if(QUORVA_FUZZ)
    add_executable(fuzz_${F_NAME} ${F_SOURCES})
    target_compile_options(fuzz_${F_NAME} PRIVATE ${QUORVA_WARNINGS})
    target_include_directories(fuzz_${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(fuzz_${F_NAME} PRIVATE ${F_DEPS})
    target_link_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND_STRING PROPERTY QUORVA_FUZZ_MANIFEST
      "${F_NAME}\t$<TARGET_FILE:fuzz_${F_NAME}>\t${F_CORPUS}\n")
  endif()
  if(BUILD_TESTING)
    add_executable(fuzz_${F_NAME}_replay ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cc)
    target_compile_options(fuzz_${F_NAME}_replay PRIVATE ${QUORVA_WARNINGS})
    target_include_directories(fuzz_${F_NAME}_replay PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(fuzz_${F_NAME}_replay PRIVATE ${F_DEPS})
    add_test(NAME fuzz_${F_NAME}_replay COMMAND fuzz_${F_NAME}_replay ${F_CORPUS})
    set_tests_properties(fuzz_${F_NAME}_replay PROPERTIES LABELS fuzz TIMEOUT 600)
  endif()
endfunction()

# quorva_fuzz_manifest(): writes fuzz_targets.tsv (name, executable, seed corpus; one target a
# line) once every fuzz target exists.
function(quorva_fuzz_manifest)
  if(QUORVA_FUZZ)
    get_property(manifest GLOBAL PROPERTY QUORVA_FUZZ_MANIFEST)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.tsv CONTENT "${manifest}")
  endif()
endfunction()

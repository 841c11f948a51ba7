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

# g++ 12 at -O2 reports false -Wrestrict, -Wmaybe-uninitialized, -Warray-bounds and
# -Wstringop-overflow/-overread positives inside libstdc++'s string, variant and optional code (a
# chain of string temporaries is enough); the test tree (-O1) keeps all but the first.
set(QUORVA_WARNINGS -Wall -Wextra -Werror)
# What the clang fuzz tree compiles with; the clang checks of the test tree use the same, so that
# a source the check passes (a pragma naming a warning only g++ knows, say) also builds there.
set(QUORVA_CLANG_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUORVA_WARNINGS -Wno-restrict)
  foreach(warning maybe-uninitialized array-bounds stringop-overflow stringop-overread)
    list(APPEND QUORVA_WARNINGS $<$<CONFIG:Release>:-Wno-${warning}>)
  endforeach()
endif()

if(QUORVA_SANITIZE)
  set(QUORVA_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_options(${QUORVA_SAN_FLAGS})
  add_link_options(${QUORVA_SAN_FLAGS})
endif()

# Links go through lld where it is installed: a test executable links in a fifth of the time GNU
# ld takes, and the test tree links some eight hundred of them.
find_program(QUORVA_LLD NAMES ld.lld)
if(QUORVA_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Every source compiles with -pthread: some packages' flags bring it (RE2's pkg-config), others
# do not, and sources that differ in _REENTRANT cannot share a precompiled header.
add_compile_options(-pthread)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-include${CMAKE_SOURCE_DIR}/cmake/clang_libstdcxx_compat.h>)
endif()

if(QUORVA_SHARED_MODULES)
  set(QUORVA_MODULE_KIND SHARED)
else()
  set(QUORVA_MODULE_KIND STATIC)
endif()

# Compile jobs by weight: the build runs one job per core, and scripts/compile-gate (the compiler
# launcher, see CMakeLists.txt) admits each compiler only while the memory that the running ones
# were measured to need leaves room for it. The sources of the database layer and of everything
# that builds on it (its coroutine-heavy headers, its tests) need two to four times what the rest
# do under the sanitizers; they are the targets below that call "heavy".

# quorva_heavy_target(<target> <out>): whether <target> is the database library or links it,
# directly or through other modules.
function(quorva_heavy_target target out)
  get_property(known GLOBAL PROPERTY QUORVA_HEAVY_${target} SET)
  if(known)
    get_property(heavy GLOBAL PROPERTY QUORVA_HEAVY_${target})
    set(${out} ${heavy} PARENT_SCOPE)
    return()
  endif()
  set(heavy 0)
  if(target STREQUAL "quorva_database")
    set(heavy 1)
  else()
    get_target_property(type ${target} TYPE)
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      if(direct)
        list(APPEND deps ${direct})
      endif()
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND deps ${interface})
    endif()
    foreach(dep ${deps})
      if(dep MATCHES "^quorva_" AND TARGET ${dep})
        quorva_heavy_target(${dep} dep_heavy)
        if(dep_heavy)
          set(heavy 1)
          break()
        endif()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY QUORVA_HEAVY_${target} ${heavy})
  set(${out} ${heavy} PARENT_SCOPE)
endfunction()

# quorva_assign_job_pools(): builds the heavy targets among those that quorva_module, quorva_test
# and quorva_fuzz_target made without the precompiled header. Called once every target exists.
function(quorva_assign_job_pools)
  get_property(targets GLOBAL PROPERTY QUORVA_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    quorva_heavy_target(${target} heavy)
    if(heavy)
      # These sources spend nearly all their time instantiating and compiling their own code, so
      # the shared header saves them little (2%) while it costs each compiler memory and makes
      # them wait for it at the start of a build; the build's length is their pool's.
      set_property(TARGET ${target} PROPERTY DISABLE_PRECOMPILE_HEADERS ON)
      # Three of UndefinedBehaviorSanitizer's checks cost these sources a fifth to a third of
      # their compile time and a sixth of their memory: the null check on every `this` and
      # reference, the alignment check on every access and the object-size check, through all
      # the inlined coroutine and variant code. AddressSanitizer reports a null dereference and
      # an access outside an object here anyway; misaligned reads happen in the value codecs and
      # segment readers, which are light targets and keep every check (as do the fuzz targets
      # that decode those formats).
      if(QUORVA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # Without those checks g++ 12 inlines libstdc++'s optional and string moves further and
        # reports them "maybe uninitialized", as it does at -O2 (where the warning is off too).
        target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment,object-size
          -Wno-maybe-uninitialized)
      endif()
    endif()
  endforeach()
endfunction()

# Precompiled headers: the heavy third-party headers that most sources include (the standard
# library, fmt, Boost.Asio with coroutines, Abseil's containers and, for tests, GoogleTest) are
# compiled once per tree, in two hosts whose flags match their users': quorva_pch_module for the
# libraries (position-independent code), quorva_pch_test for the test executables (PIE). Every
# library and test reuses its host's header, so no target compiles its own. -Winvalid-pch (which
# CMake adds) and -Werror make a header that does not fit a user's flags an error, not a silent
# slow build. Off for clang (the fuzz tree), or with -DQUORVA_PCH=OFF, which also shows whether a
# source includes all that it uses.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  option(QUORVA_PCH "Precompile the heavy third-party headers" ON)
else()
  option(QUORVA_PCH "Precompile the heavy third-party headers" OFF)
endif()

set(QUORVA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <functional>
  <limits> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <tuple>
  <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/deferred.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>
  <boost/asio/experimental/parallel_group.hpp>
  <absl/container/btree_map.h> <absl/container/flat_hash_map.h> <absl/hash/hash.h>)

if(QUORVA_PCH)
  add_library(quorva_pch_module OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_host.cc)
  target_compile_options(quorva_pch_module PRIVATE ${QUORVA_WARNINGS})
  target_link_libraries(quorva_pch_module PRIVATE fmt::fmt Boost::headers absl::hash
    absl::flat_hash_map absl::btree)
  target_precompile_headers(quorva_pch_module PRIVATE ${QUORVA_PCH_HEADERS})

  add_executable(quorva_pch_test ${CMAKE_SOURCE_DIR}/cmake/pch_test_host.cc)
  target_compile_options(quorva_pch_test PRIVATE ${QUORVA_WARNINGS})
  target_link_libraries(quorva_pch_test PRIVATE fmt::fmt Boost::headers absl::hash
    absl::flat_hash_map absl::btree GTest::gtest)
  target_precompile_headers(quorva_pch_test PRIVATE ${QUORVA_PCH_HEADERS} <gtest/gtest.h>)
endif()

# quorva_use_pch(<target> <host>): <target> reuses the host's precompiled header. A header is
# only used where every macro defined when it was built is defined alike, so each user links what
# the hosts link for their flags (fmt's FMT_SHARED); the macros that users add on top of those (a
# shared library's *_EXPORTS, spdlog's, ours) are not read by the header.
function(quorva_use_pch target host)
  if(QUORVA_PCH)
    target_link_libraries(${target} PRIVATE fmt::fmt Boost::headers)
    target_precompile_headers(${target} REUSE_FROM ${host})
  endif()
endfunction()

# quorva_server_allocator(<target>): links the allocator the server binary runs with (jemalloc),
# so that a benchmark that embeds the server's stack measures what the server does: under load
# every worker thread frees what others allocated (request and response buffers, coroutine frames,
# documents handed to the committer), and glibc serialises those frees on the allocating arena's
# lock. The sanitizer tree keeps glibc's, which AddressSanitizer replaces anyway.
function(quorva_server_allocator target)
  if(NOT QUORVA_SANITIZE)
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
  endif()
endfunction()

function(quorva_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  set(target quorva_${M_NAME})
  set_property(GLOBAL APPEND PROPERTY QUORVA_TARGETS ${target})
  if(M_SOURCES)
    add_library(${target} ${QUORVA_MODULE_KIND} ${M_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
    target_compile_options(${target} PRIVATE ${QUORVA_WARNINGS})
    target_link_libraries(${target} PUBLIC ${M_PUBLIC_DEPS} ${M_DEPS})
    quorva_use_pch(${target} quorva_pch_module)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
    target_link_libraries(${target} INTERFACE ${M_PUBLIC_DEPS} ${M_DEPS})
  endif()
endfunction()

function(quorva_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  _quorva_test_executable(${T_NAME} "${T_DEPS}")
  quorva_use_pch(${T_NAME} quorva_pch_test)
  quorva_test_run(NAME ${T_NAME} EXECUTABLE ${T_NAME} LABEL ${T_LABEL} ENV ${T_ENV})
endfunction()

# What every test executable has: the project's warnings and include folders, GoogleTest and
# GoogleMock, and our main (GoogleTest's, which can also run one source's tests alone).
function(_quorva_test_executable target deps)
  set_property(GLOBAL APPEND PROPERTY QUORVA_TARGETS ${target})
  target_compile_options(${target} PRIVATE ${QUORVA_WARNINGS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_link_libraries(${target} PRIVATE ${deps} GTest::gtest GTest::gmock
    quorva_base_test_main_entry quorva_base_test_main)
endfunction()

#   quorva_tests(PREFIX <prefix> LABEL <label> SOURCES <test sources> [DEPS ...] [ENV ...]
#                [BATCH <n>])
#     One ctest entry per source, named <prefix>_<file stem> and run as a process of its own, as
#     if each source had its own executable; `cmake --build --target <prefix>_<stem>` builds it.
#     The sources are compiled together, up to <n> (QUORVA_TEST_BATCH by default) as one
#     translation unit of one executable: the heavy tests each instantiate the same service,
#     coroutine and Asio templates and parse the same headers, which a unit does once for all its
#     sources. A run of the entry sets QUORVA_TEST_SOURCE, by which our main runs that source's
#     tests only (src/base/test_main). A source whose tests come from a header (a suite written
#     once for several drivers) is built alone, since its tests are not its own by their file; so
#     is one that sets V8's platform up itself (or through base/v8_testing), which a process does
#     once and one way for all its sources.
#     Sources of one unit share one namespace scope: their file-local names must not collide.
set(QUORVA_TEST_BATCH 6 CACHE STRING "Test sources compiled as one unit (1: each its own executable)")

function(quorva_tests)
  cmake_parse_arguments(T "" "PREFIX;LABEL;BATCH" "SOURCES;DEPS;ENV" ${ARGN})
  if(NOT T_BATCH)
    set(T_BATCH ${QUORVA_TEST_BATCH})
  endif()
  set(group "")
  foreach(source ${T_SOURCES})
    get_filename_component(source ${source} ABSOLUTE)
    # Test helpers are headers with "test" in their path (tests/, testing/, *_test_util.h).
    file(STRINGS ${source} suite_includes REGEX "^#include \"[^\"]*test[^\"]*\\.h\"")
    get_filename_component(source_dir ${source} DIRECTORY)
    set(alone 0)
    foreach(line ${suite_includes})
      string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" header "${line}")
      foreach(dir ${source_dir} ${CMAKE_SOURCE_DIR}/src)
        if(EXISTS ${dir}/${header})
          file(STRINGS ${dir}/${header} defined
            REGEX "^(TYPED_)?TEST(_F|_P)?\\(|V8::InitializePlatform")
          if(defined)
            set(alone 1)
          endif()
          break()
        endif()
      endforeach()
    endforeach()
    file(STRINGS ${source} own_platform REGEX "V8::InitializePlatform")
    if(own_platform)
      set(alone 1)
    endif()
    get_filename_component(stem ${source} NAME_WE)
    if(alone OR T_BATCH LESS_EQUAL 1)
      quorva_test(NAME ${T_PREFIX}_${stem} LABEL ${T_LABEL} SOURCES ${source} DEPS ${T_DEPS}
        ENV ${T_ENV})
      continue()
    endif()
    list(APPEND group ${source})
    list(LENGTH group n)
    if(n GREATER_EQUAL T_BATCH)
      _quorva_test_unit(${T_PREFIX} "${T_LABEL}" "${T_DEPS}" "${group}" "${T_ENV}")
      set(group "")
    endif()
  endforeach()
  if(group)
    _quorva_test_unit(${T_PREFIX} "${T_LABEL}" "${T_DEPS}" "${group}" "${T_ENV}")
  endif()
endfunction()

function(_quorva_test_unit prefix label deps sources env)
  list(LENGTH sources n)
  if(n EQUAL 1)
    get_filename_component(stem ${sources} NAME_WE)
    quorva_test(NAME ${prefix}_${stem} LABEL ${label} SOURCES ${sources} DEPS ${deps} ENV ${env})
    return()
  endif()
  # Numbered per prefix across the tree: two folders may test under one prefix.
  get_property(index GLOBAL PROPERTY QUORVA_TEST_UNITS_${prefix})
  if(NOT index)
    set(index 0)
  endif()
  math(EXPR next "${index} + 1")
  set_property(GLOBAL PROPERTY QUORVA_TEST_UNITS_${prefix} ${next})
  set(target ${prefix}_tests_${index})
  # Included by their path under src/, so that the unit reads alike in every checkout (and the
  # compiler cache serves a clone in another folder).
  set(text "// Generated by quorva_tests (cmake/Quorva.cmake): these test sources as one unit.\n")
  foreach(source ${sources})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${source})
    string(APPEND text "#include \"${rel}\"\n")
  endforeach()
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}.cc)
  file(CONFIGURE OUTPUT ${unit} CONTENT "${text}")
  add_executable(${target} ${unit})
  _quorva_test_executable(${target} "${deps}")
  quorva_use_pch(${target} quorva_pch_test)
  foreach(source ${sources})
    get_filename_component(stem ${source} NAME_WE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${source})
    set(name ${prefix}_${stem})
    add_custom_target(${name})
    add_dependencies(${name} ${target})
    set_property(GLOBAL PROPERTY QUORVA_TEST_EXE_${name} ${target})
    set_property(GLOBAL PROPERTY QUORVA_TEST_SOURCE_${name} ${rel})
    quorva_test_run(NAME ${name} EXECUTABLE ${name} LABEL ${label} ENV ${env})
  endforeach()
endfunction()

#   quorva_test_options(<test> [DEPS ...] [DEFINITIONS ...] [DEPENDS ...])
#     What one test's sources need beyond its module's: libraries, compile definitions, targets
#     built first. They apply to the executable that holds the test (with the other sources of its
#     unit, if it shares one).
function(quorva_test_options name)
  cmake_parse_arguments(O "" "" "DEPS;DEFINITIONS;DEPENDS" ${ARGN})
  get_property(exe GLOBAL PROPERTY QUORVA_TEST_EXE_${name})
  if(NOT exe)
    set(exe ${name})
  endif()
  if(O_DEPS)
    target_link_libraries(${exe} PRIVATE ${O_DEPS})
  endif()
  if(O_DEFINITIONS)
    target_compile_definitions(${exe} PRIVATE ${O_DEFINITIONS})
  endif()
  if(O_DEPENDS)
    add_dependencies(${exe} ${O_DEPENDS})
  endif()
endfunction()

#   quorva_test_run(NAME <ctest name> EXECUTABLE <test> LABEL <label> [ENV ...])
#     A ctest entry that runs an existing test with an environment of its own: one executable
#     serves several knob settings, each in its own process. <test> names a test executable or a
#     test of quorva_tests (whose source's tests are the ones that run).
function(quorva_test_run)
  cmake_parse_arguments(T "" "NAME;EXECUTABLE;LABEL" "ENV" ${ARGN})
  set(env "QUORVA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  get_property(exe GLOBAL PROPERTY QUORVA_TEST_EXE_${T_EXECUTABLE})
  if(exe)
    get_property(source GLOBAL PROPERTY QUORVA_TEST_SOURCE_${T_EXECUTABLE})
    list(APPEND env "QUORVA_TEST_SOURCE=${source}")
  else()
    set(exe ${T_EXECUTABLE})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${exe})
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
#     tests/*_test.cc (quorva_tests: each a ctest entry named <target>_<file stem>), linked with the
#     module.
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
  if(tests)
    quorva_tests(PREFIX ${M_NAME} LABEL ${M_LABEL} SOURCES ${tests}
      DEPS quorva_${M_NAME} ${M_TEST_DEPS})
  endif()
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
    message(FATAL_ERROR "QUORVA_FUZZ needs clang (libFuzzer): configure with CC=clang-19 CXX=clang++-19")
  endif()
  # Every library is instrumented so that the fuzzer sees coverage inside it. The indirect call
  # check (-fsanitize=function) stays off, as in the test tree: V8's callbacks are called through
  # pointers of other types.
  set(QUORVA_FUZZ_SAN -fsanitize=address,undefined -fno-sanitize=vptr,function
    -fno-sanitize-recover=all)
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
    set_property(GLOBAL APPEND PROPERTY QUORVA_TARGETS fuzz_${F_NAME}_replay)
    target_compile_options(fuzz_${F_NAME}_replay PRIVATE ${QUORVA_WARNINGS})
    target_include_directories(fuzz_${F_NAME}_replay PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(fuzz_${F_NAME}_replay PRIVATE ${F_DEPS})
    add_test(NAME fuzz_${F_NAME}_replay COMMAND fuzz_${F_NAME}_replay ${F_CORPUS})
    set_tests_properties(fuzz_${F_NAME}_replay PROPERTIES LABELS fuzz TIMEOUT 600)
    set_property(GLOBAL APPEND PROPERTY QUORVA_FUZZ_DRIVERS fuzz_${F_NAME}_replay)
  endif()
endfunction()

# The fuzz tree is built with clang 19 (the test tree's compiler), which takes less than GCC in
# places (an incomplete type inside a standard template, an unused private field, a missing
# include that GCC's headers happen to bring): a test tree configured with GCC checks every source the fuzz targets compile (the drivers' own
# and those of every library they link) with clang's front end (-fsyntax-only, each source's
# target's defines and include folders, the project's warnings), so that a change that clang
# refuses fails `make test` rather than the next fuzzing run. Each source is checked again only
# when it or a header it includes changes. Off with -DQUORVA_CLANG_CHECK=OFF or when clang++-19 is
# not installed; a clang test tree needs none.
find_program(QUORVA_CLANG_CHECK_CXX clang++-19)
if(QUORVA_CLANG_CHECK_CXX AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  option(QUORVA_CLANG_CHECK "Check the fuzz targets' sources with clang's front end" ON)
else()
  set(QUORVA_CLANG_CHECK OFF)
endif()

# The project's targets `target` links, directly or not, into `out` (with `target` itself).
function(_quorva_linked_targets target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(t IN_LIST seen OR NOT TARGET ${t} OR t MATCHES "::")
      continue()
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs)
        list(APPEND todo ${libs})
      endif()
    endif()
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    if(libs)
      list(APPEND todo ${libs})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# quorva_fuzz_clang_checks(): once every fuzz target exists, one check per source (each source
# once, whichever drivers share it), and every replay driver waits for all of them.
function(quorva_fuzz_clang_checks)
  if(NOT QUORVA_CLANG_CHECK OR NOT BUILD_TESTING)
    return()
  endif()
  get_property(drivers GLOBAL PROPERTY QUORVA_FUZZ_DRIVERS)
  set(targets "")
  foreach(driver ${drivers})
    _quorva_linked_targets(${driver} linked)
    list(APPEND targets ${linked})
  endforeach()
  list(REMOVE_DUPLICATES targets)
  set(stamps "")
  set(checked "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(source_dir ${t} SOURCE_DIR)
    # The project's folders with -I, the others (libraries' headers) with -isystem as the build
    # does; the system's own folders stay where the compiler puts them (naming them would reorder
    # the standard library's headers).
    set(all "$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:${t},INCLUDE_DIRECTORIES>>")
    set(own_dirs "^(${CMAKE_SOURCE_DIR}/src|${CMAKE_BINARY_DIR}/src)(/|$)")
    set(includes "$<FILTER:${all},INCLUDE,${own_dirs}>")
    set(system "$<FILTER:$<FILTER:${all},EXCLUDE,${own_dirs}>,EXCLUDE,^/usr/include(/x86_64-linux-gnu)?$>")
    set(defines "$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:${t},COMPILE_DEFINITIONS>>")
    foreach(source ${sources})
      if(NOT source MATCHES "\\.cc$")
        continue()
      endif()
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
      if(path IN_LIST checked OR NOT path MATCHES "^${CMAKE_SOURCE_DIR}/(src|fuzz)/")
        continue()
      endif()
      list(APPEND checked ${path})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
      set(stamp ${CMAKE_BINARY_DIR}/clang-check/${rel}.stamp)
      # Through the compile gate like every compiler, so that these checks share the memory
      # budget with the build's compiles.
      add_custom_command(OUTPUT ${stamp}
        COMMAND ${quorva_gate} ${QUORVA_CLANG_CHECK_CXX} -std=c++20 -fsyntax-only ${QUORVA_CLANG_WARNINGS}
          "$<$<BOOL:${defines}>:-D$<JOIN:${defines},;-D>>"
          "$<$<BOOL:${includes}>:-I$<JOIN:${includes},;-I>>"
          "$<$<BOOL:${system}>:-isystem;$<JOIN:${system},;-isystem;>>"
          -MD -MF ${stamp}.d -MT ${stamp} ${path}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${path}
        DEPFILE ${stamp}.d
        COMMENT "clang check of ${rel}"
        COMMAND_EXPAND_LISTS VERBATIM)
      list(APPEND stamps ${stamp})
    endforeach()
  endforeach()
  add_custom_target(fuzz_clang_check DEPENDS ${stamps})
  foreach(driver ${drivers})
    add_dependencies(${driver} fuzz_clang_check)
  endforeach()
endfunction()

# quorva_fuzz_manifest(): writes fuzz_targets.tsv (name, executable, seed corpus; one target a
# line) once every fuzz target exists.
function(quorva_fuzz_manifest)
  if(QUORVA_FUZZ)
    get_property(manifest GLOBAL PROPERTY QUORVA_FUZZ_MANIFEST)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.tsv CONTENT "${manifest}")
  endif()
endfunction()

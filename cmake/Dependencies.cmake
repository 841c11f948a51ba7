# Third-party libraries: all from Debian 12 packages (scripts/install-deps), except V8, which is
# taken from Debian's libnode unpacked into .deps/libnode.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS json url context)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
# HTTP/2 sessions of the HTTP service.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# The server binary's allocator outside the sanitizer build (AddressSanitizer brings its own).
if(NOT QUORVA_SANITIZE)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()
find_package(absl REQUIRED)
find_package(benchmark)

set(QUORVA_LIBNODE_ROOT ${CMAKE_SOURCE_DIR}/.deps/libnode/usr CACHE PATH "Unpacked libnode")
set(QUORVA_LIBNODE_LIB ${QUORVA_LIBNODE_ROOT}/lib/x86_64-linux-gnu/libnode.so.108)
if(NOT EXISTS ${QUORVA_LIBNODE_LIB})
  message(FATAL_ERROR "libnode not found at ${QUORVA_LIBNODE_LIB}: run scripts/install-deps")
endif()
add_library(quorva_v8 INTERFACE)
# -isystem: V8's own headers do not build warning-free under -Werror.
target_include_directories(quorva_v8 SYSTEM INTERFACE ${QUORVA_LIBNODE_ROOT}/include/node)
target_link_libraries(quorva_v8 INTERFACE ${QUORVA_LIBNODE_LIB})
target_link_options(quorva_v8 INTERFACE "LINKER:-rpath,${QUORVA_LIBNODE_ROOT}/lib/x86_64-linux-gnu")
# Debian builds libnode without pointer compression or the sandbox.
target_compile_definitions(quorva_v8 INTERFACE V8_DEPRECATION_WARNINGS=0)

# promtool (from Debian's prometheus package, unpacked by scripts/install-deps) checks the
# Prometheus text in tests; found once here, before any module that needs it. Empty when missing.
find_program(QUORVA_PROMTOOL promtool PATHS ${CMAKE_SOURCE_DIR}/.deps/prometheus/usr/bin
  NO_DEFAULT_PATH)
if(NOT QUORVA_PROMTOOL)
  set(QUORVA_PROMTOOL "")
endif()

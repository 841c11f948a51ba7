# make test   installs what is missing, builds the sanitizer tree and runs every test
#             (its modules are shared libraries: linked statically, each of its hundreds of test
#             executables carried its own copy of every module it uses, tens of GB in all)
# make build  builds the release tree
# make run    builds the release tree and serves a local backend on 127.0.0.1 (scripts/run)
# The build runs one compile job per core; scripts/compile-gate, the compiler launcher, starts each
# compiler only while the memory the running ones were measured to need leaves room for it
# (cmake/compile-memory.txt, made by scripts/compile-memory), so the build stays within memory. The tests run one per 2.5 GB of memory: some start databases, threads and V8 isolates.
JOBS ?= $(shell nproc)
TEST_JOBS ?= $(shell awk -v cores=$$(nproc) '/^MemTotal:/ { j = int($$2 / 2621440); if (j < 1) j = 1; print (j < cores ? j : cores) }' /proc/meminfo)
CMAKE_GEN = -G Ninja
# ccache keys on paths relative to the checkout (and not on the build directory that debug info
# names), so a clone in another folder reuses what an earlier build of the same sources compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Precompiled headers: ccache may use them only with these sloppiness settings (its manual's
# "Precompiled headers"); the header is included with -include, as ccache needs.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps test build run configure-test configure-release clean

deps:
	bash scripts/install-deps

# The test tree builds with clang 19: its heavy sanitizer objects need about 40% less memory than
# under g++ 12, so the compile gate runs more of them at once.
TEST_CC ?= clang-19
TEST_CXX ?= clang++-19

configure-test: deps
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=$(TEST_CC) -DCMAKE_CXX_COMPILER=$(TEST_CXX) \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQUORVA_SANITIZE=ON -DQUORVA_BENCH=OFF \
	  -DQUORVA_SHARED_MODULES=ON

configure-release: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"

test: configure-test
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(TEST_JOBS)

build: configure-release
	cmake --build build/release -j $(JOBS)

run: build
	bash scripts/run

clean:
	rm -rf build

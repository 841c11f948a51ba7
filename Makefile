# make test   installs what is missing, builds the sanitizer tree and runs every test
#             (its modules are shared libraries: linked statically, each of its hundreds of test
#             executables carried its own copy of every module it uses, tens of GB in all)
# make build  builds the release tree
# One compile job per core, but no more than one per 2.5 GB of memory: a sanitizer build of the
# database layer's coroutine-heavy sources takes up to 2 GB per compiler.
JOBS ?= $(shell awk -v cores=$$(nproc) '/^MemTotal:/ { j = int($$2 / 2621440); if (j < 1) j = 1; print (j < cores ? j : cores) }' /proc/meminfo)
CMAKE_GEN = -G Ninja
# ccache keys on paths relative to the checkout (and not on the build directory that debug info
# names), so a clone in another folder reuses what an earlier build of the same sources compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps test build configure-test configure-release clean

deps:
	bash scripts/install-deps

configure-test: deps
	cmake -S . -B build/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQUORVA_SANITIZE=ON -DQUORVA_BENCH=OFF \
	  -DQUORVA_SHARED_MODULES=ON

configure-release: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"

test: configure-test
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest --output-on-failure -j $(JOBS)

build: configure-release
	cmake --build build/release -j $(JOBS)

clean:
	rm -rf build

# make test   installs what is missing, builds the sanitizer tree and runs every test
#             (its modules are shared libraries: linked statically, each of its hundreds of test
#             executables carried its own copy of every module it uses, tens of GB in all)
# make build  builds the release tree, its tests and benchmarks included
# make server builds the server binary alone (and the bundles it embeds) in the release tree
# make run    builds the server binary and serves a local backend on 127.0.0.1 (scripts/run)
# The build runs one compile job per core; scripts/compile-gate, the compiler launcher, starts each
# compiler only while the memory the running ones were measured to need leaves room for it
# (cmake/compile-memory.txt, made by scripts/compile-memory), so the build stays within memory. The tests run one per 2.5 GB of memory: some start databases, threads and V8 isolates.
JOBS ?= $(shell nproc)
TEST_JOBS ?= $(shell awk -v cores=$$(nproc) '/^MemTotal:/ { j = int($$2 / 2621440); if (j < 1) j = 1; print (j < cores ? j : cores) }' /proc/meminfo)
CMAKE_GEN = -G Ninja
# ccache's settings (base directory, precompiled headers) come with the compiler launcher that
# CMakeLists.txt sets, so builds started without make cache alike.

.PHONY: deps test build server run configure-test configure-release clean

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

server: configure-release
	cmake --build build/release -j $(JOBS) --target quorva-backend

run: server
	bash scripts/run

clean:
	rm -rf build

# Entry points for developers and CI. Every target installs missing Debian
# packages first, so a fresh Debian 12 machine needs nothing else but make
# itself, which a minimal one lacks: `bash scripts/install-deps.sh` installs
# it with the rest.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
BIND ?=

.PHONY: all deps build test unit fuzz run bench clean format check-format check-coroutines

all: build

deps:
	@bash scripts/install-deps.sh

# Release build of the server, used by `make run` and the benchmarks.
build/release/build.ninja: | deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYR_TESTS=OFF -DVYR_BENCH=ON

build: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

run: build
	./build/release/server/vyr-server $(BIND)

# Test build: warnings are errors, unit tests run under ASan and UBSan. Line
# tables only (-g1): a sanitizer report names every frame's function, file and
# line, and the build and the link take a third less than with full debug info.
# lld links the 260 MB test program in 5 s where ld.bfd takes 28.
build/test/build.ninja: | deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVYR_WERROR=ON -DVYR_SANITIZE=ON \
		-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld

unit: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 300

# Fuzz build: clang with libFuzzer; each target runs for a bounded time.
build/fuzz/build.ninja: | deps
	CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_FUZZ=ON -DVYR_TESTS=OFF \
		-DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

# The server's own parsers: built by g++ (see fuzz/server/gcc_coverage.cpp)
# at -O1 with line tables only, which is enough for a sanitizer report.
build/fuzz-server/build.ninja: | deps
	cmake -S . -B build/fuzz-server -G Ninja -DCMAKE_BUILD_TYPE= -DVYR_FUZZ_SERVER=ON -DVYR_TESTS=OFF -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
		-DCMAKE_CXX_FLAGS="-O1 -g1 -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

fuzz: deps build/fuzz/build.ninja build/fuzz-server/build.ninja
	cmake --build build/fuzz -j $(JOBS)
	cmake --build build/fuzz-server -j $(JOBS) --target vyr_server_fuzz_targets
	bash scripts/run-fuzz.sh build/fuzz/fuzz $(FUZZ_SECONDS)
	bash scripts/run-fuzz.sh build/fuzz-server/fuzz/server $(FUZZ_SECONDS)

test: check-format check-coroutines unit fuzz

# C++ layout (.clang-format, clang-format 14): `format` rewrites the files in
# place, `check-format` lists the ones that differ and fails.
format: deps
	bash scripts/format.sh $(JOBS)

check-format: deps
	bash scripts/check-format.sh $(JOBS)

# The coroutine forms g++ 12 compiles wrongly (see the script): fails on any.
check-coroutines: deps
	bash scripts/check-coroutines.sh

bench: build
	bash scripts/run-bench.sh build/release/bench

clean:
	rm -rf build

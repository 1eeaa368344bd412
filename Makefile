# The two set-up commands of the README, and the builds behind them.
BUILD := build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all host dos test demo bench clean release-build release-test sanitize sanitize-build fuzz fuzz-build fuzz-test
.PHONY: fuzz-containers
.PHONY: install package package-build package-test

all: host

$(BUILD)/CMakeCache.txt:
	tools/ensure-packages.sh build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

host: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The DOS program alone: build/dos/TUBRAN.COM (also part of the host build).
dos: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tubran_com

# Builds the program and the demo tree maker alone (no tests, no DOSBox:
# only the packages of building) and runs it on a small demo tree: the
# first run finds the synthetic infected programs and removes them, the
# second finds nothing.  The first run goes through a pipe, so the program
# writes its line log and every finding stays on the terminal; the second
# is drawn as on a DOS screen.
DEMO := $(BUILD)/demo
demo: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tubran tubran_demo_tree
	rm -rf $(DEMO) && $(BUILD)/tubran_demo_tree $(DEMO)
	{ $(BUILD)/tubran --no-wait --scan $(DEMO) -- /KILL < /dev/null; echo "exit code: $$?"; } | cat
	$(BUILD)/tubran --no-wait --scan $(DEMO) -- /KILL < /dev/null; echo "exit code: $$?"

# Installs what the tests need when it is missing and runs every test: the
# release build's, the unit, host and end-to-end tests again built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzz target for a
# fixed number of inputs.  The three builds go side by side, then the three
# test runs; -Otarget prints each one's output in one piece.
test:
	tools/ensure-packages.sh
	$(MAKE) -j3 -Otarget release-build sanitize-build fuzz-build package-build
	$(MAKE) -j3 -Otarget release-test sanitize fuzz-test package-test

# The release build on its own make: it runs make -j$(JOBS) of its own.
release-build:
	MAKEFLAGS= $(MAKE) host

release-test:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The sanitizer build, with the release build's compiler and without the
# DOS program: every host target with ASan (leak checks included) and UBSan
# (cmake/Sanitizers.cmake), and the fuzz target's entry point under its
# bounded random driver, as g++ has no libFuzzer.
SANITIZE_BUILD := $(BUILD)/sanitize
SANITIZE_TARGETS := tubran tubran_unit_tests tubran_host_tests tubran_end_to_end_tests tubran_examination_fuzz \
  tubran_container_tests tubran_container_fuzz
$(SANITIZE_BUILD)/build.ninja:
	cmake -G Ninja -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUBRAN_DOS_BUILD=OFF \
	  -DTUBRAN_SANITIZE=ON -DTUBRAN_FUZZ=ON -DTUBRAN_FUZZ_RUNS=20000 >/dev/null

sanitize-build: $(SANITIZE_BUILD)/build.ninja
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target $(SANITIZE_TARGETS)

sanitize: sanitize-build
	cd $(SANITIZE_BUILD) && ctest --output-on-failure -j $(JOBS) -L 'sanitize|fuzz'

# The fuzz target of file examination and removal, built by clang++ with
# libFuzzer, ASan and UBSan (cmake/Fuzzing.cmake).  fuzz-test runs it for a
# fixed number of inputs from a fixed seed, as make test does; make fuzz
# runs it until stopped, keeping what it learns in $(FUZZ_BUILD)/corpus and
# any input that breaks something in $(FUZZ_BUILD)/crash-*.  Pass libFuzzer
# words in FUZZ_FLAGS, e.g. FUZZ_FLAGS="-jobs=8 -max_total_time=3600".
FUZZ_BUILD := $(BUILD)/fuzz
FUZZ_CXX ?= clang++
FUZZ_FLAGS ?=
$(FUZZ_BUILD)/build.ninja:
	cmake -G Ninja -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTUBRAN_DOS_BUILD=OFF -DTUBRAN_SANITIZE=ON -DTUBRAN_FUZZ=ON >/dev/null

fuzz-build: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target tubran_examination_fuzz tubran_container_fuzz

fuzz-test: fuzz-build
	cd $(FUZZ_BUILD) && ctest --output-on-failure -L fuzz

fuzz: fuzz-build
	mkdir -p $(FUZZ_BUILD)/corpus
	$(FUZZ_BUILD)/tubran_examination_fuzz -dict=tests/fuzz/Examination.dict -artifact_prefix=$(FUZZ_BUILD)/ \
	  $(FUZZ_FLAGS) $(FUZZ_BUILD)/corpus

# The same for the container readers (tests/fuzz/ContainerFuzzTarget.cpp),
# learning in $(FUZZ_BUILD)/container-corpus.
fuzz-containers: fuzz-build
	mkdir -p $(FUZZ_BUILD)/container-corpus
	$(FUZZ_BUILD)/tubran_container_fuzz -dict=tests/fuzz/Containers.dict -artifact_prefix=$(FUZZ_BUILD)/ \
	  $(FUZZ_FLAGS) $(FUZZ_BUILD)/container-corpus

# Times the host build over generated trees of 20,480 and 200,000 files
# against a minimal C program that reads only what any scanner must read
# (tests/bench/run-bench.py): the medians of wall and CPU time, their
# ratios to the floor's with the goals (1.2 wall, 1.5 CPU) and the system
# calls per file of each; a ratio over its goal is said on a line of its
# own, and make bench BENCH_FLAGS=--check fails then; the same files in a
# FAT image against the floor on them unpacked have goals of their own
# (1.0 wall, 1.2 CPU).  BENCH_RUNS=N and
# BENCH_LARGE_FILES=N (0 leaves the large tree out) change the runs.
# Then the walk of a 500-file tree by TUBRAN.COM in DOSBox at fixed 20,000
# cycles and by the host build (tests/bench/time-dos-walk.py), as figures
# only; without dosbox that timing is skipped, said on one line.
bench:
	$(MAKE) host
	tests/bench/run-bench.sh $(BENCH_FLAGS) $(BUILD)
	@if command -v dosbox >/dev/null 2>&1; then tests/bench/time-dos-walk.py $(BUILD); \
	else echo "time-dos-walk: dosbox is not installed: the DOS walk was not timed"; fi

# make install [DESTDIR=DIR] [PREFIX=/usr/local]: bin/tubran,
# share/tubran/TUBRAN.COM and share/man/man1/tubran.1 of the build in
# $(BUILD) under DESTDIR/PREFIX.
PREFIX ?= /usr/local
install: host
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# make package: the Debian package, $(PACKAGE_BUILD)/tubran_VERSION_ARCH.deb,
# from a build of its own: Release (no debug information), no tests, the
# DOS program included.  make test builds it and checks its contents
# (tests/packaging/check-package.sh).
PACKAGE_BUILD := $(BUILD)/package
$(PACKAGE_BUILD)/CMakeCache.txt:
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DTUBRAN_COMPRESS_MAN_PAGE=ON >/dev/null

package-build: $(PACKAGE_BUILD)/CMakeCache.txt
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB

package: package-build

package-test: package-build
	tests/packaging/check-package.sh $(PACKAGE_BUILD)

clean:
	rm -rf $(BUILD)

# The two set-up commands of the README, and the builds behind them.
BUILD := build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all host dos test demo bench clean

all: host

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

host: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The DOS program alone: build/dos/TUBRAN.COM (also part of the host build).
dos: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tubran_com

# Builds the program and runs it on a small demo tree that it makes: the
# first run finds the synthetic infected programs and removes them, the
# second finds nothing.
DEMO := $(BUILD)/demo
demo:
	tools/ensure-packages.sh
	$(MAKE) host
	rm -rf $(DEMO) && $(BUILD)/tubran_demo_tree $(DEMO)
	$(BUILD)/tubran --drive C=$(DEMO) -- C:\ /KILL < /dev/null; echo "exit code: $$?"
	$(BUILD)/tubran --no-wait --drive C=$(DEMO) -- C:\ /KILL < /dev/null; echo "exit code: $$?"

# Installs what the tests need when it is missing and runs every test.
test:
	tools/ensure-packages.sh
	$(MAKE) host
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Times the host build over a generated tree of 20,480 files against a
# minimal C program that reads only what any scanner must read.
# make bench BENCH_FLAGS=--check fails when tubran is over 1.5 times slower.
bench:
	$(MAKE) host
	tests/bench/run-bench.sh $(BENCH_FLAGS) $(BUILD)

clean:
	rm -rf $(BUILD)

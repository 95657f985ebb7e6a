# kelvara-host-service: `make test` and `make run` do every set-up step themselves.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON

.PHONY: deps configure build test run bench fuzz clean include-check

deps:
	@bash scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) $(CMAKE_FLAGS); fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The include map (ARCHITECTURE.md) is checked before anything is built, after the check's
# own test on a small tree of planted wrong includes.
include-check:
	@python3 scripts/include-check-test.py >/dev/null || python3 scripts/include-check-test.py
	@python3 scripts/include-check.py

test: include-check build
	@bash scripts/run-tests.sh $(BUILD) $(JOBS)
	@bash scripts/fuzz-check.sh $(JOBS)

# Only what the console run starts: the host (its helper and capture worker are the same
# program) and winsim (the machine's tools); the steps it prints build the viewer.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kelvara-host-service winsim
	@bash scripts/run-console.sh $(BUILD)

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@bash scripts/run-bench.sh build-bench

fuzz: deps
	@bash scripts/fuzz-run.sh

clean:
	rm -rf $(BUILD) build-bench build-fuzz

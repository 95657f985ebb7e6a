#!/usr/bin/env bash
# Runs every test of a build: the CTest suite, then each fuzz target over its corpus.
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
here=$(cd "$(dirname "$0")/.." && pwd)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export GOCACHE=${GOCACHE:-$HOME/.cache/kelvara-go-build}

# One test slot a core: two a core started every end-to-end session at once on a loaded
# machine, and live sessions then missed their deadlines. An end-to-end case that streams a
# live session takes two slots (PROCESSORS); one that streams none takes one (ONE_SLOT in
# tests/e2e/CMakeLists.txt). A slot may hold about 1.5 GB (an end-to-end test
# runs several sanitizer processes), so the memory available bounds the number too.
# KV_TEST_JOBS sets it outright.
mem_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
test_jobs=$jobs
by_memory=$((mem_kb / 1572864))
[ "$by_memory" -ge 1 ] && [ "$by_memory" -lt "$test_jobs" ] && test_jobs=$by_memory
test_jobs=${KV_TEST_JOBS:-$test_jobs}
echo "run-tests: $test_jobs tests at a time ($jobs cores)"

# Every test's temporary folders (its simulated machine among them) go into one scratch
# folder of this run: removed after a passing run, kept after a failing one for a look. A
# machine a passing test left behind is named (by its test) and removed with the rest.
scratch=$(mktemp -d /tmp/kvt-XXXXXX)
chmod 1777 "$scratch"  # as /tmp is: tests that drop to an unprivileged account make folders there too
export TMPDIR=$scratch
status=0
# A CTest test is a whole test suite in one process: a failing one's output is kept whole up to
# a megabyte, and past that its start and end (where GoogleTest names the failing cases).
(cd "$build" && ctest --output-on-failure --test-output-size-failed 1048576 --test-output-truncation middle \
  --timeout 600 -j "$test_jobs") || status=$?
bash "$here/scripts/fuzz-replay.sh" "$build" "$test_jobs" || status=$?
if [ "$status" -eq 0 ]; then
  for left in "$scratch"/kv-winsim-*; do
    [ -e "$left" ] || continue
    echo "run-tests: a passing test left its machine behind: $(cat "$left/test-name" 2>/dev/null || echo "$left")"
    # A machine made again after its test removed it has no name: what is in it says who wrote.
    [ -e "$left/test-name" ] || (cd "$left" && find . -mindepth 1 | head -20 | sed 's/^/run-tests:   /')
  done
  rm -rf "$scratch"
else
  echo "run-tests: the run's temporary folders are kept in $scratch"
fi
exit "$status"

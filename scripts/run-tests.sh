#!/usr/bin/env bash
# Runs every test of a build: the CTest suite, then each fuzz target over its corpus.
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
here=$(cd "$(dirname "$0")/.." && pwd)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export GOCACHE=${GOCACHE:-$HOME/.cache/kelvara-go-build}

(cd "$build" && ctest --output-on-failure --timeout 600 -j "$jobs")

bash "$here/scripts/fuzz-replay.sh" "$build"

#!/usr/bin/env bash
# Runs every benchmark of a release build.
set -euo pipefail
build=${1:-build-bench}
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done

#!/usr/bin/env bash
# Builds every fuzz target with clang and replays its corpus (fuzz/corpus/<name>/).
# With FUZZ_SECONDS=N, fuzzes each target for N seconds instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
ls "$here"/fuzz/*_fuzz.cpp >/dev/null 2>&1 || exit 0
build="$here/build-fuzz"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKV_FUZZ=ON -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" >/dev/null
fail=0
for src in "$here"/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  corpus="$here/fuzz/corpus/$name"
  mkdir -p "$corpus"
  if [ -n "${FUZZ_SECONDS:-}" ]; then
    work=$(mktemp -d)
    "$build/fuzz/$name" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 "$work" "$corpus" || fail=1
    rm -rf "$work"
  else
    if "$build/fuzz/$name" -runs=0 "$corpus" >"$build/$name.replay.log" 2>&1; then
      echo "fuzz replay $name: $(ls "$corpus" | wc -l) inputs, no failure"
    else
      cat "$build/$name.replay.log"; fail=1
    fi
  fi
done
exit $fail

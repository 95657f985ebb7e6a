#!/usr/bin/env bash
# Builds every fuzz target with clang and replays its corpus (fuzz/corpus/<name>/).
# With FUZZ_SECONDS=N, fuzzes each target for N seconds instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
ls "$here"/fuzz/*_fuzz.cpp >/dev/null 2>&1 || exit 0
# Undefined behaviour ends the run with a report and a failure, whatever the caller set.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
build="$here/build-fuzz"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKV_FUZZ=ON -DKV_BUILD_TESTS=OFF -DKV_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "${JOBS:-$(nproc)}" >/dev/null

# The replay must catch undefined behaviour: the probe, given an input that overflows,
# has to fail.
probe_dir=$(mktemp -d)
printf '\001\000\000\000' >"$probe_dir/overflow"
if "$build/fuzz/ub_probe" -runs=0 -artifact_prefix="$probe_dir/" "$probe_dir/overflow" >"$build/ub_probe.log" 2>&1; then
  rm -rf "$probe_dir"
  cat "$build/ub_probe.log"
  echo "fuzz replay: undefined behaviour does not fail the replay (UBSan is not fatal in this build)" >&2
  exit 1
fi
rm -rf "$probe_dir"
if ! grep -q 'runtime error' "$build/ub_probe.log"; then
  cat "$build/ub_probe.log"
  echo "fuzz replay: the probe failed without an undefined-behaviour report" >&2
  exit 1
fi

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

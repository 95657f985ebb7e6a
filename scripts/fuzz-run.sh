#!/usr/bin/env bash
# `make fuzz`: builds every fuzz target with clang and libFuzzer, replays its corpus
# (fuzz/corpus/<name>/), then fuzzes each for FUZZ_SECONDS (default 60) seconds; new inputs
# go to a scratch folder, crashes to build-fuzz/crashes/.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
ls "$here"/fuzz/*_fuzz.cpp >/dev/null 2>&1 || exit 0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
source "$here/scripts/fuzz-configure.sh"
build=$fuzz_build
cmake --build "$build" -j "${JOBS:-$(nproc)}" >/dev/null
seconds=${FUZZ_SECONDS:-60}
targets=("$here"/fuzz/*_fuzz.cpp)
echo "fuzzing ${#targets[@]} targets for ${seconds}s each: about $(( (${#targets[@]} * seconds + 59) / 60 )) minutes" \
  "(FUZZ_SECONDS sets the seconds a target: make fuzz FUZZ_SECONDS=10)"
mkdir -p "$build/crashes"
fail=0
for src in "$here"/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  corpus="$here/fuzz/corpus/$name"
  work=$(mktemp -d)
  echo "fuzzing $name for ${seconds}s"
  if ! "$build/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/crashes/$name-" "$work" "$corpus"; then
    fail=1
  fi
  rm -rf "$work"
done
exit $fail

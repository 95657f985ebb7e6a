#!/usr/bin/env bash
# `make test`'s look at the fuzz build: a change that the test build's compiler (GCC) takes
# and the fuzz compiler (clang-14) refuses fails here, not at the next `make fuzz`. Every
# source of the product and of the fuzz targets is checked by the fuzz compiler with the
# fuzz build's own flags (no code is made: a fraction of a whole build's cost), and one fuzz
# target, proto_control_fuzz, is built whole (the libraries it links, instrumented as for
# fuzzing) and run briefly over its corpus.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
ls "$here"/fuzz/*_fuzz.cpp >/dev/null 2>&1 || exit 0
jobs=${1:-${JOBS:-$(nproc)}}
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
source "$here/scripts/fuzz-configure.sh"
target=proto_control_fuzz
# Compile commands of what the target's build compiles whole are left to that build.
skip='/(kv_platform_base|kv_proto|'"$target"')\.dir/'
# The target's build first: it configures again when a source was added, so the compile
# commands the check reads are current.
cmake --build "$fuzz_build" -j "$jobs" --target "$target" >/dev/null
# The check's own test first, on a small build of planted faults.
if ! out=$(python3 "$here/scripts/fuzz-syntax-check-test.py" 2>&1); then
  echo "$out" >&2
  exit 1
fi
python3 "$here/scripts/fuzz-syntax-check.py" "$fuzz_build" "$jobs" "$skip"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$fuzz_build/fuzz/$target" -max_total_time=5 -artifact_prefix="$work/" "$work" \
    "$here/fuzz/corpus/$target" >"$work/run.log" 2>&1; then
  cat "$work/run.log"
  echo "fuzz check: $target failed" >&2
  exit 1
fi
echo "fuzz check: every source passes the fuzz compiler; $target built and ran $(grep -o 'Done [0-9]* runs' "$work/run.log" || echo '(no count)')"

#!/usr/bin/env bash
# Replays every fuzz target's corpus (fuzz/corpus/<name>/) through the test build's replay
# driver (the entry points linked against the sanitizer build's libraries).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
ls "$here"/fuzz/*_fuzz.cpp >/dev/null 2>&1 || exit 0
replay="$build/fuzz/kv_fuzz_replay"
[ -x "$replay" ] || { echo "fuzz replay: $replay is not built" >&2; exit 1; }
# Undefined behaviour ends the run with a report and a failure, whatever the caller set.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The replay must catch undefined behaviour: the probe, given an input that overflows,
# has to fail.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
printf '\001\000\000\000' >"$probe_dir/overflow"
if "$replay" ub_probe "$probe_dir/overflow" >"$probe_dir/probe.log" 2>&1; then
  cat "$probe_dir/probe.log"
  echo "fuzz replay: undefined behaviour does not fail the replay (UBSan is not fatal in this build)" >&2
  exit 1
fi
if ! grep -q 'runtime error' "$probe_dir/probe.log"; then
  cat "$probe_dir/probe.log"
  echo "fuzz replay: the probe failed without an undefined-behaviour report" >&2
  exit 1
fi

# Each target's simulated machine is made inside the scratch folder, so nothing is left
# under /tmp even when a target ends without cleaning up.
export WINSIM_ROOT="$probe_dir"

# The targets are replayed side by side, as many at a time as the caller has cores (the second
# argument), each into a log of its own; the logs are then shown in the targets' order.
jobs=${2:-$(nproc)}
names=()
for src in "$here"/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  corpus="$here/fuzz/corpus/$name"
  if [ ! -d "$corpus" ] || [ -z "$(ls -A "$corpus")" ]; then
    echo "fuzz replay $name: no corpus in fuzz/corpus/$name" >"$probe_dir/$name.log"
    echo 1 >"$probe_dir/$name.status"
  else
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    ( status=0; "$replay" "$name" "$corpus" >"$probe_dir/$name.log" 2>&1 || status=$?
      echo "$status" >"$probe_dir/$name.status" ) &
  fi
  names+=("$name")
done
wait
fail=0
for name in "${names[@]}"; do
  if [ "$(cat "$probe_dir/$name.status" 2>/dev/null)" != 0 ]; then
    cat "$probe_dir/$name.log"; fail=1
  else
    cat "$probe_dir/$name.log"
  fi
done
exit $fail

#!/usr/bin/env bash
# Runs the host in console mode on a local simulated Windows machine under <build>/winsim-root.
set -uo pipefail
build=${1:-build}
export WINSIM_ROOT=${WINSIM_ROOT:-$(cd "$build" && pwd)/winsim-root}
"$build/platform/winsim" init || exit 1
eval "$("$build/platform/winsim" env)"
echo "simulated machine: $WINSIM_ROOT"
"$build/host-service/kelvara-host-service" --console
status=$?
if [ $status -ne 0 ]; then
  echo
  "$build/host-service/kelvara-host-service" --help 2>&1 | tail -n 1
  echo "(console mode exited with status $status; see README for what this build does not do yet)"
fi
exit 0

#!/usr/bin/env bash
# Session-request log flood: a measuring tool, not a test. Needs root (network namespaces).
#
#   scripts/session-log-flood.sh BUILD SRC [OUT]
#
# Runs the real console host of BUILD (kelvara-host-service --console on a fresh simulated
# machine) in a network namespace of its own (198.51.100.1), pairs the Go viewer
# (tests/peers/ws_viewer of SRC) over the LAN as a client id, and then, from the viewer's
# namespace (198.51.100.2), floods the host with what anyone who knows that id (it crosses
# the network in clear) can send: one connection that authenticates as the id and asks for a
# session over and over, each request ending the session of the one before
# (scripts/log-flood.py requests). It reports the bytes written to helper.log during the
# flood (across the rolls the host makes while running), per minute of the lines' times,
# the places the last whole minute was written from, how long the six files would hold at
# that rate, and whether they still hold the host's "host up" line. No packet goes to any
# other address. BUILD is used as it is: nothing of the product is built.
#
# Output: OUT (default /tmp/session-log-flood-out) holds run-<stamp>/ (the machine, the logs)
# and summary-<stamp>.txt. Env: DURATION (seconds of flood, default 180, 60 to 900).
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BUILD SRC [OUT]" >&2; exit 2; }
duration=${DURATION:-180}
[ "$duration" -ge 60 ] && [ "$duration" -le 900 ] || { echo "DURATION must be 60..900 s" >&2; exit 2; }
. "$(dirname "$0")/console-netns.sh"
netns_start "$1" "$2" "${3:-/tmp/session-log-flood-out}" kvsf$$
go_viewer_build
console_start $((duration + 900))
lan_url=$(grep -o 'lan_url="[^"]*"' "$helper_log" | tail -1 | sed 's/lan_url="\(.*\)"/\1/')
port=$(echo "$lan_url" | sed -n 's/.*:\([0-9]*\)\/.*/\1/p')
[ -n "$port" ] || { echo "no LAN port in: $lan_url" >&2; exit 1; }
client=flooded-viewer
pair_viewer $client
sleep 3  # the pairing's lines settle
note "helper.log before the flood: $(stat -c %s "$helper_log") bytes"

from=$(date -u +%Y-%m-%dT%H:%M:%S)
$py "$src/scripts/log-flood.py" watch "$helper_log" "$duration" >"$work/watch.out" 2>&1 &
watch_pid=$!
ip netns exec "$V" $py "$src/scripts/log-flood.py" requests $host_ip "$port" "$duration" $view_ip $client \
  >"$work/requests.out" 2>&1
wait $watch_pid
to=$(date -u +%Y-%m-%dT%H:%M:%S)
note "$(cat "$work/requests.out")"
note "$(cat "$work/watch.out")"
kill -0 "$host_pid" 2>/dev/null && note "the host is still running" || note "the host ENDED during the flood"
$py "$src/scripts/log-flood.py" minutes "$helper_log" "$from" "$to" >"$work/minutes.out" 2>&1
tee -a "$work/run.log" <"$work/minutes.out"
note_log_files "$helper_log"
cp "$work/run.log" "$summary"
cp "$summary" "$out/summary.txt"

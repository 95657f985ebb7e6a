#!/usr/bin/env bash
# Log flood: a measuring tool, not a test. Needs root (network namespaces).
#
#   scripts/log-flood.sh BUILD [OUT]
#
# Runs the real console host of BUILD (kelvara-host-service --console on a fresh simulated
# machine) in a network namespace of its own (198.51.100.1) and floods it, unauthenticated,
# from a second one (198.51.100.2 to .5, four connections an address: sixteen, the server's
# whole cap): every control message a direct connection that never authenticated can send,
# each with the longest text a message holds, of control characters (scripts/log-flood.py).
# It reports the bytes written to helper.log during the flood (across the rolls the host
# makes while running), as bytes a minute and per minute of the lines' times (with the
# places the last whole minute was written from, and how long the six files would hold at
# that rate), and whether the six files (helper.log and its five backups) still hold the
# host's "host up" line from before the flood. The listening
# sockets of the host's namespace are noted, to show which doors there are. No packet goes
# to any other address. BUILD is used as it is: nothing is built.
#
# Output: OUT (default /tmp/log-flood-out) holds run-<stamp>/ (the machine, the logs) and
# summary-<stamp>.txt. Env: DURATION (seconds of flood, default 60, at most 600).
set -uo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD [OUT]" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netns-host.sh"  # note_log_files
out=${2:-/tmp/log-flood-out}
duration=${DURATION:-60}
[ "$duration" -ge 5 ] && [ "$duration" -le 600 ] || { echo "DURATION must be 5..600 s" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root (ip netns)" >&2; exit 2; }
for f in "$build/host-service/kelvara-host-service" "$build/platform/winsim"; do
  [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }
done

stamp=$(date -u +%Y%m%d-%H%M%S)
work=$out/run-$stamp
summary=$out/summary-$stamp.txt
mkdir -p "$work" || exit 2
export WINSIM_ROOT=$work/root
host_ip=198.51.100.1
flood_ips=(198.51.100.2 198.51.100.3 198.51.100.4 198.51.100.5)
tag=kvlf$$
H=$tag-h
F=$tag-f
py=/usr/bin/python3
host_pid=""

note() { echo "$(date -u +%H:%M:%S) $*" | tee -a "$summary"; }
cleanup() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill -INT "$host_pid" 2>/dev/null
    for _ in $(seq 1 120); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.5; done
    kill -0 "$host_pid" 2>/dev/null && kill -KILL "$host_pid" 2>/dev/null
  fi
  wait 2>/dev/null
  ip netns del "$H" 2>/dev/null
  ip netns del "$F" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$H" && ip netns add "$F" || exit 1
ip link add "${tag}a" type veth peer name "${tag}b" || exit 1
ip link set "${tag}a" netns "$H" && ip link set "${tag}b" netns "$F" || exit 1
ip -n "$H" addr add $host_ip/24 dev "${tag}a"
for ip in "${flood_ips[@]}"; do ip -n "$F" addr add "$ip/24" dev "${tag}b"; done
for ns in "$H" "$F"; do ip -n "$ns" link set lo up; done
ip -n "$H" link set "${tag}a" up
ip -n "$F" link set "${tag}b" up
# The host finds its LAN address by its default route; the flooder's side routes nowhere else.
ip -n "$H" route add default via "${flood_ips[0]}"

winsim=$build/platform/winsim
"$winsim" init >/dev/null || exit 1
eval "$("$winsim" env)"
pd=$("$winsim" path 'C:\ProgramData\Kelvara')
helper_log=$pd/helper.log

ip netns exec "$H" env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0 \
  timeout -s INT -k 60 $((duration + 600)) "$build/host-service/kelvara-host-service" --console >"$work/console.out" 2>&1 &
host_pid=$!
for _ in $(seq 1 600); do
  grep -q "host up" "$helper_log" 2>/dev/null && break
  kill -0 $host_pid 2>/dev/null || break
  sleep 0.5
done
grep -q "host up" "$helper_log" 2>/dev/null || { echo "the host did not come up: see $work/console.out" >&2; exit 1; }
lan_url=$(grep -o 'lan_url="[^"]*"' "$helper_log" | tail -1)
port=$(echo "$lan_url" | sed -n 's/.*:\([0-9]*\)\/.*/\1/p')
[ -n "$port" ] || { echo "no LAN port in: $lan_url" >&2; exit 1; }
note "build: $build"
note "host up: $lan_url"
note "listening in the host's namespace: $(ip netns exec "$H" ss -Hlntu | awk '{print $1 " " $5}' | tr '\n' ';')"
sleep 3  # the start-up lines settle
note "helper.log before the flood: $(stat -c %s "$helper_log") bytes"

from=$(date -u +%Y-%m-%dT%H:%M:%S)
$py "$here/log-flood.py" watch "$helper_log" "$duration" >"$work/watch.out" 2>&1 &
watch_pid=$!
ip netns exec "$F" $py "$here/log-flood.py" flood $host_ip "$port" "$duration" "${flood_ips[@]}" >"$work/flood.out" 2>&1
wait $watch_pid
to=$(date -u +%Y-%m-%dT%H:%M:%S)
note "$(cat "$work/flood.out")"
note "$(cat "$work/watch.out")"
$py "$here/log-flood.py" minutes "$helper_log" "$from" "$to" >"$work/minutes.out" 2>&1
tee -a "$summary" <"$work/minutes.out"
kill -0 $host_pid 2>/dev/null && note "the host is still running" || note "the host ENDED during the flood"
note_log_files "$helper_log"
note "longest line in the files: $(cat "$helper_log" "$helper_log".[1-9] 2>/dev/null | LC_ALL=C awk '{ if (length($0) > m) m = length($0) } END { print m + 1 }') bytes"
cp "$summary" "$out/summary.txt"

# The part that the measuring tools running the real console host in network namespaces
# (reconnect-soak.sh, claim-attempts.sh) share; sourced, not run. Needs root.
#
#   . "$src/scripts/console-netns.sh"
#   netns_start BUILD SRC OUT TAG           # checks, the run's folder, the namespaces, the machine
#   go_viewer_build                        # tests/peers/ws_viewer into $work/ws-viewer
#   console_start LIMIT_SECONDS [ENV=VALUE ...]   # the console in the host's namespace
#   pair_viewer CLIENT                      # arms a round and pairs the Go viewer ($viewer)
#
# netns_start sets: build, src, out, stamp, work, summary, WINSIM_ROOT, host_ip
# (198.51.100.1, the host's namespace $H), view_ip (198.51.100.2, the viewer's namespace
# $V), py, helper_log, host_pid; note() logs a line to the screen and $work/run.log. On exit
# the console is stopped (Ctrl+C, then a kill after 60 s), the tool's own cleanup runs (a
# function `tool_cleanup`, when it defines one) and the namespaces are deleted.

netns_start() {
  [ $# -ge 4 ] || { echo "usage: netns_start BUILD SRC OUT TAG" >&2; exit 2; }
  build=$(cd "$1" && pwd) || exit 2
  src=$(cd "$2" && pwd) || exit 2
  out=$3
  [ "$(id -u)" = 0 ] || { echo "needs root (ip netns)" >&2; exit 2; }
  local f
  for f in "$build/host-service/kelvara-host-service" "$build/platform/winsim"; do
    [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }
  done
  stamp=$(date -u +%Y%m%d-%H%M%S)
  mkdir -p "$out"
  work=$out/run-$stamp
  summary=$out/summary-$stamp.txt
  mkdir -p "$work" || exit 2
  export WINSIM_ROOT=$work/root
  host_ip=198.51.100.1
  view_ip=198.51.100.2
  tag=$4
  H=$tag-h
  V=$tag-v
  py=/usr/bin/python3
  host_pid=""
  trap netns_cleanup EXIT
  trap 'exit 130' INT TERM

  # Two namespaces joined by a veth pair; the host's default route points at the viewer side.
  ip netns add "$H" && ip netns add "$V" || exit 1
  ip link add "${tag}a" type veth peer name "${tag}b" || exit 1
  ip link set "${tag}a" netns "$H" && ip link set "${tag}b" netns "$V" || exit 1
  ip -n "$H" addr add $host_ip/24 dev "${tag}a"
  ip -n "$V" addr add $view_ip/24 dev "${tag}b"
  for ns in "$H" "$V"; do ip -n "$ns" link set lo up; done
  ip -n "$H" link set "${tag}a" up
  ip -n "$V" link set "${tag}b" up
  # The host finds its LAN address by its default route; the viewer side routes nowhere else.
  ip -n "$H" route add default via $view_ip

  winsim=$build/platform/winsim
  "$winsim" init >/dev/null || exit 1
  eval "$("$winsim" env)"
  pd=$("$winsim" path 'C:\ProgramData\Kelvara')
  helper_log=$pd/helper.log
}

note() { echo "$(date -u +%H:%M:%S) $*" | tee -a "$work/run.log"; }

# Ctrl+C, then a kill when it has not ended in 60 s.
console_stop() {
  [ -n "$host_pid" ] || return 0
  if kill -0 "$host_pid" 2>/dev/null; then
    kill -INT "$host_pid" 2>/dev/null
    for _ in $(seq 1 120); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.5; done
    kill -0 "$host_pid" 2>/dev/null && kill -KILL "$host_pid" 2>/dev/null
  fi
  wait "$host_pid" 2>/dev/null
  local status=$?
  host_pid=""
  return $status
}

netns_cleanup() {
  declare -F tool_cleanup >/dev/null && tool_cleanup
  console_stop
  wait 2>/dev/null
  ip netns del "$H" 2>/dev/null
  ip netns del "$V" 2>/dev/null
}

go_viewer_build() {
  ( cd "$src/tests/peers/ws_viewer" && GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= go build -o "$work/ws-viewer" . ) ||
    { echo "building the Go viewer failed" >&2; exit 1; }
}

# The console host, bounded by timeout (Ctrl+C first, then a kill), with the extra
# environment given; back once it is up.
console_start() {
  local limit=$1
  shift
  ip netns exec "$H" env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0 "$@" \
    timeout -s INT -k 60 "$limit" "$build/host-service/kelvara-host-service" --console >"$work/console.out" 2>&1 &
  host_pid=$!
  for _ in $(seq 1 600); do
    [ -S "$WINSIM_ROOT/pipe/Kelvara.HostService.Pairing" ] && grep -q "host up" "$helper_log" 2>/dev/null && break
    kill -0 $host_pid 2>/dev/null || break
    sleep 0.5
  done
  grep -q "host up" "$helper_log" 2>/dev/null || { echo "the host did not come up: see $work/console.out" >&2; exit 1; }
  note "host up: $(grep -o 'lan_url="[^"]*"' "$helper_log" | tail -1)"
}

# Arms a pairing round and pairs the Go viewer over the LAN as CLIENT; sets `viewer`, the
# viewer's command line for later sessions (in the viewer's namespace, from $work).
pair_viewer() {
  cd "$work" || exit 1
  ip netns exec "$H" env WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=1 $py "$src/scripts/pairing-pipe.py" --json arm_pairing |
    jq -r .panel.payload_json >payload.json
  viewer=(ip netns exec "$V" "$work/ws-viewer" -qr payload.json -key viewer.key -client-id "$1")
  "${viewer[@]}" -pair -pair-only -timeout 120 >pair.out 2>&1 || { echo "pairing failed: $(tail -3 pair.out)" >&2; exit 1; }
  note "paired: $(grep '^paired' pair.out)"
}

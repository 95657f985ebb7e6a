# The part that the measuring tools running one real console host in network namespaces
# (reconnect-soak.sh, claim-attempts.sh) share, on netns-host.sh's steps; sourced, not run.
# Needs root.
#
#   . "$src/scripts/console-netns.sh"
#   netns_start BUILD SRC OUT TAG           # checks, the run's folder, the namespaces, the machine
#   go_viewer_build                        # tests/peers/ws_viewer into $work/ws-viewer
#   console_start LIMIT_SECONDS [ENV=VALUE ...]   # the console in the host's namespace
#   pair_viewer CLIENT                      # arms a round and pairs the Go viewer ($viewer)
#
# netns_start sets: build, src, out, tag, stamp, work, summary, WINSIM_ROOT, host_ip
# (198.51.100.1, the host's namespace $H), view_ip (198.51.100.2, the viewer's namespace
# $V), py, helper_log, host_pid; note() logs a line to the screen and $work/run.log. On exit
# the console is stopped (Ctrl+C, then a kill after 60 s), the tool's own cleanup runs (a
# function `tool_cleanup`, when it defines one) and the namespaces are deleted.

. "$(dirname "${BASH_SOURCE[0]}")/netns-host.sh"

netns_start() {
  [ $# -ge 4 ] || { echo "usage: netns_start BUILD SRC OUT TAG" >&2; exit 2; }
  build=$(cd "$1" && pwd) || exit 2
  src=$(cd "$2" && pwd) || exit 2
  out=$3
  check_host_build "$build" || exit 2
  mkdir -p "$out"
  new_run_folder "$out" || exit 2
  export WINSIM_ROOT=$work/root
  host_ip=198.51.100.1
  view_ip=198.51.100.2
  py=/usr/bin/python3
  host_pid=""
  trap netns_cleanup EXIT
  trap 'exit 130' INT TERM
  tag=$4
  netns_pair_up "$tag" $host_ip $view_ip || exit 1

  winsim=$build/platform/winsim
  "$winsim" init >/dev/null || exit 1
  eval "$("$winsim" env)"
  pd=$("$winsim" path 'C:\ProgramData\Kelvara')
  helper_log=$pd/helper.log
}

note() { echo "$(date -u +%H:%M:%S) $*" | tee -a "$work/run.log"; }

console_stop() { stop_console_host; }

netns_cleanup() {
  declare -F tool_cleanup >/dev/null && tool_cleanup
  stop_console_host
  wait 2>/dev/null
  netns_pair_down
}

go_viewer_build() { build_ws_viewer "$src" "$work/ws-viewer" || exit 1; }

# The console host, bounded by timeout (Ctrl+C first, then a kill), with the extra
# environment given; back once it is up.
console_start() {
  local limit=$1
  shift
  start_console_host "$build" "$limit" "$work/console.out" "$@" || exit 1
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

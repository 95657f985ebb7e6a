# Sourced by the measuring scripts that run the real console host beside the Go viewer
# (reconnect-soak.sh, worker-stop-gap.sh): two network namespaces joined by a veth pair, the
# viewer's build, and the host's start and stop. Defines functions only; needs root.

# netns_pair_up TAG HOST_IP VIEW_IP: namespaces TAG-h (the host, HOST_IP/24, its default
# route through the viewer side) and TAG-v (the viewer, VIEW_IP/24, routing nowhere else),
# named in H and V. No packet can leave them for another address.
netns_pair_up() {
  local tag=$1 host_ip=$2 view_ip=$3
  # H and V are set only once made, so that a failed start removes no namespace of another.
  H=""
  V=""
  ip netns add "$tag-h" || return 1
  H=$tag-h
  ip netns add "$tag-v" || return 1
  V=$tag-v
  ip link add "${tag}a" type veth peer name "${tag}b" || return 1
  ip link set "${tag}a" netns "$H" && ip link set "${tag}b" netns "$V" || return 1
  ip -n "$H" addr add "$host_ip/24" dev "${tag}a"
  ip -n "$V" addr add "$view_ip/24" dev "${tag}b"
  local ns
  for ns in "$H" "$V"; do ip -n "$ns" link set lo up; done
  ip -n "$H" link set "${tag}a" up
  ip -n "$V" link set "${tag}b" up
  # The host finds its LAN address by its default route.
  ip -n "$H" route add default via "$view_ip"
}

netns_pair_down() {
  [ -n "${H:-}" ] && ip netns del "$H" 2>/dev/null
  [ -n "${V:-}" ] && ip netns del "$V" 2>/dev/null
  return 0
}

# build_ws_viewer SRC OUT: the Go viewer of SRC (tests/peers/ws_viewer) built into OUT.
build_ws_viewer() {
  ( cd "$1/tests/peers/ws_viewer" && GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= go build -o "$2" . ) ||
    { echo "building the Go viewer failed" >&2; return 1; }
}

# start_console_host BUILD SECONDS OUT [ENV...]: kelvara-host-service --console of BUILD as
# LocalSystem in namespace H, with ENV added to its environment, its output in OUT, ended by
# Ctrl+C after SECONDS (then killed); waits until its helper says "host up" and its
# pairing pipe is there. Sets host_pid; returns 1 when the host did not come up.
start_console_host() {
  local build=$1 seconds=$2 out=$3
  shift 3
  local helper_log
  helper_log=$("$build/platform/winsim" path 'C:\ProgramData\Kelvara')/helper.log
  ip netns exec "$H" env WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0 "$@" \
    timeout -s INT -k 60 "$seconds" "$build/host-service/kelvara-host-service" --console >"$out" 2>&1 &
  host_pid=$!
  local _
  for _ in $(seq 1 600); do
    [ -S "$WINSIM_ROOT/pipe/Kelvara.HostService.Pairing" ] && grep -q "host up" "$helper_log" 2>/dev/null && break
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.5
  done
  grep -q "host up" "$helper_log" 2>/dev/null || { echo "the host did not come up: see $out" >&2; return 1; }
}

# stop_console_host: Ctrl+C, a minute to end its helper and worker, then a kill. Clears
# host_pid; returns the host's exit status.
stop_console_host() {
  local rc=0 _
  [ -n "${host_pid:-}" ] || return 0
  if kill -0 "$host_pid" 2>/dev/null; then
    kill -INT "$host_pid" 2>/dev/null
    for _ in $(seq 1 120); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.5; done
    kill -0 "$host_pid" 2>/dev/null && kill -KILL "$host_pid" 2>/dev/null
  fi
  wait "$host_pid" 2>/dev/null
  rc=$?
  host_pid=""
  return $rc
}

# check_host_build BUILD: this runs as root, and BUILD holds the host and winsim.
check_host_build() {
  [ "$(id -u)" = 0 ] || { echo "needs root (ip netns)" >&2; return 2; }
  local f
  for f in "$1/host-service/kelvara-host-service" "$1/platform/winsim"; do
    [ -x "$f" ] || { echo "missing $f" >&2; return 2; }
  done
}

# new_run_folder OUT: a run's folder OUT/run-<stamp> (made; named in work) and its summary
# OUT/summary-<stamp>.txt (named in summary).
new_run_folder() {
  stamp=$(date -u +%Y%m%d-%H%M%S)
  work=$1/run-$stamp
  summary=$1/summary-$stamp.txt
  mkdir -p "$work"
}

# note_log_files LOG: notes the size of LOG and each of its backups, and which of them still
# hold the host's "host up" line (note() is the caller's).
note_log_files() {
  local files
  files=$(ls "$1" "$1".[1-9] 2>/dev/null)
  note "files: $(for f in $files; do printf '%s=%s ' "$(basename "$f")" "$(stat -c %s "$f")"; done)"
  if grep -q "host up" $files; then
    note "\"host up\" kept: $(grep -l "host up" $files | xargs -n1 basename | tr '\n' ' ')"
  else
    note "\"host up\" LOST: none of the six files holds it"
  fi
}

#!/usr/bin/env bash
# Runs the host on a local simulated Windows machine under <build>/winsim-root: alice is
# logged on to console session 1, and `kelvara-host-service --console` runs as LocalSystem
# (as an operator would start it from a SYSTEM shell), so the supervisor keeps a helper in
# the console session and the helper runs the host runtime. Ctrl+C stops it.
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
export WINSIM_ROOT=${WINSIM_ROOT:-$(cd "$build" && pwd)/winsim-root}
winsim="$build/platform/winsim"
"$winsim" init || exit 1
eval "$("$winsim" env)"
user=${USERNAME:-alice}
programdata=$("$winsim" path 'C:\ProgramData\Kelvara')
tool="python3 $here/pairing-pipe.py"

cat <<EOF
simulated machine: $WINSIM_ROOT  (console session 1, $user logged on)
state directory:   $programdata/agent
logs:              $programdata/supervisor.log and $programdata/helper.log
host status:       $programdata/host-status.json
pair a viewer (in another shell, as $user in the console session the host serves):
  export WINSIM_ROOT=$WINSIM_ROOT WINSIM_PROCESS_USER=$user WINSIM_PROCESS_SESSION=1
  $tool arm_pairing        # prints the code and the LAN URL, writes pairing-qr.svg
  $tool pairing_approve    # approves a pairing confirm held for the operator
  $tool pairing_decline
  $tool status             # host-status.json: pending pairing, session, LAN state
watch, type, copy and transfer with the Go viewer (tests/peers/ws_viewer), which reads the
QR payload of an armed round; allow transfers first:
  $tool --json arm_pairing | head -1 | jq -r .panel.payload_json > payload.json
  $tool allow_file_transfer_on
  (cd $here/../tests/peers/ws_viewer && GOPATH=/usr/share/gocode GO111MODULE=off go build -o /tmp/ws-viewer .)
  /tmp/ws-viewer -qr payload.json -pair -out /tmp/viewer -seconds 10 \\
      -input 'key:0:1:0;ptr:100:50:LeftDown;ptr:100:50:LeftUp'      # pair, watch, type and click
  /tmp/ws-viewer -qr payload.json -out /tmp/viewer -seconds 10 \\
      -clipboard -clip-text 'hello from the viewer' -clip-linger 3  # send a clipboard text
  /tmp/ws-viewer -qr payload.json -out /tmp/viewer -seconds 30 -files \\
      "python3 $here/../tests/peers/file_viewer.py {sid} script.json out.json"  # pull or push files
  (script.json, e.g. [{"do":"pull","req":1,"xfer":7,"root":"home","path":"Documents/a.txt","out":"/tmp/a.txt"}])
EOF

# Say where the LAN listener is once the helper's runtime has bound it.
(
  for _ in $(seq 1 150); do
    sleep 0.2
    port=$(cat "$programdata/agent/lan-port" 2>/dev/null)
    if [ -n "$port" ] && [ -S "$WINSIM_ROOT/pipe/Kelvara.HostService.Pairing" ]; then
      echo "host is up: LAN listener ws://<this machine's address>:$port (arm_pairing prints the URL viewers get);"
      echo "            pairing pipe \\\\.\\pipe\\Kelvara.HostService.Pairing ready"
      exit 0
    fi
  done
  echo "the host is not up after 30 s; see $programdata/helper.log"
) &
watcher=$!

WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0 "$build/host-service/kelvara-host-service" --console
status=$?
kill "$watcher" 2>/dev/null
wait "$watcher" 2>/dev/null
echo "(console mode exited with status $status)"
exit 0

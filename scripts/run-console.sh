#!/usr/bin/env bash
# Runs the host on a local simulated Windows machine under <build>/winsim-root: alice is
# logged on to console session 1, and `kelvara-host-service --console` runs as LocalSystem
# (as an operator would start it from a SYSTEM shell), so the supervisor keeps a helper in
# the console session and the helper runs the host runtime. Ctrl+C stops it (the host ends
# its helper, and the helper's capture worker goes with it).
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
export WINSIM_ROOT=${WINSIM_ROOT:-$(cd "$build" && pwd)/winsim-root}
# Named from any folder: the printed steps run in another one.
case $WINSIM_ROOT in /*) ;; *) WINSIM_ROOT=$PWD/$WINSIM_ROOT ;; esac
winsim="$build/platform/winsim"
"$winsim" init || exit 1
eval "$("$winsim" env)"
user=${USERNAME:-alice}
programdata=$("$winsim" path 'C:\ProgramData\Kelvara')
src=$(cd "$here/.." && pwd)
winsim_abs=$(cd "$(dirname "$winsim")" && pwd)/winsim
# The machine and the tool as a shell reads them back, for the lines printed to be run.
root_q=$(printf '%q' "$WINSIM_ROOT")
winsim_q=$(printf '%q' "$winsim_abs")
# Debian's interpreter: the one scripts/install-deps.sh installed the Python packages for.
py=/usr/bin/python3
tool="$py $here/pairing-pipe.py"

# The steps are printed as they are to be run: MainRoad.PrintedSteps runs each step's
# indented lines, in order, in a folder of its own.
cat <<EOF
to stop the host:  press Ctrl+C in this shell (the host ends its helper and capture worker)
simulated machine: $WINSIM_ROOT  (console session 1, $user logged on)
state directory:   $programdata/agent
logs:              the supervisor's on this terminal; $programdata/helper.log and $programdata/capture-worker.log
host status:       $programdata/host-status.json
operator tool:     $tool status|pairing_approve|pairing_decline|...

steps: in another shell, in a folder of your own, run each step's lines in order
(viewer.key, made by the first viewer run, is the paired viewer's identity: keep it)
  # 0. act as $user in the console session the host serves
  export WINSIM_ROOT=$root_q WINSIM_PROCESS_USER=$user WINSIM_PROCESS_SESSION=1
  # 1. arm a pairing round and keep the QR payload the viewer scans
  $tool --json arm_pairing | jq -r .panel.payload_json > payload.json
  # 2. build the Go viewer
  here=\$PWD; (cd $src/tests/peers/ws_viewer && GOPATH=/usr/share/gocode GO111MODULE=off go build -o "\$here/ws-viewer" .)
  # 3. pair, watch for 10 s, type a key and click
  ./ws-viewer -qr payload.json -key viewer.key -pair -out media -seconds 10 -input 'key:0:1:0;key:0:0:0;ptr:100:50:LeftDown;ptr:100:50:LeftUp'
  # 4. put a text on the host's clipboard
  ./ws-viewer -qr payload.json -key viewer.key -out media -seconds 10 -clipboard -clip-text 'hello from the viewer' -clip-linger 3
  # 5. allow file transfers and pull a file from $user's Documents
  $tool allow_file_transfer_on
  docs=\$($winsim_abs path 'C:\Users\\$user\Documents'); mkdir -p "\$docs" && echo 'a file to pull' > "\$docs/a.txt"
  echo '[{"do":"pull","req":1,"xfer":7,"root":"home","path":"Documents/a.txt","out":"a.txt"}]' > script.json
  ./ws-viewer -qr payload.json -key viewer.key -out media -seconds 30 -files "$py $src/tests/peers/file_viewer.py {sid} script.json out.json"
  sha256sum a.txt
what the steps did on the machine (the keys and clicks the host put on it, its clipboard), from any shell:
  WINSIM_ROOT=$root_q $winsim_q input log
  WINSIM_ROOT=$root_q $winsim_q clipboard show
mDNS: the simulated machine refuses multicast (helper.log says the advertisement failed); to let the host
announce itself on your real LAN, from any shell:
  WINSIM_ROOT=$root_q $winsim_q net multicast on
to start over: Ctrl+C here, then rm -rf $root_q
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
# The watcher runs in the background, where a script's jobs ignore Ctrl+C: it goes with the
# script however that ends.
trap 'kill "$watcher" 2>/dev/null' EXIT

# The script only waits for the host to end cleanly on Ctrl+C, then says so. On a terminal
# the host runs as a job of its own, so the terminal's Ctrl+C reaches the host alone and
# never make, which runs this script: GNU make reaps its children in its own Ctrl+C handler,
# and when that handler ran only after this script had ended (make runs late on a loaded
# machine) it found no child and stopped with "wait: No child processes", twice. Ctrl+Z
# stops the host, then this script and make with it, as before; `fg` resumes them all.
# Without a terminal a Ctrl+C sent to the group reaches the host and this script alike.
trap ':' INT
# The status a Ctrl+C leaves: with jobs on, the shell drops the rest of the command whose job
# Ctrl+C ended (here and in the loop that resumes a stopped host).
status=130
[ -t 0 ] && set -m
WINSIM_PROCESS_USER=SYSTEM WINSIM_PROCESS_SESSION=0 "$build/host-service/kelvara-host-service" --console
status=$?
while [ -n "$(jobs -sp)" ]; do
  kill -STOP 0
  status=130
  fg %% >/dev/null
  status=$?
done
set +m
kill "$watcher" 2>/dev/null
wait "$watcher" 2>/dev/null
echo "(console mode exited with status $status)"
exit 0

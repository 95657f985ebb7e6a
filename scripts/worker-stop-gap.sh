#!/usr/bin/env bash
# Picture gap after a stopped capture worker: a measuring tool, not a test. Needs root
# (network namespaces).
#
#   scripts/worker-stop-gap.sh BUILD SRC [OUT]
#
# Each round runs the real console host of BUILD (kelvara-host-service --console on a fresh
# simulated machine) in a network namespace of its own (198.51.100.1) and, in a second one
# (198.51.100.2), the Go viewer (tests/peers/ws_viewer of SRC, built into OUT). No packet goes
# to any other address. BUILD is used as it is: nothing of the product is built.
#
# The viewer pairs over the LAN, then asks for video, writing when each picture's last byte
# was read. WARMUP seconds (default 4) after its first picture, the session's capture
# worker is stopped with SIGSTOP: the helper releases it, captures by itself meanwhile and
# starts another worker; the viewer ends AFTER seconds (default 20) after the stop. A round
# records
#   - the longest gap without a picture from the stop on (between the last picture before
#     it and the next, or between two pictures after it), where it lies from the stop (its
#     start and its end), the longest gap of the whole session, and the pictures received;
#   - whether every picture received decodes (ffmpeg; the received pictures are then the
#     decoded ones);
#   - from the helper's log, seconds from the stop to: the release, the next worker's
#     connect, the helper's first and last encoder stall, its fall back to software, and the
#     pump's discarded pictures (each worker's warnings count the first and every 100th).
# LOAD=N (0..4, default 0) busy loops (`nice -n 19`, each under `timeout`) run during each
# round: other work beside the host on a shared machine. RUNS (1..5, default 3) rounds,
# each on a fresh machine and host (the helper's fall back to software lasts a process).
#
# Output: OUT (default /tmp/worker-stop-gap) holds run-<stamp>/ (one folder per round: the
# machine, the logs, the viewer's files) and summary-<stamp>.txt (summary.txt: the latest).
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BUILD SRC [OUT]" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 2
src=$(cd "$2" && pwd) || exit 2
out=${3:-/tmp/worker-stop-gap}
load=${LOAD:-0}
runs=${RUNS:-3}
warmup=${WARMUP:-4}
after=${AFTER:-20}
[ "$load" -ge 0 ] && [ "$load" -le 4 ] || { echo "LOAD must be 0..4" >&2; exit 2; }
[ "$runs" -ge 1 ] && [ "$runs" -le 5 ] || { echo "RUNS must be 1..5" >&2; exit 2; }
[ "$warmup" -ge 1 ] && [ "$warmup" -le 60 ] || { echo "WARMUP must be 1..60" >&2; exit 2; }
[ "$after" -ge 5 ] && [ "$after" -le 120 ] || { echo "AFTER must be 5..120" >&2; exit 2; }
seconds=$((warmup + after))
. "$(dirname "$0")/netns-host.sh"
check_host_build "$build" || exit 2
new_run_folder "$out" || exit 2
host_ip=198.51.100.1
view_ip=198.51.100.2
tag=kvwg$$
H=""
V=""
py=/usr/bin/python3
host_pid=""
viewer_pid=""
busy_pids=()

note() { echo "$(date -u +%H:%M:%S) $*" | tee -a "$work/run.log"; }
mono_us() { $py -c 'import time; print(time.monotonic_ns() // 1000)'; }
stop_busy() {
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null; done
  busy_pids=()
}
stop_host() {
  [ -n "$viewer_pid" ] && kill -KILL "$viewer_pid" 2>/dev/null
  viewer_pid=""
  stop_console_host
  wait 2>/dev/null
}
cleanup() {
  stop_busy
  stop_host
  netns_pair_down
}
trap cleanup EXIT
trap 'exit 130' INT TERM

netns_pair_up "$tag" $host_ip $view_ip || exit 1
build_ws_viewer "$src" "$work/ws-viewer" || exit 1
winsim=$build/platform/winsim
note "build $build, load $load busy loops, $runs rounds: stop $warmup s after the first picture, $after s more"

# The live capture worker of the machine at $WINSIM_ROOT (its command line and environment).
worker_pid() {
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -q -- '--capture-worker' || continue
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qx "WINSIM_ROOT=$WINSIM_ROOT" || continue
    grep -q '^State:.*[TZ]' "$p/status" 2>/dev/null && continue
    echo "${p#/proc/}"
    return 0
  done
  return 1
}

printf 'round\tgap_ms\tgap_start_ms\tgap_end_ms\tsession_gap_ms\tpictures\tdecoded\n' >"$work/rounds.tsv"
for r in $(seq 1 "$runs"); do
  d=$work/r$r
  mkdir -p "$d"
  export WINSIM_ROOT=$d/root
  "$winsim" init >/dev/null || exit 1
  eval "$("$winsim" env)"
  pd=$("$winsim" path 'C:\ProgramData\Kelvara')
  helper_log=$pd/helper.log

  start_console_host "$build" $((seconds + 600)) "$d/console.out" || exit 1
  ( cd "$d" && ip netns exec "$H" env WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=1 \
      $py "$src/scripts/pairing-pipe.py" --json arm_pairing | jq -r .panel.payload_json >payload.json )
  viewer=(ip netns exec "$V" "$work/ws-viewer" -qr "$d/payload.json" -key "$d/viewer.key" -client-id gap-viewer)
  "${viewer[@]}" -pair -pair-only -timeout 120 >"$d/pair.out" 2>&1 || { echo "round $r: pairing failed: $(tail -3 "$d/pair.out")" >&2; exit 1; }
  for _ in $(seq 1 120); do worker_pid >/dev/null && break; sleep 0.5; done

  for _ in $(seq 1 "$load"); do
    timeout $((seconds + 120)) nice -n 19 sh -c 'while :; do :; done' &
    busy_pids+=($!)
  done
  uptime >"$d/uptime-start.txt"
  "${viewer[@]}" -out "$d/m" -video 1 -seconds 1 -stop-file "$d/viewer-done" -recv-times -until media \
    -timeout $((seconds + 120)) >"$d/viewer.out" 2>&1 &
  viewer_pid=$!
  stopped_us=""
  stopped_pid=""
  for _ in $(seq 1 $(((seconds + 120) * 10))); do
    kill -0 $viewer_pid 2>/dev/null || break
    if [ -n "$stopped_us" ] && [ $((${EPOCHREALTIME/./} - stopped_rt)) -ge $((after * 1000000)) ]; then
      touch "$d/viewer-done"
    fi
    if [ -z "$stopped_us" ] && grep -q '^first-picture' "$d/viewer.out" 2>/dev/null; then
      sleep "$warmup"
      stopped_pid=$(worker_pid) || { echo "round $r: no capture worker to stop" >&2; break; }
      stopped_us=$(mono_us)
      stopped_rt=${EPOCHREALTIME/./}
      kill -STOP "$stopped_pid"
      date -u +%Y-%m-%dT%H:%M:%S.%6NZ >"$d/stopped-at.txt"
      note "round $r: stopped capture worker $stopped_pid"
    fi
    sleep 0.1
  done
  wait $viewer_pid 2>/dev/null
  viewer_pid=""
  uptime >"$d/uptime-end.txt"
  stop_busy
  [ -n "$stopped_pid" ] && kill -CONT "$stopped_pid" 2>/dev/null
  stop_host
  echo "${stopped_us:-}" >"$d/stopped-us.txt"

  decoded=0
  [ -s "$d/m/video.h264" ] &&
    decoded=$(timeout 120 ffmpeg -nostdin -v error -i "$d/m/video.h264" -f framemd5 - 2>"$d/ffmpeg.err" | grep -vc '^#')
  $py - "$d" "$r" "$decoded" "$helper_log" >>"$work/rounds.tsv" <<'EOF'
import re, sys
from datetime import datetime
d, r, decoded, helper_log = sys.argv[1:5]
stop = open(d + "/stopped-us.txt").read().strip()
times = []
try:
    for line in open(d + "/m/video.recv"):
        parts = line.split()
        if len(parts) == 2:
            times.append(int(parts[1]))
except FileNotFoundError:
    pass
stop = int(stop) if stop else 0
gap, start, end, whole = 0, 0, 0, 0
for a, b in zip(times, times[1:]):
    whole = max(whole, b - a)
    if stop and b > stop and b - a > gap:
        gap, start, end = b - a, a, b
# No picture at all after the stop: the gap runs to the viewer's last reading.
if stop and times and times[-1] <= stop:
    gap, start, end = 0, times[-1], 0
rel = lambda t: "%d" % ((t - stop) // 1000) if stop and t else "-"
print("%s\t%s\t%s\t%s\t%d\t%d\t%s" % (r, gap // 1000 if end else "none after the stop", rel(start), rel(end),
                                    whole // 1000, len(times), decoded))
EOF
  # The helper's lines after the stop, in seconds from it.
  $py - "$d" "$helper_log" >"$d/events.txt" <<'EOF'
import re, sys
from datetime import datetime
d, log = sys.argv[1:3]
try:
    at = datetime.strptime(open(d + "/stopped-at.txt").read().strip()[:26], "%Y-%m-%dT%H:%M:%S.%f")
except (FileNotFoundError, ValueError):
    sys.exit(0)
wanted = [("release", "capture worker silent while capture is on"), ("next worker connected", "capture worker connected"),
          ("source switched", "video source switched"), ("encoder stall", "hardware encoder stalled; rebuilding it"),
          ("fell back", "encoder fell back to the software backend"),
          ("discarded", "the runtime is not draining packets"),
          ("local picture dropped", "local picture dropped")]
for line in open(log, errors="replace"):
    try:
        t = datetime.strptime(line[:26], "%Y-%m-%dT%H:%M:%S.%f")
    except ValueError:
        continue
    if t < at:
        continue
    for name, text in wanted:
        if text in line:
            print("%+.2f s %s: %s" % ((t - at).total_seconds(), name, line.rstrip()[:240]))
EOF
  note "round $r: $(tail -1 "$work/rounds.tsv")"
  rm -rf "$d/root/pipe"
done

$py - "$work" "$summary" "$load" "$after" <<'EOF'
import os, sys
work, summary, load, seconds = sys.argv[1:5]
rows = [l.rstrip("\n").split("\t") for l in open(os.path.join(work, "rounds.tsv"))][1:]
out = ["worker stop gap: %d rounds, %s busy loops, %s s of video after the stop" % (len(rows), load, seconds)]
gaps = [int(r[1]) for r in rows if r[1].isdigit()]
if gaps:
    out.append("longest gap without a picture from the stop on (ms): max %d, rounds %s" % (
        max(gaps), " ".join(r[1] for r in rows)))
for r in rows:
    rd = os.path.join(work, "r" + r[0])
    out.append("round %s: gap %s ms from %s ms to %s ms after the stop (whole session: %s ms); "
               "%s pictures received, %s decoded" % tuple(r))
    for when in ("start", "end"):
        p = os.path.join(rd, "uptime-%s.txt" % when)
        if os.path.exists(p):
            out.append("  load at the %s: %s" % (when, open(p).read().strip()))
    p = os.path.join(rd, "events.txt")
    if os.path.exists(p):
        out.extend("  " + l.rstrip("\n") for l in open(p))
open(summary, "w").write("\n".join(out) + "\n")
print("\n".join(out))
EOF
ln -sf "$(basename "$summary")" "$out/summary.txt"
note "summary: $summary (also $out/summary.txt); run folder: $work"

#!/usr/bin/env bash
# Reconnect soak: a measuring tool, not a test. Needs root (network namespaces).
#
#   scripts/reconnect-soak.sh BUILD SRC [OUT]
#
# Runs the real console host of BUILD (kelvara-host-service --console on a fresh simulated
# machine) in a network namespace of its own (198.51.100.1), and in a second one
# (198.51.100.2) the Go viewer (tests/peers/ws_viewer of SRC, built into OUT) and the relay
# stand-in (tests/peers/relay_standin.py of SRC over wss, a CA made here trusted by the
# console only; the host reaches it through its relay-url choice and its hosts file). No
# packet goes to any other address. BUILD is used as it is: nothing of the product is built.
#
# After one pairing over the LAN, viewers connect one after another for DURATION seconds
# (default 600; at most 1800), alternating in a fixed cycle between LAN sessions and relayed
# sessions (each a session id of its own), each asking for video. Some are SIGKILLed in the
# middle of their session (a moment after their first picture, or 4.5 s in when none came),
# and the next viewer connects at once. Per session it records:
#   - ms from the viewer's start (before it dials) to the first keyframe's last byte, and
#     whether that keyframe carries its parameter sets and decodes (ffmpeg, first picture);
#     "no picture within 4 s" when none came in 4 s;
#   - the viewer's exit and error line (killed sessions: killed, no error);
#   - relayed sessions: the sealed frames that reached the viewer before its handshake
#     finished, as the stand-in's log shows them (it forwards to a viewer what it reads from
#     the host once that viewer's leg opened and it offered the host the new session) and as
#     the viewer counted them (-skip-early-sealed: dropped, the session goes on); for such a
#     session, when the helper logged the end of the session before it;
# and for every session that failed, had no picture within 4 s or got such frames, the
# helper's log lines (C:\ProgramData\Kelvara\helper.log) from its start to 2 s after its end
# that tell what the host did (worker released, worker restart, keyframe waits, session
# ends, warnings). A run also counts the workers released as silent and the sanitizer reports.
#
# Output: OUT (default /tmp/soak-out) holds run-<stamp>/ (the machine, the logs, one folder
# per session; the stand-in's log may take a few hundred MB) and summary-<stamp>.txt;
# summary.txt is the latest summary. The load (uptime) is noted at the start, the middle and
# the end. Env: DURATION, RELAY=0 (LAN only), SECONDS_PER_SESSION (media seconds of a session
# that is not killed, default 3).
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BUILD SRC [OUT]" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 2
src=$(cd "$2" && pwd) || exit 2
out=${3:-/tmp/soak-out}
duration=${DURATION:-600}
[ "$duration" -ge 10 ] && [ "$duration" -le 1800 ] || { echo "DURATION must be 10..1800 s" >&2; exit 2; }
use_relay=${RELAY:-1}
media_seconds=${SECONDS_PER_SESSION:-3}
. "$(dirname "$0")/netns-host.sh"
check_host_build "$build" || exit 2
new_run_folder "$out" || exit 2
export WINSIM_ROOT=$work/root
host_ip=198.51.100.1
view_ip=198.51.100.2
tag=kvrs$$
H=""
V=""
py=/usr/bin/python3
host_pid=""
relay_pid=""
viewer_pid=""

note() { echo "$(date -u +%H:%M:%S) $*" | tee -a "$work/run.log"; }
cleanup() {
  [ -n "$viewer_pid" ] && kill -KILL "$viewer_pid" 2>/dev/null
  stop_console_host
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null
  wait 2>/dev/null
  netns_pair_down
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- two namespaces joined by a veth pair; the host's default route points at the viewer side
netns_pair_up "$tag" $host_ip $view_ip || exit 1

winsim=$build/platform/winsim
"$winsim" init >/dev/null || exit 1
eval "$("$winsim" env)"
pd=$("$winsim" path 'C:\ProgramData\Kelvara')
helper_log=$pd/helper.log

build_ws_viewer "$src" "$work/ws-viewer" || exit 1

# --- the relay stand-in (wss on the viewer side), its CA trusted by the console only
console_env=()
if [ "$use_relay" = 1 ]; then
  tls=$work/tls
  mkdir -p "$tls/empty-cert-dir"
  printf 'subjectAltName=DNS:relay.klv.invalid,IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' $view_ip >"$tls/server.ext"
  ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
  ( cd "$tls" && openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj '/CN=Kelvara soak CA' \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
    openssl req $ec -keyout server.key -out server.csr -subj '/CN=relay.klv.invalid' &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out server.pem
  ) >"$tls/openssl.log" 2>&1 || { echo "certificates: see $tls/openssl.log" >&2; exit 1; }
  : >"$work/relay.commands"
  # (A stand-in that knows RELAY_STANDIN_HEX_MAX logs only the head of long messages.)
  ip netns exec "$V" env RELAY_STANDIN_HOST=$view_ip RELAY_STANDIN_HEX_MAX=64 $py -u "$src/tests/peers/relay_standin.py" serve \
    "$tls/server.pem" "$tls/server.key" "$work/relay.jsonl" "$work/relay.commands" >"$work/relay.port" 2>"$work/relay.err" &
  relay_pid=$!
  for _ in $(seq 1 100); do [ -s "$work/relay.port" ] && break; sleep 0.1; done
  relay_port=$(head -1 "$work/relay.port")
  [ -n "$relay_port" ] || { echo "the relay stand-in did not start: $(cat "$work/relay.err")" >&2; exit 1; }
  hosts=$("$winsim" path 'C:\Windows\System32\drivers\etc\hosts')
  mkdir -p "$(dirname "$hosts")" "$pd/agent"
  echo "$view_ip relay.klv.invalid" >"$hosts"
  printf '%s' "wss://relay.klv.invalid:$relay_port/ws" >"$pd/agent/relay-url"
  console_env=(SSL_CERT_FILE="$tls/ca.pem" SSL_CERT_DIR="$tls/empty-cert-dir")
fi

# --- the console host, bounded by timeout (Ctrl+C first, then a kill)
start_console_host "$build" $((duration + 900)) "$work/console.out" "${console_env[@]}" || exit 1
note "host up: $(grep -o 'lan_url="[^"]*"' "$helper_log" | tail -1)"

cd "$work" || exit 1
ip netns exec "$H" env WINSIM_PROCESS_USER=alice WINSIM_PROCESS_SESSION=1 $py "$src/scripts/pairing-pipe.py" --json arm_pairing |
  jq -r .panel.payload_json >payload.json
viewer=(ip netns exec "$V" "$work/ws-viewer" -qr payload.json -key viewer.key -client-id soak-viewer)
"${viewer[@]}" -pair -pair-only -timeout 120 >pair.out 2>&1 || { echo "pairing failed: $(tail -3 pair.out)" >&2; exit 1; }
note "paired: $(grep '^paired' pair.out)"
if [ "$use_relay" = 1 ]; then
  for _ in $(seq 1 240); do grep -q '"hex": "09' relay.jsonl 2>/dev/null && break; sleep 0.5; done
  grep -q '"hex": "09' relay.jsonl || { echo "the host did not register at the relay stand-in" >&2; exit 1; }
  note "registered at the relay stand-in (port $relay_port)"
fi

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
utc() { date -u +%Y-%m-%dT%H:%M:%S.%6NZ; }
uptime >"$work/uptime-start.txt"
note "load at start: $(cat "$work/uptime-start.txt")"

# The cycle of session kinds: a relayed viewer reconnects after its killed predecessor, a LAN
# viewer after a killed one, and each road follows the other.
if [ "$use_relay" = 1 ]; then cycle=(lan lan-kill lan relay relay-kill relay); else cycle=(lan lan-kill lan); fi
printf 'i\tkind\tstart\tend\tpicture_ms\tparameter_sets\texit\tkilled\tsid\tearly\terror\n' >sessions.tsv
t_start=$(now_ms)
t_end=$((t_start + duration * 1000))
mid_noted=0
i=0
while [ "$(now_ms)" -lt $t_end ]; do
  i=$((i + 1))
  kind=${cycle[$(((i - 1) % ${#cycle[@]}))]}
  d=$work/s$i
  mkdir -p "$d"
  # A viewer to be killed asks for more than it will get: the kill ends it, not its own end.
  secs=$media_seconds
  [[ $kind == *-kill ]] && secs=20
  args=(-out "$d/m" -video 1 -seconds "$secs" -recv-times -until media -timeout 30)
  sid=""
  if [[ $kind == relay* ]]; then
    sid=$(printf '50a50a50-0000-4000-8000-%012d' $i)
    args+=(-url "wss://$view_ip:$relay_port/viewer" -ca "$work/tls/ca.pem" -session-id "$sid" -skip-early-sealed)
  fi
  start=$(utc)
  t0=$(now_ms)
  "${viewer[@]}" "${args[@]}" >"$d/viewer.out" 2>&1 &
  viewer_pid=$!
  killed=no kill_at=""
  while kill -0 $viewer_pid 2>/dev/null; do
    el=$(($(now_ms) - t0))
    if [[ $kind == *-kill && -z $kill_at ]]; then
      if grep -q '^first-picture' "$d/viewer.out" 2>/dev/null; then
        kill_at=$((el + 300 + (i * 733) % 2700))
      elif [ $el -ge 4500 ]; then
        kill_at=$el
      fi
    fi
    if { [ -n "$kill_at" ] && [ $el -ge "$kill_at" ]; } || [ $el -ge 45000 ]; then
      kill -KILL $viewer_pid 2>/dev/null && killed=yes
      [ $el -ge 45000 ] && killed=hung
      break
    fi
    sleep 0.05
  done
  wait $viewer_pid 2>/dev/null
  rc=$?
  viewer_pid=""
  end=$(utc)
  clock=$(sed -n 's/^clock monotonic_us=//p' "$d/viewer.out" | head -1)
  pic=$(grep '^first-picture' "$d/viewer.out" | head -1)
  picture_ms=-
  psets=-
  if [ -n "$pic" ] && [ -n "$clock" ]; then
    at=$(sed 's/.*monotonic_us=\([0-9]*\).*/\1/' <<<"$pic")
    picture_ms=$(((at - clock) / 1000))
    psets=$(sed 's/.*parameter-sets=//' <<<"$pic")
  fi
  err=$(grep '^error:' "$d/viewer.out" | head -1 | tr '\t' ' ')
  early=$(sed -n 's/^early-sealed frames=\([0-9]*\).*/\1/p' "$d/viewer.out" | head -1)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' $i "$kind" "$start" "$end" "$picture_ms" "$psets" $rc $killed \
    "${sid:--}" "${early:--}" "${err:--}" >>sessions.tsv
  if [ $mid_noted = 0 ] && [ $(($(now_ms) - t_start)) -ge $((duration * 500)) ]; then
    uptime >"$work/uptime-middle.txt"
    note "load in the middle: $(cat "$work/uptime-middle.txt")"
    mid_noted=1
  fi
done
uptime >"$work/uptime-end.txt"
note "load at the end: $(cat "$work/uptime-end.txt"); $i sessions; stopping the host"
stop_console_host
note "console exited with status $?"
[ -n "$relay_pid" ] && kill $relay_pid 2>/dev/null
wait 2>/dev/null
relay_pid=""

# --- decodability of each first picture, then the summary
for d in "$work"/s*; do
  if [ -s "$d/m/video.h264" ]; then
    n=$(ffmpeg -nostdin -v error -i "$d/m/video.h264" -frames:v 1 -f framemd5 - 2>/dev/null | grep -vc '^#')
    echo "$n" >"$d/decoded"
  fi
done

$py - "$work" "$helper_log" "$summary" "$duration" <<'EOF'
import json, os, re, sys
from datetime import datetime, timedelta

work, helper_log, summary_path, duration = sys.argv[1:5]
rows = []
with open(os.path.join(work, "sessions.tsv")) as f:
    head = f.readline().rstrip("\n").split("\t")
    for line in f:
        rows.append(dict(zip(head, line.rstrip("\n").split("\t"))))
for r in rows:
    dec = os.path.join(work, "s" + r["i"], "decoded")
    r["decoded"] = open(dec).read().strip() if os.path.exists(dec) else "0"

# Sealed frames the stand-in forwarded to each relayed viewer before its handshake finished:
# host messages (keep-alives and registrations are not forwarded) logged after the viewer's
# connect and before its third handshake message (its second opcode-32 message), its close
# or the next viewer's connect.
# Also the sealed frames the host sent while no viewer leg was open: frames of a relayed
# session whose viewer had left (the stand-in had told the host), which the next viewer
# would get were it there already.
early = {}
orphans = []  # (frames, the session before, the session after) per gap with any
relay_log = os.path.join(work, "relay.jsonl")
if os.path.exists(relay_log):
    current = None  # (v, sid, host n, handshake messages seen, offer sent)
    attached, gap, before = False, 0, None
    with open(relay_log) as f:
        for line in f:
            e = json.loads(line)
            ev = e.get("event")
            if ev == "viewer-closed":
                attached = False
            elif ev == "viewer-connect":
                if gap:
                    orphans.append((gap, before, e["session"]))
                attached, gap, before = True, 0, e["session"]
            elif ev == "message" and e.get("type") == "binary" and not attached:
                b = bytes.fromhex(e["hex"][:16])
                if len(b) >= 8 and b[1] & 0x0C == 0x0C:
                    gap += 1
            if ev == "viewer-connect":
                current = {"v": e["v"], "sid": e["session"], "n": e["host"], "hs": 0}
                early[e["session"]] = {"sealed": 0, "ops": {}}
            elif current is None:
                continue
            elif ev == "viewer-message" and e["v"] == current["v"]:
                if e["op"] == 32:
                    current["hs"] += 1
                    if current["hs"] >= 2:
                        current = None
            elif ev == "viewer-closed" and e["v"] == current["v"]:
                current = None
            elif ev == "message" and e.get("type") == "binary" and e.get("n") == current["n"]:
                b = bytes.fromhex(e["hex"][:16])
                if len(b) >= 8 and b[0] not in (7, 9) and b[1] & 0x0C == 0x0C:
                    s = early[current["sid"]]
                    s["sealed"] += 1
                    s["ops"][b[0]] = s["ops"].get(b[0], 0) + 1

log_lines = []
if os.path.exists(helper_log):
    with open(helper_log, errors="replace") as f:
        log_lines = f.readlines()
interesting = re.compile(
    r"releasing it|worker stream ended|capture worker spawned|worker connected|video source switched|keyframe|"
    r"session end decided|\[KL-SESSION|WARN|ERROR|timed out|timeout|restart", re.I)

def window(start, end):
    s = (datetime.strptime(start[:26], "%Y-%m-%dT%H:%M:%S.%f") - timedelta(seconds=0.5)).strftime("%Y-%m-%dT%H:%M:%S.%f")
    e = (datetime.strptime(end[:26], "%Y-%m-%dT%H:%M:%S.%f") + timedelta(seconds=2)).strftime("%Y-%m-%dT%H:%M:%S.%f")
    return [l.rstrip("\n") for l in log_lines if s <= l[:26] <= e]

def whole(pattern):
    return [l.rstrip("\n") for l in log_lines if re.search(pattern, l)]

def relayed(r):
    return r["kind"].startswith("relay")

out = []
say = out.append
n = len(rows)
no_picture = [r for r in rows if r["picture_ms"] == "-" or int(r["picture_ms"]) > 4000]
# A killed viewer's end is the kill, not a failure; any other non-zero exit or error is one.
failed = [r for r in rows if r["killed"] != "yes" and (r["exit"] != "0" or r["error"] != "-")]
undecodable = [r for r in rows if r["picture_ms"] != "-" and r["decoded"] == "0"]
say("reconnect soak: %d sessions in %s s (%d LAN, %d relayed; %d SIGKILLed mid-session)" % (
    n, duration, sum(not relayed(r) for r in rows), sum(relayed(r) for r in rows),
    sum(r["killed"] == "yes" for r in rows)))
for when in ("start", "middle", "end"):
    p = os.path.join(work, "uptime-%s.txt" % when)
    if os.path.exists(p):
        say("load at the %s: %s" % (when, open(p).read().strip()))
pics = sorted(int(r["picture_ms"]) for r in rows if r["picture_ms"] != "-")
if pics:
    say("first picture (ms from the viewer's start): median %d, 90%% %d, max %d" % (
        pics[len(pics) // 2], pics[min(len(pics) - 1, int(len(pics) * 0.9))], pics[-1]))
say("sessions without a picture within 4 s: %d of %d" % (len(no_picture), n))
say("sessions failed (not killed by the soak, exit != 0 or an error line): %d" % len(failed))
say("first pictures that did not decode: %d" % len(undecodable))
rel = [r for r in rows if relayed(r)]
def early_of(r):  # (forwarded by the stand-in, counted by the viewer)
    return early.get(r["sid"], {"sealed": 0})["sealed"], (int(r["early"]) if r["early"].isdigit() else 0)
with_early = [r for r in rel if max(early_of(r)) > 0]
say("relayed viewers that got sealed frames before their handshake finished: %d of %d (%s)" % (
    len(with_early), len(rel), ", ".join("s%s: %d forwarded, %d counted by the viewer" % ((r["i"],) + early_of(r))
                                         for r in with_early) or "none"))
def short(sid):
    r = [x for x in rows if x["sid"] == sid]
    return "s" + r[0]["i"] if r else (sid or "-")
biggest = max(orphans) if orphans else (0, None, None)
say("sealed frames the host sent through the relay while no viewer leg was open: %d in %d gaps; largest %d (between %s and %s)" % (
    sum(o[0] for o in orphans), len(orphans), biggest[0], short(biggest[1]), short(biggest[2])))
reconnects = len(whole(r"relay socket inbound-silent past the read deadline"))
if reconnects:
    say("relay connections given up as inbound-silent: %d (the stand-in never pings: 90 s without a relayed viewer ends one)" % reconnects)
say("capture worker released as silent: %d; capture workers spawned: %d; worker streams ended: %d" % (
    len(whole(r"capture worker silent while capture is on - releasing it")),
    len(whole(r"capture worker spawned pid=")), len(whole(r"worker stream ended"))))
for l in whole(r"capture worker silent while capture is on - releasing it"):
    say("  " + l[:300])
san = [l for l in open(os.path.join(work, "console.out"), errors="replace")
       if "AddressSanitizer" in l or "runtime error:" in l or "LeakSanitizer" in l]
say("sanitizer reports in the console's output: %d" % len(san))
say("")
say("sessions (i kind picture_ms parameter_sets decoded exit killed error):")
for r in rows:
    extra = ""
    if relayed(r) and max(early_of(r)):
        extra = " early_sealed=%d/%d" % early_of(r)
    say("  s%s %s %s %s %s %s %s %s%s" % (r["i"], r["kind"], r["picture_ms"], r["parameter_sets"], r["decoded"],
                                        r["exit"], r["killed"], r["error"], extra))
say("")
for r in sorted({id(x): x for x in no_picture + failed + undecodable + with_early}.values(), key=lambda x: int(x["i"])):
    say("=== s%s %s %s .. %s picture_ms=%s exit=%s killed=%s early_sealed=%s error=%s" % (
        r["i"], r["kind"], r["start"], r["end"], r["picture_ms"], r["exit"], r["killed"],
        "%d/%d" % early_of(r) if relayed(r) else "-", r["error"]))
    prev = [x for x in rows if int(x["i"]) == int(r["i"]) - 1]
    if prev:
        p = prev[0]
        say("    previous: s%s %s %s .. %s picture_ms=%s exit=%s killed=%s" % (
            p["i"], p["kind"], p["start"], p["end"], p["picture_ms"], p["exit"], p["killed"]))
        if relayed(p):
            ends = [l for l in whole(r"session end decided") if p["sid"] in l]
            say("    previous session's end: %s" % (ends[0][:27] + (" (before this viewer started)" if ends[0][:26] < r["start"][:26] else " (after this viewer started)") if ends else "not logged"))
    vout = os.path.join(work, "s" + r["i"], "viewer.out")
    for l in open(vout, errors="replace"):
        say("    viewer| " + l.rstrip("\n")[:200])
    lines = window(r["start"], r["end"])
    say("    helper.log: %d lines in the window; the telling ones:" % len(lines))
    for l in lines:
        if interesting.search(l):
            say("    | " + l[:320])
open(summary_path, "w").write("\n".join(out) + "\n")
print("\n".join(out[:12]))
EOF
ln -sf "$(basename "$summary")" "$out/summary.txt"
note "summary: $summary (also $out/summary.txt); run folder: $work"

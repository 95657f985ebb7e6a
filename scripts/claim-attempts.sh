#!/usr/bin/env bash
# Claimed-id attempts: a measuring tool, not a test. Needs root (network namespaces).
#
#   scripts/claim-attempts.sh BUILD SRC [OUT]
#
# Runs the real console host of BUILD (kelvara-host-service --console on a fresh simulated
# machine) in a network namespace of its own (198.51.100.1), and in a second one
# (198.51.100.2, with the claimants' addresses 203.0.113.1 to .254 beside it) the Go viewer
# (tests/peers/ws_viewer of SRC, built into OUT), paired once over the LAN, and claimants
# (tests/peers/lan_viewer.py claim): peers that know the viewer's client id (it crosses the
# network in clear) but not its key, each holding connections that claim that id and
# opening a new one at once whenever the host ends one (as fast as they can: every permit
# then turns over many times a second). No packet goes to any other address. BUILD is used
# as it is: nothing of the product is built.
#
# Scenarios, one after the other on the same host: no claimants (the baseline); then, for
# each number of addresses of ADDRESSES (default "1 4 16 32 64"; at most 254) and each phase
# of PHASES (default "claim half wrongkey churn"), claimants from that many addresses (four
# connections an address from one or four addresses, which is as many as one address may
# hold before it authenticates, one an address from more):
#   claim     claim the id and hold the connection;
#   half      claim it, ask for a session and send a first handshake message, then wait;
#   wrongkey  claim it, ask for a session and complete the whole handshake with a key of
#             their own (which the host refuses), again and again;
#   churn     claim nothing: upgrade and wait (plain churn of connections).
# With FLOOD=1 (the default) a last scenario runs the project's own unauthenticated flood
# (scripts/log-flood.py flood, sixteen connections from four addresses) instead.
# In each, the viewer tries ROUNDS times (default 5) to get a session: one attempt is one run
# of the Go viewer (LAN authentication, session request, handshake), in once its first
# keyframe arrives; a failed attempt is followed at once by the next, up to 30 attempts or
# 45 s a round. Per round it records the attempts needed, the seconds they took, and the
# seconds from the start of the attempt that got in to its first keyframe; per attempt the
# viewer's lines, each with the milliseconds since the attempt began. Per scenario it counts
# the connections the claimants opened, a second.
#
# Output: OUT (default /tmp/claim-out) holds run-<stamp>/ (the machine, the logs, one folder
# per attempt) and summary-<stamp>.txt; summary.txt is the latest summary.
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BUILD SRC [OUT]" >&2; exit 2; }
rounds=${ROUNDS:-5}
[ "$rounds" -ge 1 ] && [ "$rounds" -le 20 ] || { echo "ROUNDS must be 1..20" >&2; exit 2; }
addresses=${ADDRESSES-1 4 16 32 64}
phases=${PHASES-claim half wrongkey churn}
flood=${FLOOD:-1}
for n in $addresses; do
  [ "$n" -ge 1 ] 2>/dev/null && [ "$n" -le 254 ] || { echo "ADDRESSES: 1..254 each" >&2; exit 2; }
done
for p in $phases; do
  case $p in claim | half | wrongkey | churn) ;; *) echo "PHASES: claim, half, wrongkey or churn" >&2; exit 2 ;; esac
done
max_attempts=30
round_seconds=45
# Addresses a claimant process serves: one Python process keeps up with about this many.
per_process=16
. "$(dirname "$0")/console-netns.sh"
claim_pids=()
flood_pid=""
viewer_pid=""
stop_claimants() {
  [ ${#claim_pids[@]} -gt 0 ] || [ -n "$flood_pid" ] || return 0
  touch "$work/stop-claiming"
  local p
  for p in "${claim_pids[@]}"; do
    for _ in $(seq 1 40); do kill -0 "$p" 2>/dev/null || break; sleep 0.25; done
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  claim_pids=()
  if [ -n "$flood_pid" ]; then
    kill -KILL "$flood_pid" 2>/dev/null
    wait "$flood_pid" 2>/dev/null
    flood_pid=""
  fi
}
tool_cleanup() {
  [ -n "$viewer_pid" ] && kill -KILL "$viewer_pid" 2>/dev/null
  stop_claimants
}
netns_start "$1" "$2" "${3:-/tmp/claim-out}" kvca$$
# The claimants' addresses, beside the viewer's on its side of the link; the host answers
# them through its default route, which leads there.
max_addr=4
for n in $addresses; do [ "$n" -gt $max_addr ] && max_addr=$n; done
claim_ips=()
for i in $(seq 1 $max_addr); do
  ip -n "$V" addr add 203.0.113.$i/32 dev "${tag}b"
  claim_ips+=(203.0.113.$i)
done
go_viewer_build
scenarios=$((1 + $(wc -w <<<"$addresses") * $(wc -w <<<"$phases") + flood))
console_start $((scenarios * (rounds * (round_seconds + 2) + 30) + 900))
lan_url=$(grep -o 'lan_url="[^"]*"' "$helper_log" | tail -1 | sed 's/lan_url="\(.*\)"/\1/')
port=$(echo "$lan_url" | sed -n 's/.*:\([0-9]*\)\/.*/\1/p')
client=claim-viewer
pair_viewer $client

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
join() { local IFS=,; echo "$*"; }
printf 'scenario\tround\tattempts\tin\tms\tkeyframe_ms\tlast_errors\n' >rounds.tsv
printf 'scenario\tconnections\tseconds\n' >opens.tsv

# Claimants from the first N addresses in MODE; started in processes of up to per_process
# addresses each. Back once each process said "claimed".
start_claimants() {
  local name=$1 n=$2 mode=$3 per=1 i
  [ "$n" -le 4 ] && per=4
  rm -f "$work/stop-claiming"
  local procs=$(((n + per_process - 1) / per_process))
  for ((i = 0; i < procs; i++)); do
    local count=$((n - i * per_process))
    [ $count -gt $per_process ] && count=$per_process
    local srcs
    srcs=$(join "${claim_ips[@]:$((i * per_process)):$count}")
    ip netns exec "$V" $py -u "$src/tests/peers/lan_viewer.py" claim "$lan_url" "$srcs" $per $client \
      "$work/stop-claiming" $([ "$mode" = claim ] || echo "$mode") >"$work/$name/claimants-$i.out" \
      2>"$work/$name/claimants-$i.err" &
    claim_pids+=($!)
  done
  for ((i = 0; i < procs; i++)); do
    for _ in $(seq 1 100); do grep -q '^claimed' "$work/$name/claimants-$i.out" 2>/dev/null && break; sleep 0.25; done
  done
  sleep 1
  claim_started=$(now_ms)
  claim_per=$per
}

# The connections the claimants opened (their first ones and every reopening), once stopped.
claimant_opens() {
  local name=$1 n=$2 total=0 f r
  for f in "$work/$name"/claimants-*.out; do
    r=$(sed -n 's/^stopped \([0-9]*\)$/\1/p' "$f")
    total=$((total + ${r:-0}))
  done
  echo $((total + n * claim_per))
}

# One attempt of the Go viewer into DIR, each line stamped with the ms since it began.
attempt() {
  local d=$1 t0
  t0=$(now_ms)
  "${viewer[@]}" -out "$d/m" -video 1 -until media -timeout 15 2>&1 |
    while IFS= read -r line; do echo "$(($(now_ms) - t0)) $line"; done >"$d/viewer.out" &
  viewer_pid=$!
  wait $viewer_pid 2>/dev/null
  viewer_pid=""
}

# One scenario: claimants (or the flood, or none), then ROUNDS rounds of the viewer.
run_scenario() {
  local name=$1 n=$2 mode=$3
  mkdir -p "$work/$name"
  claim_started=$(now_ms)
  claim_per=0
  case $mode in
    none) note "scenario $name: no claimants" ;;
    flood)
      ip netns exec "$V" $py "$src/scripts/log-flood.py" flood $host_ip "$port" $((rounds * (round_seconds + 2) + 60)) \
        "${claim_ips[@]:0:4}" >"$work/$name/flood.out" 2>&1 &
      flood_pid=$!
      sleep 3
      note "scenario $name: the unauthenticated flood from ${claim_ips[*]:0:4}"
      ;;
    *)
      start_claimants "$name" "$n" "$mode"
      note "scenario $name: claimants from $n addresses ($claim_per an address), $mode"
      ;;
  esac
  local r
  for r in $(seq 1 "$rounds"); do
    local t0 attempts=0 got=no errors=() key_ms=-
    t0=$(now_ms)
    while [ $attempts -lt $max_attempts ] && [ $(($(now_ms) - t0)) -lt $((round_seconds * 1000)) ]; do
      attempts=$((attempts + 1))
      local d=$work/$name/r$r-a$attempts
      mkdir -p "$d"
      attempt "$d"
      if grep -q '^[0-9]* first-keyframe' "$d/viewer.out"; then
        got=yes
        key_ms=$(sed -n 's/^\([0-9]*\) first-keyframe.*/\1/p' "$d/viewer.out" | head -1)
        break
      fi
      errors+=("$(grep '^[0-9]* error:' "$d/viewer.out" | head -1 | cut -d' ' -f3- | cut -c1-80 | tr '\t,' '  ')")
    done
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$r" $attempts $got $(($(now_ms) - t0)) "$key_ms" \
      "$(join "${errors[@]:-}")" >>rounds.tsv
    sleep 1  # the session's end settles before the next round
  done
  local took=$(($(now_ms) - claim_started))
  stop_claimants
  if [ "$mode" != none ] && [ "$mode" != flood ]; then
    printf '%s\t%s\t%s\n' "$name" "$(claimant_opens "$name" "$n")" "$((took / 1000))" >>opens.tsv
  fi
}

run_scenario baseline 0 none
for n in $addresses; do
  for p in $phases; do run_scenario "$n-$p" "$n" "$p"; done
done
[ "$flood" = 1 ] && run_scenario flood 16 flood

note "stopping the host"
console_stop

$py - "$work" "$summary" "$rounds" <<'EOF'
import os, sys
work, summary_path, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
def table(name):
    with open(os.path.join(work, name)) as f:
        head = f.readline().rstrip("\n").split("\t")
        return [dict(zip(head, line.rstrip("\n").split("\t"))) for line in f]
rows = table("rounds.tsv")
opens = {r["scenario"]: r for r in table("opens.tsv")}
out = ["claimed-id attempts: %d rounds a scenario, at most 30 attempts or 45 s a round" % rounds,
       "%-16s %-8s %-34s %-44s %s" % ("scenario", "in", "attempts a round", "seconds a round", "opens/s")]
for name in dict.fromkeys(r["scenario"] for r in rows):
    rs = [r for r in rows if r["scenario"] == name]
    inside = sum(1 for r in rs if r["in"] == "yes")
    rate = "-"
    if name in opens and int(opens[name]["seconds"]) > 0:
        rate = "%d" % (int(opens[name]["connections"]) / int(opens[name]["seconds"]))
    out.append("%-16s %d of %-3d %-34s %-44s %s" % (
        name, inside, len(rs), " ".join(r["attempts"] + ("" if r["in"] == "yes" else "x") for r in rs),
        " ".join("%.1f" % (int(r["ms"]) / 1000) for r in rs), rate))
    keys = [r["keyframe_ms"] for r in rs if r["keyframe_ms"] != "-"]
    if keys:
        out.append("%-16s first keyframe, s from the start of the attempt that got in: %s" % (
            "", " ".join("%.1f" % (int(k) / 1000) for k in keys)))
    for r in rs:
        if r["last_errors"]:
            out.append("    round %s failed attempts: %s" % (r["round"], r["last_errors"][:300]))
san = [l for l in open(os.path.join(work, "console.out"), errors="replace")
       if "AddressSanitizer" in l or "runtime error:" in l or "LeakSanitizer" in l]
out.append("(x: not in within the round's limit)")
out.append("sanitizer reports in the console's output: %d" % len(san))
open(summary_path, "w").write("\n".join(out) + "\n")
print("\n".join(out))
EOF
cp "$summary" "$out/summary.txt"

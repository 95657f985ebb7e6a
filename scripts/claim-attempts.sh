#!/usr/bin/env bash
# Claimed-id attempts: a measuring tool, not a test. Needs root (network namespaces).
#
#   scripts/claim-attempts.sh BUILD SRC [OUT]
#
# Runs the real console host of BUILD (kelvara-host-service --console on a fresh simulated
# machine) in a network namespace of its own (198.51.100.1), and in a second one
# (198.51.100.2, with the claimants' addresses 198.51.100.101 to .116) the Go viewer
# (tests/peers/ws_viewer of SRC, built into OUT), paired once over the LAN, and claimants
# (tests/peers/lan_viewer.py claim): peers that know the viewer's client id (it crosses the
# network in clear) but not its key, hold connections authenticated with that id and claim
# it again on a new connection whenever the host ends one. No packet goes to any other
# address. BUILD is used as it is: nothing of the product is built.
#
# Scenarios, one after the other on the same host: no claimants (the baseline); one address
# with two connections; sixteen addresses with one connection each; and the same two with
# claimants that also ask for a session and send a first handshake message (as far as a
# peer gets without the key), then stay there. In each, the viewer tries ROUNDS times
# (default 5) to get a session: one attempt is one run of the Go viewer (LAN authentication,
# session request, handshake), in once its first keyframe arrives; a failed attempt is
# followed at once by the next, up to 30 attempts or 45 s a round. Per round it records the
# attempts needed and the seconds they took, and per attempt the viewer's last line.
#
# Output: OUT (default /tmp/claim-out) holds run-<stamp>/ (the machine, the logs, one folder
# per attempt) and summary-<stamp>.txt; summary.txt is the latest summary.
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BUILD SRC [OUT]" >&2; exit 2; }
rounds=${ROUNDS:-5}
[ "$rounds" -ge 1 ] && [ "$rounds" -le 20 ] || { echo "ROUNDS must be 1..20" >&2; exit 2; }
max_attempts=30
round_seconds=45
. "$(dirname "$0")/console-netns.sh"
claim_pid=""
viewer_pid=""
stop_claimants() {
  [ -n "$claim_pid" ] || return 0
  touch "$work/stop-claiming"
  for _ in $(seq 1 40); do kill -0 "$claim_pid" 2>/dev/null || break; sleep 0.25; done
  kill -KILL "$claim_pid" 2>/dev/null
  wait "$claim_pid" 2>/dev/null
  claim_pid=""
}
tool_cleanup() {
  [ -n "$viewer_pid" ] && kill -KILL "$viewer_pid" 2>/dev/null
  stop_claimants
}
netns_start "$1" "$2" "${3:-/tmp/claim-out}" kvca$$
# The claimants' addresses, beside the viewer's on its side of the link.
claim_ips=()
for i in $(seq 101 116); do
  ip -n "$V" addr add 198.51.100.$i/24 dev "${tag}b"
  claim_ips+=(198.51.100.$i)
done
go_viewer_build
console_start $((rounds * 6 * round_seconds + 900))
lan_url=$(grep -o 'lan_url="[^"]*"' "$helper_log" | tail -1 | sed 's/lan_url="\(.*\)"/\1/')
client=claim-viewer
pair_viewer $client

now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
join() { local IFS=,; echo "$*"; }
printf 'scenario\tround\tattempts\tin\tms\tlast_errors\n' >rounds.tsv

# One scenario: claimants (or none), then ROUNDS rounds of the viewer.
run_scenario() {
  local name=$1 srcs=$2 per=$3 mode=$4
  mkdir -p "$work/$name"
  if [ -n "$srcs" ]; then
    rm -f "$work/stop-claiming"
    ip netns exec "$V" $py -u "$src/tests/peers/lan_viewer.py" claim "$lan_url" "$srcs" "$per" $client \
      "$work/stop-claiming" $mode >"$work/$name/claimants.out" 2>"$work/$name/claimants.err" &
    claim_pid=$!
    for _ in $(seq 1 100); do grep -q '^claimed' "$work/$name/claimants.out" 2>/dev/null && break; sleep 0.25; done
    sleep 1
  fi
  note "scenario $name: claimants from ${srcs:-nowhere} ($per a address) ${mode}"
  local r
  for r in $(seq 1 "$rounds"); do
    local t0 attempts=0 got=no errors=()
    t0=$(now_ms)
    while [ $attempts -lt $max_attempts ] && [ $(($(now_ms) - t0)) -lt $((round_seconds * 1000)) ]; do
      attempts=$((attempts + 1))
      local d=$work/$name/r$r-a$attempts
      mkdir -p "$d"
      "${viewer[@]}" -out "$d/m" -video 1 -until media -timeout 15 >"$d/viewer.out" 2>&1 &
      viewer_pid=$!
      wait $viewer_pid 2>/dev/null
      viewer_pid=""
      if grep -q '^first-keyframe' "$d/viewer.out"; then
        got=yes
        break
      fi
      errors+=("$(grep '^error:' "$d/viewer.out" | head -1 | cut -c8-90 | tr '\t,' '  ')")
    done
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$r" $attempts $got $(($(now_ms) - t0)) "$(join "${errors[@]:-}")" \
      >>rounds.tsv
    sleep 1  # the session's end settles before the next round
  done
  stop_claimants
  [ -f "$work/$name/claimants.out" ] && note "claimants: $(tail -1 "$work/$name/claimants.out")"
}

run_scenario baseline "" 0 ""
run_scenario one-address "${claim_ips[0]}" 2 ""
run_scenario sixteen-addresses "$(join "${claim_ips[@]}")" 1 ""
run_scenario one-address-handshaking "${claim_ips[0]}" 2 handshake
run_scenario sixteen-addresses-handshaking "$(join "${claim_ips[@]}")" 1 handshake

note "stopping the host"
console_stop

$py - "$work" "$summary" "$rounds" <<'EOF'
import os, sys
work, summary_path, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
rows = []
with open(os.path.join(work, "rounds.tsv")) as f:
    head = f.readline().rstrip("\n").split("\t")
    for line in f:
        rows.append(dict(zip(head, line.rstrip("\n").split("\t"))))
out = ["claimed-id attempts: %d rounds a scenario, at most 30 attempts or 45 s a round" % rounds]
for name in dict.fromkeys(r["scenario"] for r in rows):
    rs = [r for r in rows if r["scenario"] == name]
    inside = [r for r in rs if r["in"] == "yes"]
    first = sum(1 for r in rs if r["in"] == "yes" and r["attempts"] == "1")
    out.append("%-30s attempts a round: %s; in %d of %d rounds; in at the first attempt %d of %d; ms a round: %s" % (
        name, " ".join(r["attempts"] + ("" if r["in"] == "yes" else "(not in)") for r in rs), len(inside), len(rs),
        first, len(rs), " ".join(r["ms"] for r in rs)))
    for r in rs:
        if r["last_errors"]:
            out.append("    round %s failed attempts: %s" % (r["round"], r["last_errors"][:400]))
san = [l for l in open(os.path.join(work, "console.out"), errors="replace")
       if "AddressSanitizer" in l or "runtime error:" in l or "LeakSanitizer" in l]
out.append("sanitizer reports in the console's output: %d" % len(san))
open(summary_path, "w").write("\n".join(out) + "\n")
print("\n".join(out))
EOF
cp "$summary" "$out/summary.txt"

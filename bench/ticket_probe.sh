#!/usr/bin/env bash
# probe_routes against a ticket's data port on the test server: over loopback, through the link
# emulator at 100 ms round trip, and with UDP refused in a network namespace; beside the time of a
# plain TCP connect to the same port (bash /dev/tcp) in the same place. Median of 5 runs each,
# with the route found (UDP, TCP or none). Needs root and `ip netns` for the last two.
# Usage: bench/ticket_probe.sh   (BUILD=build/release by default)
source "$(dirname "$0")/lab_common.sh"

probe=$build/tests/ticket_probe
need curl python3 openssl
need_root
[ -x "$testserver" ] && [ -x "$probe" ] || die "no $testserver or $probe: build with ./scripts/build.sh release"
make_tmp ticket-probe
make_test_pki

rows=()
# measure LABEL PREFIX HOST: a server under PREFIX at HOST, a ticket, five probes and five connects.
measure() {
  local label=$1 prefix=() host=$3
  if [ -n "$2" ]; then read -r -a prefix <<<"$2"; fi
  start_test_server "$2" "$host"
  local pid=$srv_pid
  read -r port text < <(server_control POST /tickets "{\"root\":\"$lab_tmp\",\"v\":1,\"d\":\"download\",\"n\":\"x\"}" |
    python3 -c 'import json,sys; j=json.load(sys.stdin); print(j["port"], j["ticket"])')
  local client=("${prefix[@]}")
  [ -n "${CLIENT_PREFIX:-}" ] && read -r -a client <<<"$CLIENT_PREFIX"
  "${client[@]}" "$probe" "$text" 5 >"$lab_tmp/probe.out"
  local connects=()
  for _ in 1 2 3 4 5; do
    local t0 t1
    t0=$(now)
    "${client[@]}" bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null || true
    t1=$(now)
    connects+=("$(minus "$t1" "$t0")")
  done
  rows+=("$(python3 - "$label" "$lab_tmp/probe.out" "${connects[@]}" <<'PY'
import statistics, sys
label, path, *conn = sys.argv[1:]
runs = [l.split() for l in open(path) if l.strip()]
names = {"1": "UDP", "2": "TCP", "3": "none"}
route = ",".join(sorted({names[r[0]] for r in runs}))
med = statistics.median(float(r[1]) for r in runs)
print(f"{label:<30} {route:>8} {med * 1000:>12.1f} {statistics.median(map(float, conn)) * 1000:>14.1f}")
PY
)")
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
}

measure "loopback" "" 127.0.0.1

a="ostp$$a" b="ostp$$b"
start_link_emulator "$a" "$b" --fwd "rate=1g,delay=50ms" --rev "rate=1g,delay=50ms"
CLIENT_PREFIX="ip netns exec $a" measure "100 ms round trip" "ip netns exec $b" 10.77.0.2
kill "$emu_pid" 2>/dev/null; wait "$emu_pid" 2>/dev/null || true

ns="ostpu$$"
ip netns add "$ns"
lab_cleanups+=("ip netns del $ns 2>/dev/null")
ip netns exec "$ns" sh -c 'ip link set lo up && ip rule add pref 100 table local && ip rule del pref 0 && ip rule add pref 10 ipproto udp prohibit'
measure "UDP blocked (loopback)" "ip netns exec $ns" 127.0.0.1

printf "%-30s %8s %12s %14s\n" "" "route" "probe ms" "TCP connect ms"
for r in "${rows[@]}"; do echo "$r"; done

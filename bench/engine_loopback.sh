#!/usr/bin/env bash
# Memory to memory over loopback between two ostrand processes (bench against listen --sink), beside
# iperf3 on the same loopback in the same run: TCP with one stream and with as many streams as
# lanes, and UDP without a rate limit (1448-byte datagrams, no offload, no crypto). Each round runs
# every row once; the table gives the range over the rounds of the goodput in Gbit/s and of the CPU
# seconds per GB of each side (ours: the bench client and the listener; iperf3: client and server).
# Usage: bench/engine_loopback.sh [BUILD_DIR] [SIZE] [ROUNDS]      (defaults: build/release 4G 3)
#   LANES="1 2 4 8"   lane counts            OFFLOAD="64"   --gso values (add 1 for offload off)
#   IPERF_SECONDS=5   length of each iperf3 run
# Then, when built, bench_sender_loopback gives our figures for both sides in one process, each
# lane on its own socket pair (OSTRAND_GBENCH=0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
size=${2:-4G}
rounds=${3:-3}
lanes_list=${LANES:-1 2 4 8}
offload_list=${OFFLOAD:-64}
ipsecs=${IPERF_SECONDS:-5}
bin="$build/src/cli/ostrand"
[ -x "$bin" ] || { echo "no $bin: run ./scripts/build.sh release" >&2; exit 1; }
source bench/optimized_build.sh
optimized_build "$build" || exit 1
command -v iperf3 >/dev/null || { echo "missing iperf3: run scripts/install-deps.sh" >&2; exit 1; }
work=$(mktemp -d)
ipd=""
trap '[ -n "$ipd" ] && kill "$ipd" 2>/dev/null; rm -rf "$work"' EXIT
(umask 077 && "$bin" keygen > "$work/k.key")
# Fresh path memory: no earlier run steers the start rate or the lane count.
export XDG_STATE_HOME=$work/state
mkdir -p "$XDG_STATE_HOME"

ours() {  # lanes gso → "gbit client_cpu_s_per_gb server_cpu_s_per_gb retx_pct"
  local lanes=$1 gso=$2
  "$bin" listen --key-file "$work/k.key" --bind 127.0.0.1:0 --sink --once 2> "$work/l.err" &
  local lpid=$! port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/l.err")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "listener did not start" >&2; cat "$work/l.err" >&2; return 1; }
  rm -f "$work/r.json"
  "$bin" bench --key-file "$work/k.key" "ostrand://127.0.0.1:$port" --size "$size" --lanes "$lanes" \
    --gso "$gso" --json "$work/r.json" -q 2> "$work/b.err" || cat "$work/b.err" >&2
  wait "$lpid" || true
  python3 - "$work/r.json" <<'PY'
import json, sys
try:
    r = json.load(open(sys.argv[1]))
except Exception:
    print("- - - -"); sys.exit(0)
if r.get("error"):
    print("- - - -"); sys.exit(0)
gb = (r["bytes"] - r["resumed_bytes"]) / 1e9
srv = (r["sender"] or {}).get("receiver_cpu_s", 0)
print(f'{r["goodput_mbps"] / 1000:.2f} {r["cpu_s"] / gb:.3f} {srv / gb:.3f} {100 * r["retransmit_ratio"]:.2f}')
PY
}

iperf() {  # tcp|udp streams → "gbit client_cpu_s_per_gb server_cpu_s_per_gb loss_pct"
  local proto=$1 streams=$2 port
  port=$((20000 + RANDOM % 40000))
  iperf3 -s -1 -p "$port" -B 127.0.0.1 > /dev/null 2>&1 &
  ipd=$!
  sleep 0.3
  local opt=(-P "$streams")
  [ "$proto" = udp ] && opt+=(-u -b 0 -l 1448)
  iperf3 -c 127.0.0.1 -p "$port" -t "$ipsecs" -J "${opt[@]}" > "$work/ip.json" 2>/dev/null || true
  wait "$ipd" 2>/dev/null || true
  ipd=""
  python3 - "$work/ip.json" "$proto" <<'PY'
import json, sys
try:
    e = json.load(open(sys.argv[1]))["end"]
except Exception:
    print("- - - -"); sys.exit(0)
if sys.argv[2] == "udp":
    s = e["sum"]
    loss = s.get("lost_percent", 0)
    bps, secs = s["bits_per_second"] * (1 - loss / 100), s["seconds"]
else:
    s = e["sum_received"]
    loss, bps, secs = 0, s["bits_per_second"], s["seconds"]
c = e["cpu_utilization_percent"]
gb = bps * secs / 8e9
per = lambda pct: pct / 100 * secs / gb if gb else 0
print(f'{bps / 1e9:.2f} {per(c["host_total"]):.3f} {per(c["remote_total"]):.3f} {loss:.2f}')
PY
}

declare -A gbit ccpu scpu extra
order=()
record() {  # key gbit client_cpu server_cpu extra
  local k=$1
  [[ -v "gbit[$k]" ]] || order+=("$k")
  gbit[$k]+="$2 "
  ccpu[$k]+="$3 "
  scpu[$k]+="$4 "
  extra[$k]+="$5 "
}
range() {  # values... → "min–max" (or the one value)
  python3 -c '
import sys
v = [float(x) for x in sys.argv[1:] if x != "-"]
if not v: print("-")
elif len(v) == 1 or min(v) == max(v): print(f"{v[0]:.2f}")
else: print(f"{min(v):.2f}-{max(v):.2f}")' "$@"
}

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for lanes in $lanes_list; do
    for gso in $offload_list; do
      read -r g c s x < <(ours "$lanes" "$gso")
      record "ostrand bench, $lanes lanes$([ "$gso" = 1 ] && echo ', offload off')" "$g" "$c" "$s" "$x"
    done
    read -r g c s x < <(iperf tcp "$lanes")
    record "iperf3 TCP, $lanes streams" "$g" "$c" "$s" "-"
  done
  read -r g c s x < <(iperf udp 1)
  record "iperf3 UDP, 1 stream, no rate limit" "$g" "$c" "$s" "$x"
done

echo "loopback, $(nproc) CPUs, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg); $rounds rounds; ours: $size each"
printf '%-38s %13s %17s %17s  %s\n' run "Gbit/s" "client CPU s/GB" "server CPU s/GB" \
  "resent % (ours) or lost % (UDP)"
for k in "${order[@]}"; do
  # shellcheck disable=SC2086
  printf '%-38s %13s %17s %17s  %s\n' "$k" "$(range ${gbit[$k]})" "$(range ${ccpu[$k]})" "$(range ${scpu[$k]})" \
    "$(range ${extra[$k]})"
done

if [ "${OSTRAND_GBENCH:-1}" = 1 ] && [ -x "$build/bench/bench_sender_loopback" ]; then
  echo
  echo "== one process (bench_sender_loopback, 4 GB each)"
  printf '%-6s %-8s %10s %10s %8s\n' lanes offload "Gbit/s" "CPU s/GB" "retx %"
  "$build/bench/bench_sender_loopback" --benchmark_format=json > "$work/gb.json" 2>/dev/null
  python3 - "$work/gb.json" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    lanes, gso = (int(p.split(":")[1]) for p in b["name"].split("/")[1:3])
    mode = "off" if gso == 0 else "on"
    print(f'{lanes:<6} {mode:<8} {b["Gbit/s"]:>10.2f} {b["cpu_s/GB"]:>10.3f} {b["retx%"]:>8.2f}')
PY
fi

#!/usr/bin/env bash
# Memory to memory over loopback between two ostrand processes (bench against listen --sink):
# 1, 2, 4 and 8 lanes, with segmentation offload (--gso 64) and without (--gso 1). Prints one
# table: goodput in Gbit/s and CPU seconds per GB of both processes together.
# Usage: bench/engine_loopback.sh [BUILD_DIR] [SIZE]      (defaults: build/release 4G)
# Then, when built, bench_sender_loopback gives the same table for both sides in one process, each
# lane on its own socket pair (OSTRAND_GBENCH=0 skips it); the listener takes every lane on one
# shared port instead.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
size=${2:-4G}
bin="$build/src/cli/ostrand"
[ -x "$bin" ] || { echo "no $bin: run ./scripts/build.sh release" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" keygen > "$work/k.key"

one_run() {  # lanes gso → "gbit cpu_s_per_gb retx_pct"
  local lanes=$1 gso=$2
  "$bin" listen --key-file "$work/k.key" --bind 127.0.0.1:0 --sink --once 2> "$work/l.err" &
  local lpid=$! port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/l.err")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "listener did not start" >&2; cat "$work/l.err" >&2; return 1; }
  "$bin" bench --key-file "$work/k.key" "ostrand://127.0.0.1:$port" --size "$size" --lanes "$lanes" \
    --gso "$gso" --json "$work/r.json" -q 2> "$work/b.err" || { cat "$work/b.err" >&2; }
  wait "$lpid" || true
  python3 - "$work/r.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
if r.get("error"):
    print("failed", "-", r["error"]); sys.exit(0)
gb = (r["bytes"] - r["resumed_bytes"]) / 1e9
cpu = r["cpu_s"] + (r["sender"] or {}).get("receiver_cpu_s", 0)
print(f'{r["goodput_mbps"] / 1000:.2f} {cpu / gb:.3f} {100 * r["retransmit_ratio"]:.2f}')
PY
}

printf '%-6s %-8s %10s %10s %8s\n' lanes offload "Gbit/s" "CPU s/GB" "retx %"
for lanes in 1 2 4 8; do
  for gso in 64 1; do
    read -r g c x < <(one_run "$lanes" "$gso")
    printf '%-6s %-8s %10s %10s %8s\n' "$lanes" "$([ "$gso" = 1 ] && echo off || echo on)" "$g" "$c" "$x"
  done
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

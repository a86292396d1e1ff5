#!/usr/bin/env bash
# ostrand bench through the link emulator between two network namespaces (TUN mode): 1 Gbit/s
# bottleneck, 50 ms each way, 1 % random loss on the data direction and then 0 %. Prints one
# table: goodput as a share of the link rate, retransmitted share of packets sent (from --json),
# and the standing queue (median lane-0 queue delay over the second half of the run, from --log)
# beside the controller's queue target; last, the share of packets the emulator's bottleneck queue
# dropped, and the smallest round trip the sender measured (the path's is 100 ms). Needs root and
# `ip netns`. RUNS=N runs each loss case N times.
# Usage: bench/engine_emulated.sh [BUILD_DIR] [SECONDS] [LANES]   (defaults: build/release 20 1)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
secs=${2:-20}
lanes=${3:-1}
bin="$(realpath "$build/src/cli/ostrand")"
emu="$(realpath "$build/tests/linkemu")"
[ -x "$bin" ] && [ -x "$emu" ] || { echo "no $bin or $emu: run ./scripts/build.sh release" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
work=$(mktemp -d)
a="ostb$$a" b="ostb$$b"
emu_pid=""
cleanup() {
  [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$bin" keygen > "$work/k.key"

one_run() {  # loss → table row
  local loss=$1
  "$emu" tun --ns "$a,$b" --fwd "rate=1g,delay=50ms,loss=$loss" --rev "rate=1g,delay=50ms" > "$work/emu.out" 2>&1 &
  emu_pid=$!
  for _ in $(seq 200); do grep -q '^ready ' "$work/emu.out" && break; sleep 0.05; done
  grep -q '^ready ' "$work/emu.out" || { echo "link emulator did not start" >&2; cat "$work/emu.out" >&2; return 1; }
  # The TUN device's own short queue would drop a lane burst before the emulator sees it.
  for ns in "$a" "$b"; do ip netns exec "$ns" ip link set lemu0 txqueuelen 20000; done
  ip netns exec "$b" "$bin" listen --key-file "$work/k.key" --bind 10.77.0.2:47700 --sink --once -q 2> "$work/l.err" &
  local lpid=$!
  sleep 0.5
  rm -f "$work/rate.log"
  ip netns exec "$a" "$bin" bench --key-file "$work/k.key" ostrand://10.77.0.2:47700 --time "$secs" \
    --lanes "$lanes" --json "$work/r.json" --log "$work/rate.log" -q 2> "$work/b.err" || cat "$work/b.err" >&2
  wait "$lpid" || true
  kill "$emu_pid"; wait "$emu_pid" || true; emu_pid=""
  python3 - "$work/r.json" "$work/rate.log" "$loss" "$work/emu.out" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))
loss = float(sys.argv[3])
emu = [json.loads(l) for l in open(sys.argv[4]) if l.startswith("{")]
fwd = emu[-1]["fwd"] if emu else {}
qdrop = fwd.get("lost_queue", 0) / max(fwd.get("in", 0), 1)
if r.get("error"):
    print(f'{100 * loss:>6.1f} %  failed: {r["error"]}'); sys.exit(0)
lines = [json.loads(l) for l in open(sys.argv[2]) if l.strip()]
end = max((l["t"] for l in lines), default=0)
late = [l for l in lines if l["t"] >= end / 2] or lines
q = statistics.median(l["q_ms"] for l in late) if late else float("nan")
qt = statistics.median(l["q_target_ms"] for l in late) if late else float("nan")
print(f'{100 * loss:>6.1f} % {r["goodput_mbps"] / 1000:>14.3f} {r["retransmit_ratio"]:>12.4f} {q:>13.2f} {qt:>13.2f} {qdrop:>13.4f} {r["rtt_min_ms"]:>11.2f}')
PY
}

echo "link 1 Gbit/s, 50 ms each way, ${secs} s, ${lanes} lane(s)"
printf '%8s %14s %12s %13s %13s %13s %11s\n' loss "goodput/link" "retx share" "queue ms" "q target ms" "queue drops" \
  "min RTT ms"
for loss in 0.01 0; do
  for _ in $(seq "${RUNS:-1}"); do one_run "$loss"; done
done

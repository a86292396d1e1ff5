#!/usr/bin/env bash
# ostrand bench through the link emulator between two network namespaces (TUN mode): 1 Gbit/s
# bottleneck, 50 ms each way, 1 % random loss on the data direction and then 0 %. Three cases per
# run, each row one bench:
#   lanes N     the given lane count, with a state folder of its own (no route memory);
#   cold        a fresh state folder and the default lanes: a user's first copy to a new host;
#   remembered  the default lanes again, with the state folder the cold run just left, so the route
#               memory holds the path.
# Columns: goodput as a share of the link rate, retransmitted share of packets sent (from --json),
# the standing queue (median lane-0 queue delay over the second half of the run, from --log) beside
# the controller's queue target, the packets the emulator's bottleneck queue dropped (share of those
# it took in, then the count), and the smallest round trip the sender measured (the path's is
# 100 ms). Needs root and `ip netns`. RUNS=N runs each case N times per loss; CASES picks and orders
# them (default "lanes cold remembered"); LOSSES gives the losses (default "0.01 0") and DELAY the
# one-way delay (default 50ms, the short path is 5ms); LOGS=DIR keeps each run's rate log and the
# emulator's counts there.
# Usage: bench/engine_emulated.sh [BUILD_DIR] [SECONDS] [LANES]   (defaults: build/release 20 1)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
secs=${2:-20}
lanes=${3:-1}
delay=${DELAY:-50ms}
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
(umask 077 && "$bin" keygen > "$work/k.key")

one_run() {  # case loss state_dir [--lanes N] → table row
  local what=$1 loss=$2 state=$3
  shift 3
  "$emu" tun --ns "$a,$b" --fwd "rate=1g,delay=$delay,loss=$loss" --rev "rate=1g,delay=$delay" > "$work/emu.out" 2>&1 &
  emu_pid=$!
  for _ in $(seq 200); do grep -q '^ready ' "$work/emu.out" && break; sleep 0.05; done
  grep -q '^ready ' "$work/emu.out" || { echo "link emulator did not start" >&2; cat "$work/emu.out" >&2; return 1; }
  # The TUN device's own short queue would drop a lane burst before the emulator sees it.
  for ns in "$a" "$b"; do ip netns exec "$ns" ip link set lemu0 txqueuelen 20000; done
  XDG_STATE_HOME="$work/listener-state" ip netns exec "$b" "$bin" listen --key-file "$work/k.key" \
    --bind 10.77.0.2:47700 --sink --once -q 2> "$work/l.err" &
  local lpid=$!
  sleep 0.5
  rm -f "$work/rate.log" "$work/r.json"
  XDG_STATE_HOME="$state" ip netns exec "$a" "$bin" bench --key-file "$work/k.key" ostrand://10.77.0.2:47700 \
    --time "$secs" "$@" --json "$work/r.json" --log "$work/rate.log" -q 2> "$work/b.err" || cat "$work/b.err" >&2
  wait "$lpid" || true
  kill "$emu_pid"; wait "$emu_pid" || true; emu_pid=""
  if [ -n "${LOGS:-}" ]; then
    mkdir -p "$LOGS"
    local keep; keep="$LOGS/$(date +%H%M%S)-${what// /}-$loss"
    cp "$work/rate.log" "$keep.rate.log" 2>/dev/null || true
    cp "$work/emu.out" "$keep.emu.out"
  fi
  python3 - "$work/r.json" "$work/rate.log" "$loss" "$work/emu.out" "$what" <<'PY'
import json, statistics, sys
what, loss = sys.argv[5], float(sys.argv[3])
try:
    r = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    r = {"error": "no report"}
emu = [json.loads(l) for l in open(sys.argv[4]) if l.startswith("{")]
fwd = emu[-1]["fwd"] if emu else {}
drops = fwd.get("lost_queue", 0)
qdrop = drops / max(fwd.get("in", 0), 1)
if r.get("error"):
    print(f'{what:<12} {100 * loss:>5.1f} %  failed: {r["error"]}'); sys.exit(0)
lines = [json.loads(l) for l in open(sys.argv[2]) if l.strip()]
end = max((l["t"] for l in lines), default=0)
late = [l for l in lines if l["t"] >= end / 2] or lines
q = statistics.median(l["q_ms"] for l in late) if late else float("nan")
qt = statistics.median(l["q_target_ms"] for l in late) if late else float("nan")
print(f'{what:<12} {100 * loss:>5.1f} % {r["goodput_mbps"] / 1000:>13.3f} {r["retransmit_ratio"]:>11.4f} {q:>9.2f} '
      f'{qt:>12.2f} {qdrop:>12.4f} {drops:>8} {r["rtt_min_ms"]:>11.2f}')
PY
}

echo "link 1 Gbit/s, $delay each way, ${secs} s; lanes N = ${lanes}"
printf '%-12s %7s %13s %11s %9s %12s %12s %8s %11s\n' case loss "goodput/link" "retx share" "queue ms" "q target ms" \
  "queue drops" "dropped" "min RTT ms"
for loss in ${LOSSES:-0.01 0}; do
  for _ in $(seq "${RUNS:-1}"); do
    fresh=""
    for what in ${CASES:-lanes cold remembered}; do
      case "$what" in
        lanes) one_run "lanes $lanes" "$loss" "$(mktemp -d "$work/state.XXXX")" --lanes "$lanes" ;;
        cold) fresh=$(mktemp -d "$work/state.XXXX"); one_run cold "$loss" "$fresh" ;;
        remembered)
          # The path as the cold run of this round left it in the route memory, or as a run of its own does.
          if [ -z "$fresh" ]; then
            fresh=$(mktemp -d "$work/state.XXXX")
            one_run seeding "$loss" "$fresh" > /dev/null
          fi
          one_run remembered "$loss" "$fresh" ;;
        *) echo "unknown case $what (lanes, cold, remembered)" >&2; exit 2 ;;
      esac
    done
  done
done

#!/usr/bin/env bash
# ostrand bench through the link emulator between two network namespaces (TUN mode): a 1 Gbit/s
# bottleneck behind an 8 MiB drop-tail queue, 50 ms each way, 1 % random loss on the data direction
# and then 0 %. Cases, each row one run:
#   lanes N     the given lane count, with a state folder of its own (no route memory);
#   cold        a fresh state folder and the default lanes: a user's first copy to a new host;
#   remembered  the default lanes again, with the state folder the cold run just left, so the route
#               memory holds the path;
#   bbr, cubic  iperf3 over TCP with BBR or CUBIC through the same emulated link, for comparison;
#   competitor  a cold copy while an iperf3 TCP CUBIC flow, which does not yield to delay, shares
#               the link from a quarter to half of the run. The queue column, over the second half,
#               shows whether the copy gave the queue back once the flow had left.
# Columns: goodput as a share of the link rate, over the run and from its first second on (the
# copy's acknowledged bytes in --log, TCP's sender intervals), retransmitted share of packets sent
# (from --json), the standing queue (median lane-0 queue delay over the second half of the run,
# from --log) beside the controller's queue target, the packets the emulator's bottleneck queue
# dropped (share of those it took in, then the count), the smallest round trip the sender measured
# (the path's is twice DELAY), lane 0's share of send-limited rounds, the share of the run Startup
# took, and the share of the second half lane 0 spent in Compete (its phase for a flow that does
# not yield). Then what
# the machine took from the run: the load average, the steal time of the cores the ends run on and
# their busy share (from /proc/stat), the spinner's share of them when one runs, the emulator's
# forwarding thread (its share of a core and the share of the run it waited for one; it needs about
# 0.9 of a core at 1 Gbit/s), and the steal time of the emulator's cores. A run the rig itself may
# have limited is marked RIG: the forwarding thread waited 5 % of the run or more, or had a whole
# core, or the hypervisor took 2 % or more of the emulator's cores (the emulated link then slowed
# down, its backlog sat in the TUN device's queue or overflowed the bottleneck's); or, at real-time
# priority, the ends kept their cores 92 % busy or more, where the kernel's real-time throttling
# stops them for the rest of each second (16 lanes a side on two cores do). The figure is then the
# rig's, not the transfer's.
# Needs root and `ip netns`; NS_PREFIX names the two namespaces (PREFIXa, PREFIXb; default ostbPID).
# RUNS=N runs each case N times per loss; CASES picks and orders them (default "lanes cold
# remembered"; "cold bbr remembered bbr" alternates with TCP, "cold cubic bbr" sets both TCPs
# beside a first copy); LOSSES gives
# the losses (default "0.01 0"), DELAY the one-way delay (default 50ms, the short path is 5ms), RATE
# the bottleneck (default 1g; 100m for the slow long path) and QUEUE its queue in bytes (default 8 MiB);
# LOGS=DIR keeps each run's rate log and the emulator's counts there.
# Processors: CORES=LIST (taskset syntax) pins both ends to those cores and EMU_CORES=LIST the
# emulator to its own. At 1 Gbit/s give the emulator two cores (its forwarding thread needs about
# 0.85 of one, the reverse thread and the TUN writes the rest): on one core at real-time priority
# its threads take 95 % of that core, and the kernel's real-time throttling (sched_rt_runtime_us)
# then stops them for the rest of each second, a 50 ms stall of the link once a second. SPINNER=PATH runs a real-time spinner (a program taking ON_US of every
# PERIOD_US from one core, run as `PATH CORE ON_US PERIOD_US`) on each of the CORES during each
# run, as a stand-in for steal; STEAL="ON_US PERIOD_US" sets it (default "10000 33000"). On a busy
# machine RT=PRIO runs the ends and the emulator at that real-time priority (below the spinner's),
# so that other work on the same cores does not take their processors where the spinner does not;
# the kernel's softirq threads of those cores then run at PRIO+1 for the bench.
# Usage: bench/engine_emulated.sh [BUILD_DIR] [SECONDS] [LANES]   (defaults: build/release 20 1)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
secs=${2:-20}
lanes=${3:-1}
delay=${DELAY:-50ms}
rate=${RATE:-1g}
queue=${QUEUE:-8388608}
rate_bps=$(python3 -c 'import sys; r = sys.argv[1].lower(); print(int(float(r.rstrip("kmg")) * {"k": 1e3, "m": 1e6, "g": 1e9}.get(r[-1], 1)))' "$rate")
bin="$(realpath "$build/src/cli/ostrand")"
emu="$(realpath "$build/tests/linkemu")"
[ -x "$bin" ] && [ -x "$emu" ] || { echo "no $bin or $emu: run ./scripts/build.sh release" >&2; exit 1; }
source bench/optimized_build.sh
optimized_build "$build" || exit 1
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
cores=${CORES:-}
emu_cores=${EMU_CORES:-}
spinner=${SPINNER:-}
read -r steal_on steal_period <<< "${STEAL:-10000 33000}"
if [ -n "$spinner" ]; then
  [ -x "$spinner" ] || { echo "no spinner at $spinner" >&2; exit 1; }
  [ -n "$cores" ] || { echo "SPINNER needs CORES: the spinner takes only the cores the ends run on" >&2; exit 1; }
fi
if [ -n "${RT:-}" ] && [ -n "$emu_cores" ] && [[ $emu_cores =~ ^[0-9]+$ ]] && [ "$rate_bps" -ge 500000000 ]; then
  echo "warning: EMU_CORES=$emu_cores is one core; at real-time priority the emulator is throttled 50 ms of each second" >&2
fi
if grep -qwE 'bbr|cubic|competitor' <<< "${CASES:-}"; then
  command -v iperf3 > /dev/null || { echo "the bbr, cubic and competitor cases need iperf3" >&2; exit 1; }
fi
work=$(mktemp -d)
a="${NS_PREFIX:-ostb$$}a" b="${NS_PREFIX:-ostb$$}b"
emu_pid=""
spin_pids=()
raised_softirq=()
stop_spinners() {
  local p
  for p in "${spin_pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  spin_pids=()
}
cleanup() {
  stop_spinners
  [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null || true
  local p
  for p in "${raised_softirq[@]}"; do chrt -o -p 0 "$p" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
rt=()
[ -n "${RT:-}" ] && rt=(chrt -f "$RT")
pin() { if [ -n "$cores" ]; then "${rt[@]}" taskset -c "$cores" "$@"; else "${rt[@]}" "$@"; fi; }

# The cores of a taskset list, one per line ("2,4-5" gives 2, 4 and 5).
core_list() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}

# One line of counters: the ends' cores' steal and total ticks, the emulator's forwarding thread's
# run time and run-queue wait (ns), the spinners' ticks, the time (ns), the ends' cores' busy ticks,
# the emulator's cores' steal and total ticks.
counters() {
  local steal=0 total=0 busy=0 esteal=0 etotal=0 run=0 wait=0 spin=0 c f p all
  local -a t
  local want emu_want
  want=$(if [ -n "$cores" ]; then core_list "$cores" | sed 's/^/cpu/'; else echo cpu; fi)
  emu_want=$(if [ -n "$emu_cores" ]; then core_list "$emu_cores" | sed 's/^/cpu/'; else echo cpu; fi)
  while read -r c f; do
    read -r -a t <<< "$f"
    all=$((t[0] + t[1] + t[2] + t[3] + t[4] + t[5] + t[6] + t[7]))
    if grep -qx "$c" <<< "$want"; then
      steal=$((steal + t[7]))
      total=$((total + all))
      busy=$((busy + all - t[3] - t[4] - t[7]))
    fi
    if grep -qx "$c" <<< "$emu_want"; then
      esteal=$((esteal + t[7]))
      etotal=$((etotal + all))
    fi
  done < <(grep '^cpu' /proc/stat)
  for f in /proc/"$emu_pid"/task/*; do
    if [ "$(cat "$f/comm" 2>/dev/null)" = linkemu-fwd ]; then read -r run wait _ < "$f/schedstat"; fi
  done
  for p in "${spin_pids[@]}"; do
    read -r -a t < "/proc/$p/stat" && spin=$((spin + t[13] + t[14]))
  done
  echo "$steal $total $run $wait $spin $(date +%s%N) $busy $esteal $etotal"
}

start_spinners() {
  [ -n "$spinner" ] || return 0
  local c
  for c in $(core_list "$cores"); do
    "$spinner" "$c" "$steal_on" "$steal_period" &
    spin_pids+=($!)
  done
}
# At real-time priority the ends and the emulator starve their cores' softirq threads, and the
# packets those threads carry (the TUN devices' under load) wait until the real-time threads yield:
# delay spikes of 20-150 ms with no loss, which the transfer takes for a queue. For the bench those
# threads run just above the ends and the emulator (below a spinner), and get their policy back after.
if [ -n "${RT:-}" ]; then
  for c in $({ core_list "${cores:-0-$(($(nproc) - 1))}"; core_list "${emu_cores:-0-$(($(nproc) - 1))}"; } | sort -un); do
    p=$(pgrep -x "ksoftirqd/$c") || continue
    chrt -f -p $((RT + 1)) "$p" && raised_softirq+=("$p")
  done
fi
(umask 077 && "$bin" keygen > "$work/k.key")

one_run() {  # case loss state_dir [--lanes N] → table row
  local what=$1 loss=$2 state=$3
  shift 3
  local emu_cmd=("${rt[@]}" "$emu")
  [ -n "$emu_cores" ] && emu_cmd=("${rt[@]}" taskset -c "$emu_cores" "$emu")
  "${emu_cmd[@]}" tun --ns "$a,$b" --fwd "rate=$rate,delay=$delay,loss=$loss,queue=$queue" --rev "rate=$rate,delay=$delay,queue=$queue" \
    > "$work/emu.out" 2>&1 &
  emu_pid=$!
  for _ in $(seq 200); do grep -q '^ready ' "$work/emu.out" && break; sleep 0.05; done
  grep -q '^ready ' "$work/emu.out" || { echo "link emulator did not start" >&2; cat "$work/emu.out" >&2; return 1; }
  # The TUN device's own short queue would drop a lane burst before the emulator sees it.
  for ns in "$a" "$b"; do ip netns exec "$ns" ip link set lemu0 txqueuelen 20000; done
  rm -f "$work/rate.log" "$work/r.json" "$work/bbr.json"
  start_spinners
  local before after load lpid cpid="" ccl=""
  if [ "$what" = bbr ] || [ "$what" = cubic ] || [ "$what" = competitor ]; then
    # Room for the path's bandwidth-delay product: every namespace starts from the defaults.
    for ns in "$a" "$b"; do
      ip netns exec "$ns" sysctl -qw net.ipv4.tcp_rmem="4096 131072 67108864" net.ipv4.tcp_wmem="4096 65536 67108864"
    done
  fi
  if [ "$what" = competitor ]; then
    pin ip netns exec "$b" iperf3 -s -1 -B 10.77.0.2 -p 47702 > /dev/null 2> "$work/cs.err" &
    cpid=$!
  fi
  if [ "$what" = bbr ] || [ "$what" = cubic ]; then
    pin ip netns exec "$b" iperf3 -s -1 -B 10.77.0.2 -p 47701 > /dev/null 2> "$work/l.err" &
    lpid=$!
    sleep 0.5
    before=$(counters)
    pin ip netns exec "$a" iperf3 -c 10.77.0.2 -p 47701 -C "$what" -t "$secs" -J > "$work/bbr.json" 2> "$work/b.err" ||
      cat "$work/b.err" >&2
    after=$(counters)
  else
    XDG_STATE_HOME="$work/listener-state" pin ip netns exec "$b" "$bin" listen --key-file "$work/k.key" \
      --bind 10.77.0.2:47700 --sink --once -q 2> "$work/l.err" &
    lpid=$!
    sleep 0.5
    before=$(counters)
    if [ -n "$cpid" ]; then
      (sleep "$((secs / 4))"; pin ip netns exec "$a" iperf3 -c 10.77.0.2 -p 47702 -C cubic -t "$((secs / 4))" \
        > /dev/null 2> "$work/cc.err" || cat "$work/cc.err" >&2) &
      ccl=$!
    fi
    XDG_STATE_HOME="$state" pin ip netns exec "$a" "$bin" bench --key-file "$work/k.key" ostrand://10.77.0.2:47700 \
      --time "$secs" "$@" --json "$work/r.json" --log "$work/rate.log" -q 2> "$work/b.err" || cat "$work/b.err" >&2
    after=$(counters)
  fi
  load=$(cut -d' ' -f1 /proc/loadavg)
  wait "$lpid" || true
  if [ -n "$cpid" ]; then
    wait "$ccl" || true
    kill "$cpid" 2>/dev/null || true  # a copy that ended early leaves the server waiting
    wait "$cpid" || true
  fi
  stop_spinners
  kill "$emu_pid"; wait "$emu_pid" || true; emu_pid=""
  if [ -n "${LOGS:-}" ]; then
    mkdir -p "$LOGS"
    local keep; keep="$LOGS/$(date +%H%M%S)-${what// /}-$loss"
    cp "$work/rate.log" "$keep.rate.log" 2>/dev/null || true
    cp "$work/bbr.json" "$keep.bbr.json" 2>/dev/null || true
    cp "$work/emu.out" "$keep.emu.out"
  fi
  local ncores
  ncores=$(core_list "${cores:-0-$(($(nproc) - 1))}" | wc -l)
  python3 - "$work/r.json" "$work/rate.log" "$loss" "$work/emu.out" "$what" "$work/bbr.json" "$before" "$after" \
    "$load" "$(getconf CLK_TCK)" "$ncores" "$rate_bps" "${RT:-}" <<'PY'
import json, statistics, sys
what, loss = sys.argv[5], float(sys.argv[3])
b0, b1 = [list(map(int, a.split())) for a in sys.argv[7:9]]
load, hz, ncores, link = float(sys.argv[9]), int(sys.argv[10]), int(sys.argv[11]), float(sys.argv[12])
rt = sys.argv[13] != ""
d = [y - x for x, y in zip(b0, b1)]
wall = max(d[5] / 1e9, 1e-9)
steal = d[0] / max(d[1], 1)
busy = d[6] / max(d[1], 1)
emu_steal = d[7] / max(d[8], 1)
spun = d[4] / hz / (wall * ncores)
emu_cpu, emu_wait = d[2] / 1e9 / wall, d[3] / 1e9 / wall
# At real-time priority the kernel stops a core's real-time threads once they have had 95 % of a
# second; ends that keep their cores that busy stall once a second, as an emulator on one core does.
throttled = rt and busy >= 0.92
rig = "RIG" if emu_wait >= 0.05 or emu_cpu >= 0.97 or emu_steal >= 0.02 or throttled else ""
machine = (f'{load:>6.1f} {100 * steal:>7.1f} {100 * busy:>6.0f} {100 * spun:>7.1f} {emu_cpu:>8.2f} {emu_wait:>9.2f} '
           f'{100 * emu_steal:>9.1f} {rig}')
emu = [json.loads(l) for l in open(sys.argv[4]) if l.startswith("{")]
fwd = emu[-1]["fwd"] if emu else {}
drops = fwd.get("lost_queue", 0)
qdrop = drops / max(fwd.get("in", 0), 1)
if what in ("bbr", "cubic"):
    try:
        e = json.load(open(sys.argv[6]))["end"]
        sent = e["sum_sent"]
        rtt = min(s["sender"].get("min_rtt", 0) for s in e["streams"]) / 1000
        retx = sent.get("retransmits", 0) / max(sent["bytes"] / 1448, 1)
        # From the first second on: the sender's intervals, what the application handed TCP.
        after = [i["sum"] for i in json.load(open(sys.argv[6]))["intervals"] if i["sum"]["start"] >= 1 - 1e-6]
        from1 = sum(i["bytes"] for i in after) * 8 / max(sum(i["seconds"] for i in after), 1e-9) / link
        print(f'{what:<12} {100 * loss:>5.1f} % {e["sum_received"]["bits_per_second"] / link:>13.3f} {from1:>9.3f} {retx:>11.4f} '
              f'{"-":>9} {"-":>12} {qdrop:>12.4f} {drops:>8} {rtt:>11.2f} {"-":>7} {"-":>7} {"-":>7} {machine}')
    except (OSError, ValueError, KeyError) as x:
        print(f'{what:<12} {100 * loss:>5.1f} %  failed: iperf3 gave no report ({x})')
    sys.exit(0)
try:
    r = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    r = {"error": "no report"}
if r.get("error"):
    print(f'{what:<12} {100 * loss:>5.1f} %  failed: {r["error"]}'); sys.exit(0)
lines = [json.loads(l) for l in open(sys.argv[2]) if l.strip()]
end = max((l["t"] for l in lines), default=0)
late = [l for l in lines if l["t"] >= end / 2] or lines
q = statistics.median(l["q_ms"] for l in late) if late else float("nan")
qt = statistics.median(l["q_target_ms"] for l in late) if late else float("nan")
last = lines[-1] if lines else {}
limited = last.get("send_limited_rounds", 0) / max(last.get("rounds", 0), 1)
startup = next((l["t"] for l in lines if l.get("phase") != "Startup"), end) / max(end, 1e-9)
competing = sum(l.get("phase") == "Compete" for l in late) / max(len(late), 1)
# From the first second on: what the receiver acknowledged from the rate log's first line at 1 s
# to the first line with all of it, past which the bench only waits for its close.
one = next((l for l in lines if l["t"] >= 1), None)
full = next((l for l in lines if l["acked_bytes"] == last.get("acked_bytes")), last)
from1 = ((full["acked_bytes"] - one["acked_bytes"]) * 8 / (full["t"] - one["t"]) / link
         if one and full["t"] > one["t"] else float("nan"))
print(f'{what:<12} {100 * loss:>5.1f} % {r["goodput_mbps"] * 1e6 / link:>13.3f} {from1:>9.3f} {r["retransmit_ratio"]:>11.4f} {q:>9.2f} '
      f'{qt:>12.2f} {qdrop:>12.4f} {drops:>8} {r["rtt_min_ms"]:>11.2f} {limited:>7.3f} {startup:>7.3f} {competing:>7.3f} '
      f'{machine}')
PY
}

echo "link $rate, queue $queue bytes, $delay each way, ${secs} s; lanes N = ${lanes}; ends on cores ${cores:-any}, emulator on" \
  "${emu_cores:-any}${RT:+, real-time priority $RT}; $([ -n "$spinner" ] &&
  echo "spinner $steal_on of every $steal_period us" || echo "no spinner")"
printf '%-12s %7s %13s %9s %11s %9s %12s %12s %8s %11s %7s %7s %7s %6s %7s %6s %7s %8s %9s %9s\n' case loss "goodput/link" \
  "from 1 s" "retx share" \
  "queue ms" "q target ms" "queue drops" "dropped" "min RTT ms" limited startup compete load "steal%" "busy%" "spun%" "emu cpu" "emu wait" \
  "emu steal%"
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
        bbr | cubic) one_run "$what" "$loss" "$work" ;;
        competitor) one_run competitor "$loss" "$(mktemp -d "$work/state.XXXX")" ;;
        *) echo "unknown case $what (lanes, cold, remembered, bbr, cubic, competitor)" >&2; exit 2 ;;
      esac
    done
  done
done

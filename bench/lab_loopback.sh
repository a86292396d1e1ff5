#!/usr/bin/env bash
# `ostrand bench` over loopback to a `listen --sink` with 1, 4 and 8 lanes, beside iperf3 TCP and
# UDP on the same loopback. Each row runs for SECONDS (default 10); CPU seconds are the client's
# user+system time and the receiver's, over that run.
# Usage: bench/lab_loopback.sh [SECONDS]     (BUILD=build/release by default; LANES="1 4 8")
source "$(dirname "$0")/lab_common.sh"

secs=${1:-10}
[[ "$secs" =~ ^[0-9]+$ ]] && [ "$secs" -gt 0 ] || die "SECONDS must be a whole number above 0"
need iperf3 awk ss
make_tmp lab-loopback
(umask 077 && "$ostrand" keygen >"$lab_tmp/lab.key")

results=()
add() { results+=("$(row "$@")"); }

start_listener 127.0.0.1:0 --sink
srv=$(listener_ostrand_pid)
for lanes in ${LANES:-1 4 8}; do
  before=$(proc_ticks "$srv")
  if ! timed "$ostrand" bench --key-file "$lab_tmp/lab.key" --time "$secs" --lanes "$lanes" -q \
      --json "$lab_tmp/bench.json" "ostrand://127.0.0.1:$listen_port"; then
    cat "$lab_tmp/ran.err" >&2
    add "ostrand bench, $lanes lane(s)" FAILED - - - "its error is above"
    continue
  fi
  after=$(proc_ticks "$srv")
  bytes=$(json_num "$lab_tmp/bench.json" bytes)
  seconds=$(json_num "$lab_tmp/bench.json" seconds)
  resent=$(json_num "$lab_tmp/bench.json" retransmit_ratio)
  add "ostrand bench, $lanes lane(s)" "$(gbps "$bytes" "$seconds")" "$(printf %.1f "$seconds")" \
    "$ran_cpu" "$(ticks_to_s $((after - before)))" \
    "resent $(awk -v r="$resent" 'BEGIN { printf "%.2f%%", r * 100 }')"
done

# iperf3's own summary line: the receiver's rate in Gbit/s, then the rest of the line.
iperf_rate() {
  awk '/receiver/ { for (i = 2; i <= NF; i++) if ($i ~ /bits\/sec$/) {
         m = ($i ~ /^G/) ? 1 : ($i ~ /^M/) ? 1e-3 : ($i ~ /^K/) ? 1e-6 : 1e-9; printf "%.2f", $(i - 1) * m } }' "$1"
}
iperf_loss() { awk '/receiver/ { for (i = 1; i <= NF; i++) if ($i ~ /^\(.*%\)$/) print $i }' "$1" | tr -d '()'; }

iport=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$iport" >"$lab_tmp/iperf-server.log" 2>&1 &
ipid=$!
lab_pids+=("$ipid")
for _ in $(seq 100); do ss -Hltn "sport = :$iport" | grep -q . && break; sleep 0.05; done
for kind in TCP UDP; do
  extra=()
  # UDP: unlimited rate, datagrams sized for a 1500-byte MTU like ostrand's on loopback.
  [ "$kind" = UDP ] && extra=(-u -b 0 -l 1472)
  before=$(proc_ticks "$ipid")
  if ! timed iperf3 -c 127.0.0.1 -p "$iport" -t "$secs" "${extra[@]}"; then
    cat "$lab_tmp/ran.out" "$lab_tmp/ran.err" >&2
    add "iperf3 $kind" FAILED - - - ""
    continue
  fi
  after=$(proc_ticks "$ipid")
  note=""
  [ "$kind" = UDP ] && note="lost $(iperf_loss "$lab_tmp/ran.out") (1472-byte datagrams)"
  [ "$kind" = TCP ] && note="one stream"
  add "iperf3 $kind" "$(iperf_rate "$lab_tmp/ran.out")" "$secs" "$ran_cpu" \
    "$(ticks_to_s $((after - before)))" "$note"
done

echo "Loopback, $(nproc) CPUs, $(uname -r); receiver CPU = listener (ostrand) or iperf3 -s"
row "run" "Gbit/s" "seconds" "client CPU s" "recv CPU s" "notes"
printf '%s\n' "${results[@]}"

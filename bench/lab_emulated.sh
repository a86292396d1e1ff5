#!/usr/bin/env bash
# `ostrand cp` of one file across the link emulator between two network namespaces (A sends, B
# receives), beside scp over the same path to an sshd started inside B with this script's own
# keys, and `ostrand bench` (no disk) on the same path and lane count for BENCH_SECS seconds (default
# 10; 0 skips): the copy's goodput in its own report beside bench's, measured the same way, is what
# the file path costs. Defaults: 1 Gbit/s, 50 ms each way, 1 % random loss each way (RATE, DELAY,
# LOSS override).
# TCP at 1 % loss and 100 ms RTT carries little, so scp is cut off after SCP_LIMIT seconds (default
# 300) and its goodput is what reached B by then.
# Usage: bench/lab_emulated.sh [SIZE]     (default 1G; needs root; BUILD=build/release by default;
#        LANES=N passes --lanes N to ostrand cp, else its own default)
source "$(dirname "$0")/lab_common.sh"

size=${1:-1G}
bytes=$(parse_size "$size")
rate=${RATE:-1g}
delay=${DELAY:-50ms}
loss=${LOSS:-0.01}
scp_limit=${SCP_LIMIT:-300}
cp_limit=${CP_LIMIT:-900}
need ip ssh scp ssh-keygen openssl cmp awk timeout
need_root
[ -x "$linkemu" ] || die "no $linkemu: build it with ./scripts/build.sh release"
make_tmp lab-emulated
(umask 077 && "$ostrand" keygen >"$lab_tmp/lab.key")
mkdir -p "$lab_tmp/src" "$lab_tmp/in" "$lab_tmp/ssh-in"
src=$lab_tmp/src/big.bin
make_file "$src" "$bytes"

ns_a=ostb$$a ns_b=ostb$$b
start_link_emulator "$ns_a" "$ns_b" --both "rate=$rate,delay=$delay,loss=$loss" --stats "$lab_tmp/link.json"
in_a=(ip netns exec "$ns_a")
link_bps=$(awk -v r="${rate,,}" 'BEGIN { m = 1; if (r ~ /g$/) m = 1e9; else if (r ~ /m$/) m = 1e6; else if (r ~ /k$/) m = 1e3;
  sub(/[kmg]$/, "", r); print r * m }')

results=()
add() { results+=("$(row "$@")"); }
share() { awk -v b="$1" -v s="$2" -v l="$link_bps" 'BEGIN { printf "%.1f%%", b * 8 / s / l * 100 }'; }
mbps_share() { awk -v m="$1" -v l="$link_bps" 'BEGIN { printf "%.0f Mbit/s (%.1f%% of link)", m, m * 1e6 / l * 100 }'; }

# ostrand: listener in B, client in A.
LISTEN_PREFIX="ip netns exec $ns_b" start_listener 10.77.0.2:0 --dir "$lab_tmp/in"
warm "$src"
sync
lane_opt=()
[ -n "${LANES:-}" ] && lane_opt=(--lanes "$LANES")
if timed timeout "$cp_limit" "${in_a[@]}" "$ostrand" cp --key-file "$lab_tmp/lab.key" -q "${lane_opt[@]}" \
    --json "$lab_tmp/cp.json" "$src" "ostrand://10.77.0.2:$listen_port/"; then
  if same_bytes "$src" "$lab_tmp/in/big.bin"; then ok="same bytes"; else ok="COPY DIFFERS"; fi
  resent=$(json_num "$lab_tmp/cp.json" retransmit_ratio)
  lanes=$(json_num "$lab_tmp/cp.json" lanes)
  cp_mbps=$(json_num "$lab_tmp/cp.json" goodput_mbps)
  add "ostrand cp" "$ran_s" "$(gbps "$bytes" "$ran_s")" "$(share "$bytes" "$ran_s")" "$ran_cpu" \
    "$ok; $lanes lanes, resent $(awk -v r="$resent" 'BEGIN { printf "%.2f%%", r * 100 }'), its report $(mbps_share "$cp_mbps")"
else
  cat "$lab_tmp/ran.out" "$lab_tmp/ran.err" >&2
  got=$(stat -c %s "$lab_tmp/in/big.bin" 2>/dev/null || echo 0)
  add "ostrand cp" FAILED - - - "ended after $ran_s s (limit $cp_limit s) with $got bytes there; its error is above"
fi
cp "$lab_tmp/link.json" "$lab_tmp/link-ostrand.json" 2>/dev/null || true
# Packets the sender's kernel dropped at the TUN device before the emulator read them: loss on top
# of the configured one.
tun_drops=$(ip -n "$ns_a" -s link show lemu0 | awk 'p { print $4; exit } /TX:/ { p = 1 }')
rm -f "$lab_tmp/in/big.bin"
sync

bench_secs=${BENCH_SECS:-10}
if [ "$bench_secs" != 0 ]; then
  LISTEN_PREFIX="ip netns exec $ns_b" start_listener 10.77.0.2:0 --sink
  if timed "${in_a[@]}" "$ostrand" bench --key-file "$lab_tmp/lab.key" -q "${lane_opt[@]}" --time "$bench_secs" \
      --json "$lab_tmp/bench.json" "ostrand://10.77.0.2:$listen_port"; then
    bench_mbps=$(json_num "$lab_tmp/bench.json" goodput_mbps)
    add "ostrand bench (no disk)" "$ran_s" "$(awk -v m="$bench_mbps" 'BEGIN { printf "%.2f", m / 1000 }')" \
      "$(awk -v m="$bench_mbps" -v l="$link_bps" 'BEGIN { printf "%.1f%%", m * 1e6 / l * 100 }')" "$ran_cpu" \
      "$(json_num "$lab_tmp/bench.json" lanes) lanes, from its report; cp's report / bench's: $(awk -v c="${cp_mbps:-0}" \
        -v b="$bench_mbps" 'BEGIN { printf "%.2f", c / b }')"
  else
    cat "$lab_tmp/ran.out" "$lab_tmp/ran.err" >&2
    add "ostrand bench (no disk)" FAILED - - - "its error is above"
  fi
fi

# scp: sshd in B, client in A, cut off after scp_limit seconds.
start_sshd 10.77.0.2 2222 ip netns exec "$ns_b"
warm "$src"
rc=0
timed timeout "$scp_limit" "${in_a[@]}" scp -q -P 2222 "${ssh_opts[@]}" "$src" \
  "$(id -un)@10.77.0.2:$lab_tmp/ssh-in/" || rc=$?
got=$(stat -c %s "$lab_tmp/ssh-in/big.bin" 2>/dev/null || echo 0)
if [ "$rc" = 0 ]; then
  if same_bytes "$src" "$lab_tmp/ssh-in/big.bin"; then note="same bytes"; else note="COPY DIFFERS"; fi
elif [ "$rc" = 124 ]; then
  note="cut off after $scp_limit s with $got of $bytes bytes"
else
  cat "$lab_tmp/ran.out" "$lab_tmp/ran.err" >&2
  note="exit code $rc; its error is above"
fi
add "scp" "$ran_s" "$(gbps "$got" "$ran_s")" "$(share "$got" "$ran_s")" "$ran_cpu" "$note"

link=$(cat "$lab_tmp/link-ostrand.json" 2>/dev/null || true)
echo "cp of $bytes bytes across linkemu (TUN, namespaces $ns_a -> $ns_b): rate $rate, delay $delay each way, loss $loss each way"
row "run" "seconds" "Gbit/s" "of link" "client CPU s" "notes"
printf '%s\n' "${results[@]}"
[ -n "$link" ] && echo "link counters after the ostrand run: $link"
echo "sender-side TUN queue drops during the ostrand run: ${tun_drops:-?}"
[ -f "$lab_tmp/cp.json" ] && echo "ostrand report: packets_sent $(json_num "$lab_tmp/cp.json" packets_sent)," \
  "retransmitted $(json_num "$lab_tmp/cp.json" packets_retransmitted), loss_rate_est $(json_num "$lab_tmp/cp.json" loss_rate_est)," \
  "rtt_min_ms $(json_num "$lab_tmp/cp.json" rtt_min_ms), peak_rate_mbps $(json_num "$lab_tmp/cp.json" peak_rate_mbps)"
true

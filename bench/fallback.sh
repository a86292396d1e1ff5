#!/usr/bin/env bash
# The stream fallback (`ostrand cp --transport tcp`, 1, 4 and 8 streams) beside the UDP road and scp
# on the same file, first on loopback, then across the link emulator between two network namespaces
# (A sends, B receives). ostrand copies go to a lab listener; scp goes to an sshd this script starts
# with its own host key, user key and known_hosts (root login by that key only). On loopback each
# copy is compared with the source outside the timing; across the link ostrand's own verification
# stands and scp's copy is compared.
# Emulated link defaults: 1 Gbit/s, 50 ms each way, 1 % random loss each way (RATE, DELAY, LOSS
# override). TCP there runs the kernel's congestion control and carries little at that loss, so every
# run across the link is killed after EMU_CAP seconds (default 300) and its rate taken from the
# bytes that had arrived (blocks allocated under the receiving folder) by then.
# Usage: bench/fallback.sh [SIZE] [EMU_SIZE]   (defaults 4G and 1G; k/m/g suffixes; EMU_SIZE 0 skips
#        the link; needs root; BUILD=build/release by default; STREAMS="1 4 8", UDP_LANES="4 8";
#        TCP_CC=cubic sets the TCP congestion control of the sending namespace, else the kernel's)
source "$(dirname "$0")/lab_common.sh"

size=${1:-4G}
emu_size=${2:-1G}
bytes=$(parse_size "$size")
emu_bytes=$(parse_size "$emu_size")
rate=${RATE:-1g}
delay=${DELAY:-50ms}
loss=${LOSS:-0.01}
emu_cap=${EMU_CAP:-300}
streams=${STREAMS:-1 4 8}
udp_lanes=${UDP_LANES:-4 8}
need ip ssh scp ssh-keygen openssl cmp awk ss python3 du
need_root
[ "$emu_bytes" -eq 0 ] || [ -x "$linkemu" ] || die "no $linkemu: build it with ./scripts/build.sh release"
make_tmp fallback
(umask 077 && "$ostrand" keygen >"$lab_tmp/lab.key")
mkdir -p "$lab_tmp/src" "$lab_tmp/in" "$lab_tmp/ssh-in"
src=$lab_tmp/src/big.bin
make_file "$src" "$bytes"
user=$(id -un)

results=()
add() { results+=("$(row "$@")"); echo "${results[-1]}" >&2; }

# A text field of a report written by --json ("-" when absent).
json_text() {
  python3 -c 'import json, sys
try: v = json.load(open(sys.argv[1])).get(sys.argv[2], "-")
except Exception: v = "-"
print(str(v).lower() if isinstance(v, bool) else v)' "$1" "$2"
}

# Transport, lanes (a stream copy's report has none; its label counts the streams) and verification.
report_note() {
  local label lanes
  label=$(json_text "$lab_tmp/cp.json" transport_label)
  lanes=$(json_text "$lab_tmp/cp.json" lanes)
  [ "$lanes" = - ] || label="$label, $lanes lanes"
  echo "$label, verified $(json_text "$lab_tmp/cp.json" verified)"
}

# Bytes that reached the disk under DIR (allocated blocks, so a file sized up front but filled out of
# order counts what arrived), at most MAX.
arrived() {
  find "$1" -type f -exec du -B1 {} + 2>/dev/null |
    awk -v m="$2" '{ t += $1 } END { t += 0; if (t > m) t = m; printf "%d\n", t }'
}

# ostrand cp to the current listener: NAME DEST_FILE SERVER_PID HOST cp-options...
ostrand_row() {
  local name=$1 dest=$2 spid=$3 host=$4; shift 4
  rm -f "$dest" "$lab_tmp/cp.json"
  warm "$src"
  sync
  local before after ok
  before=$(proc_ticks "$spid")
  if ! timed "$ostrand" cp --key-file "$lab_tmp/lab.key" -q --no-retry "$@" --json "$lab_tmp/cp.json" \
      "$src" "ostrand://$host:$listen_port/"; then
    cat "$lab_tmp/ran.out" "$lab_tmp/ran.err" >&2
    add "$name" FAILED - - - "its error is above"
    rm -f "$dest"
    return
  fi
  after=$(proc_ticks "$spid")
  if same_bytes "$src" "$dest"; then ok="same bytes"; else ok="COPY DIFFERS"; fi
  add "$name" "$ran_s" "$(gbps "$bytes" "$ran_s")" "$ran_cpu" "$(ticks_to_s $((after - before)))" \
    "$ok; $(report_note)"
  rm -f "$dest"
  sync
}

# --- loopback -------------------------------------------------------------------------------------
start_listener 127.0.0.1:0 --dir "$lab_tmp/in"
srv=$(listener_ostrand_pid)
for n in $streams; do
  ostrand_row "tcp, $n stream(s)" "$lab_tmp/in/big.bin" "$srv" 127.0.0.1 --transport tcp --lanes "$n"
done
for n in $udp_lanes; do
  ostrand_row "udp, $n lanes" "$lab_tmp/in/big.bin" "$srv" 127.0.0.1 --transport udp --lanes "$n"
done
kill "$listen_pid" 2>/dev/null && wait "$listen_pid" 2>/dev/null || true

start_sshd 127.0.0.1 "$(free_port)"
sshd_master=$(sshd_master_pid)
warm "$src"
sync
before=$(proc_ticks "$sshd_master" all)
if timed scp -q -P "$ssh_port" "${ssh_opts[@]}" "$src" "$user@127.0.0.1:$lab_tmp/ssh-in/"; then
  sleep 0.3  # let sshd reap the session, whose CPU then counts
  after=$(proc_ticks "$sshd_master" all)
  if same_bytes "$src" "$lab_tmp/ssh-in/big.bin"; then ok="same bytes"; else ok="COPY DIFFERS"; fi
  add "scp" "$ran_s" "$(gbps "$bytes" "$ran_s")" "$ran_cpu" "$(ticks_to_s $((after - before)))" "$ok"
else
  cat "$lab_tmp/ran.out" "$lab_tmp/ran.err" >&2
  add "scp" FAILED - - - "its error is above"
fi
rm -f "$lab_tmp/ssh-in/big.bin"
# The emulated link gets an sshd of its own inside B, with fresh keys in the same folder.
kill "$sshd_pid" 2>/dev/null && wait "$sshd_pid" 2>/dev/null || true
rm -rf "$lab_tmp/ssh"

loop_results=("${results[@]}")
results=()

# --- emulated link --------------------------------------------------------------------------------
if [ "$emu_bytes" -gt 0 ]; then
  emu_src=$lab_tmp/src/emu.bin
  if [ "$emu_bytes" -le "$bytes" ]; then head -c "$emu_bytes" "$src" >"$emu_src"; else make_file "$emu_src" "$emu_bytes"; fi
  ns_a=ostf$$a ns_b=ostf$$b
  start_link_emulator "$ns_a" "$ns_b" --both "rate=$rate,delay=$delay,loss=$loss"
  in_a=(ip netns exec "$ns_a")
  # TCP_CC=cubic (or reno) sets the congestion control of the sending namespace only.
  if [ -n "${TCP_CC:-}" ] && ! "${in_a[@]}" sysctl -qw "net.ipv4.tcp_congestion_control=$TCP_CC"; then
    die "TCP_CC=$TCP_CC refused; allowed here: $(cat /proc/sys/net/ipv4/tcp_allowed_congestion_control)"
  fi
  tcp_cc=$("${in_a[@]}" cat /proc/sys/net/ipv4/tcp_congestion_control)
  link_bps=$(awk -v r="${rate,,}" 'BEGIN { m = 1; if (r ~ /g$/) m = 1e9; else if (r ~ /m$/) m = 1e6; else if (r ~ /k$/) m = 1e3;
    sub(/[kmg]$/, "", r); print r * m }')
  share() { awk -v b="$1" -v s="$2" -v l="$link_bps" 'BEGIN { if (s > 0) printf "%.1f%%", b * 8 / s / l * 100; else print "-" }'; }

  # Runs one capped copy from A: NAME DEST_DIR DEST_FILE command...; the row notes what stopped it.
  emu_row() {
    local name=$1 dir=$2 dest=$3; shift 3
    mkdir -p "$dir" && find "$dir" -mindepth 1 -delete  # no partial copy to resume from
    rm -f "$lab_tmp/cp.json"
    warm "$emu_src"
    sync
    local rc=0 got note stopped=""
    timed timeout -s KILL "$emu_cap" "${in_a[@]}" "$@" || rc=$?
    [ "$rc" = 137 ] && { stopped=yes; got=$(arrived "$dir" "$emu_bytes"); }
    if [ -n "$stopped" ]; then
      note="stopped at ${emu_cap}s with $got of $emu_bytes bytes there"
      ran_cpu=-  # the killed copy is not reaped by timeout, so its CPU is not counted
    elif [ "$rc" -ne 0 ]; then
      got=$(arrived "$dir" "$emu_bytes")
      cat "$lab_tmp/ran.out" "$lab_tmp/ran.err" >&2
      add "$name" FAILED - - "${ran_cpu:--}" "exit code $rc after $ran_s s with $got bytes there; its error is above"
      return
    else
      got=$emu_bytes
      if same_bytes "$emu_src" "$dest"; then note="same bytes"; else note="COPY DIFFERS"; fi
      [ -f "$lab_tmp/cp.json" ] && note="$note; $(report_note)"
    fi
    add "$name" "$ran_s" "$(gbps "$got" "$ran_s")" "$(share "$got" "$ran_s")" "${ran_cpu:--}" "$note"
  }

  mkdir -p "$lab_tmp/emu-in"
  LISTEN_PREFIX="ip netns exec $ns_b" start_listener 10.77.0.2:0 --dir "$lab_tmp/emu-in"
  ocp=("$ostrand" cp --key-file "$lab_tmp/lab.key" -q --no-retry --json "$lab_tmp/cp.json")
  for n in $streams; do
    emu_row "tcp, $n stream(s)" "$lab_tmp/emu-in" "$lab_tmp/emu-in/emu.bin" \
      "${ocp[@]}" --transport tcp --lanes "$n" "$emu_src" "ostrand://10.77.0.2:$listen_port/"
  done
  emu_row "udp, default lanes" "$lab_tmp/emu-in" "$lab_tmp/emu-in/emu.bin" \
    "${ocp[@]}" --transport udp "$emu_src" "ostrand://10.77.0.2:$listen_port/"
  kill "$listen_pid" 2>/dev/null && wait "$listen_pid" 2>/dev/null || true

  start_sshd 10.77.0.2 2222 ip netns exec "$ns_b"
  emu_row "scp" "$lab_tmp/ssh-in" "$lab_tmp/ssh-in/emu.bin" \
    scp -q -P 2222 "${ssh_opts[@]}" "$emu_src" "$user@10.77.0.2:$lab_tmp/ssh-in/"
fi

echo
echo "cp of $bytes bytes over loopback, $(nproc) CPUs, $(uname -r); server CPU = listener or sshd and its sessions"
row "run" "seconds" "Gbit/s" "client CPU s" "server CPU s" "check"
printf '%s\n' "${loop_results[@]}"
if [ "$emu_bytes" -gt 0 ]; then
  echo
  echo "cp of $emu_bytes bytes across linkemu (TUN, $ns_a -> $ns_b): rate $rate, delay $delay each way, loss $loss each way, cap ${emu_cap}s; TCP congestion control in A: $tcp_cc"
  row "run" "seconds" "Gbit/s" "of link" "client CPU s" "notes"
  printf '%s\n' "${results[@]}"
fi

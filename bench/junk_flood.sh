#!/usr/bin/env bash
# A copy of one file to a listener on loopback, alone and while tests/tools/hello_flood sends it
# junk first hellos (well-formed headers, random bodies: no key needed) at each RATE a second, and
# with the same flood aimed at another port that nobody reads, for what it costs the machine. Then
# a copy over TCP, alone and while tests/tools/slow_connections holds SILENT connections to the
# listener's stream port that never send a byte, each opened again as soon as it is closed; that
# row's notes give what the held connections alone cost the listener over HOLD seconds before the
# copy (its share of a core) and how often it closed one. Each row gives the copy's seconds and its
# share of the copy alone (over the same transport), the listener's CPU seconds over the copy, its
# most threads and descriptors while the copy ran, and the flood's datagrams meanwhile. Each copy
# is compared with its source, outside the timing, and removed.
# Usage: bench/junk_flood.sh [SIZE] [ROUNDS]   (defaults 256M 3; BUILD=build/release;
#        RATES="50000 150000"; SILENT=1000, 0 for none; HOLD=5)
source "$(dirname "$0")/lab_common.sh"
frow() { printf "%-30s %8s %11s %12s %8s %11s  %s\n" "$@"; }

size=${1:-256M}
rounds=${2:-3}
bytes=$(parse_size "$size")
[[ "$rounds" =~ ^[0-9]+$ ]] && [ "$rounds" -gt 0 ] || die "ROUNDS must be a whole number above 0"
flood=$build/tests/hello_flood
[ -x "$flood" ] || die "no $flood: build it with ninja -C $build hello_flood"
silent_tool=$build/tests/slow_connections
silent=${SILENT:-1000}
hold=${HOLD:-5}
[[ "$silent" =~ ^[0-9]+$ && "$hold" =~ ^[0-9]+$ ]] || die "SILENT and HOLD must be whole numbers"
((silent == 0)) || [ -x "$silent_tool" ] || die "no $silent_tool: build it with ninja -C $build slow_connections"
need cmp awk
make_tmp junk-flood
(umask 077 && "$ostrand" keygen >"$lab_tmp/lab.key")
mkdir -p "$lab_tmp/in"
src=$lab_tmp/big.bin
make_file "$src" "$bytes"

start_listener 127.0.0.1:0 --dir "$lab_tmp/in"
srv=$(listener_ostrand_pid)

# The most threads and descriptors `srv` had while the file $1 exists.
watch_threads() {
  local most=0 most_fd=0 n fds
  while [ -e "$1" ]; do
    n=$(awk '/^Threads:/ { print $2 }' "/proc/$srv/status" 2>/dev/null || echo 0)
    fds=$(ls "/proc/$srv/fd" 2>/dev/null | wc -l)
    ((n > most)) && most=$n
    ((fds > most_fd)) && most_fd=$fds
    echo "$most" >"$1.most"
    echo "$most_fd" >"$1.fds"
    sleep 0.05
  done
}

# The same flood aimed elsewhere, at a port a process holds and never reads: what the flood costs
# the machine (its sender, the kernel's receive path) before any listener looks at it.
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True); sys.stdout.close(); time.sleep(1e9)' >"$lab_tmp/deaf.port" &
lab_pids+=($!)
for _ in $(seq 100); do [ -s "$lab_tmp/deaf.port" ] && break; sleep 0.02; done
deaf_port=$(cat "$lab_tmp/deaf.port")

echo "Loopback, $(nproc) CPUs, $(uname -r); $size to a listener --dir; speed share = mean alone / this"
echo "\"elsewhere\": the flood goes to another port that nobody reads, not to the listener"
frow "run" "seconds" "speed share" "listener CPU" "threads" "descriptors" "notes"
alone=""
alone_tcp=""
runs=(0)
for rate in ${RATES:-50000 150000}; do runs+=("$rate" "elsewhere:$rate"); done
runs+=("tcp:0")
((silent > 0)) && runs+=("tcp:$silent")
for run in "${runs[@]}"; do
  transport=udp
  held=0
  rate=${run#elsewhere:}
  target=$listen_port
  [ "$run" != "$rate" ] && target=$deaf_port
  if [ "${run#tcp:}" != "$run" ]; then
    transport=tcp
    held=${run#tcp:}
    rate=0
  fi
  for round in $(seq "$rounds"); do
    fpid=""
    spid=""
    hold_note=""
    if ((held > 0)); then
      "$silent_tool" --to "127.0.0.1:$listen_port" --count "$held" >"$lab_tmp/silent.out" 2>&1 &
      spid=$!
      lab_pids+=("$spid")
      for _ in $(seq 100); do grep -q '^holding' "$lab_tmp/silent.out" && break; sleep 0.02; done
      sleep 0.5  # every connection is made and the cap is reached
      hold_before=$(proc_ticks "$srv")
      sleep "$hold"
      hold_after=$(proc_ticks "$srv")
      hold_cpu=$(awk -v t=$((hold_after - hold_before)) -v hz="$clk_tck" -v s="$hold" 'BEGIN { printf "%.3f", t / hz / s }')
      hold_note="$held silent connections: listener $hold_cpu of a core while held"
    fi
    if ((rate > 0)); then
      "$flood" --to "127.0.0.1:$target" --rate "$rate" >"$lab_tmp/flood.out" 2>&1 &
      fpid=$!
      lab_pids+=("$fpid")
      for _ in $(seq 100); do grep -q '^flooding' "$lab_tmp/flood.out" && break; sleep 0.02; done
      sleep 0.5  # the flood is at its rate before the copy begins
    fi
    warm "$src"
    : >"$lab_tmp/watching"
    watch_threads "$lab_tmp/watching" &
    wpid=$!
    before=$(proc_ticks "$srv")
    ok=1
    timed "$ostrand" cp --key-file "$lab_tmp/lab.key" -q --no-retry --transport "$transport" "$src" \
      "ostrand://127.0.0.1:$listen_port/" || ok=0
    after=$(proc_ticks "$srv")
    rm -f "$lab_tmp/watching"
    wait "$wpid" 2>/dev/null || true
    sent="-"
    if [ -n "$fpid" ]; then
      kill "$fpid" 2>/dev/null; wait "$fpid" 2>/dev/null || true
      sent=$(awk -v r="$rate" -v s="$ran_s" 'BEGIN { printf "~%d", r * s }')
    fi
    if [ -n "$spid" ]; then
      kill "$spid" 2>/dev/null; wait "$spid" 2>/dev/null || true
      reopened=$(sed -n 's/^reopened \([0-9]*\) in \([0-9.]*\) s$/\1 \2/p' "$lab_tmp/silent.out")
      hold_note+=", $(awk '{ if ($2 > 0) printf "%d", $1 / $2; else print "-" }' <<<"$reopened") closed/s"
    fi
    name="alone"
    ((rate > 0)) && name="flood $rate/s"
    [ "$target" = "$deaf_port" ] && name="flood $rate/s elsewhere"
    [ "$transport" = tcp ] && name="tcp alone"
    ((held > 0)) && name="tcp, $held silent"
    if ((ok == 0)); then
      cat "$lab_tmp/ran.err" >&2
      frow "$name #$round" FAILED - - - - "its error is above"
      continue
    fi
    note="same bytes"
    same_bytes "$src" "$lab_tmp/in/big.bin" || note="COPY DIFFERS"
    rm -f "$lab_tmp/in/big.bin"
    if [ "$transport" = tcp ]; then
      ((held == 0)) && alone_tcp+="$ran_s "
      base_of=$alone_tcp
      note+=${hold_note:+", $hold_note"}
    else
      ((rate == 0)) && alone+="$ran_s "
      base_of=$alone
      note+=", flood datagrams $sent"
    fi
    base=$(awk '{ s = 0; for (i = 1; i <= NF; i++) s += $i; if (NF) printf "%.3f", s / NF }' <<<"$base_of")
    share=$(awk -v a="$base" -v t="$ran_s" 'BEGIN { if (a > 0 && t > 0) printf "%.2f", a / t; else print "-" }')
    frow "$name #$round" "$ran_s" "$share" "$(ticks_to_s $((after - before)))" \
      "$(cat "$lab_tmp/watching.most" 2>/dev/null || echo -)" "$(cat "$lab_tmp/watching.fds" 2>/dev/null || echo -)" \
      "$note"
  done
done


#!/usr/bin/env bash
# A listener killed (SIGKILL) mid-upload and started again on its port: what the client's resumed
# try found kept, beside what the killed listener had on disk and the file's size.
# Usage: bench/listener_restart.sh [SIZE (256m)] [RATE (400m)] [KILL_AFTER_S (3)] [ROUNDS (3)]
# BUILD= picks another build folder.
source "$(dirname "$0")/lab_common.sh"
size=$(parse_size "${1:-256m}")
rate=${2:-400m}
kill_after=${3:-3}
rounds=${4:-3}
ostrand=${OSTRAND:-$ostrand}
need
make_tmp restart
(umask 077 && "$ostrand" keygen >"$lab_tmp/lab.key")
head -c "$size" /dev/urandom >"$lab_tmp/big.bin"
printf '%-6s %12s %14s %14s %8s\n' round size on_disk resumed seconds
for r in $(seq "$rounds"); do
  rm -rf "$lab_tmp/in" "$lab_tmp/state"
  mkdir -p "$lab_tmp/state"
  start_listener 127.0.0.1:0 --dir "$lab_tmp/in"
  port=$listen_port
  t0=$(now)
  "$ostrand" cp --key-file "$lab_tmp/lab.key" -q --transport udp --max-rate "$rate" --json "$lab_tmp/cp.json" \
    "$lab_tmp/big.bin" "ostrand://127.0.0.1:$port/big.bin" 2>"$lab_tmp/cp.err" &
  cp_pid=$!
  lab_pids+=("$cp_pid")
  sleep "$kill_after"
  kill -9 "$listen_pid"
  wait "$listen_pid" 2>/dev/null || true
  # The bytes the killed listener had placed, read before the next one touches the part.
  part="$lab_tmp/in/.big.bin.ostrand-part"
  on_disk=$( (cmp "$part" "$lab_tmp/big.bin" 2>/dev/null || true) | sed -n 's/.* byte \([0-9]*\),.*/\1/p')
  [ -n "$on_disk" ] && on_disk=$((on_disk - 1))
  [ -n "$on_disk" ] || on_disk=$size
  start_listener "127.0.0.1:$port" --dir "$lab_tmp/in"
  wait "$cp_pid" || die "the copy failed: $(cat "$lab_tmp/cp.err")"
  t1=$(now)
  printf '%-6s %12s %14s %14s %8s\n' "$r" "$size" "$on_disk" "$(json_num "$lab_tmp/cp.json" resumed_bytes)" \
    "$(minus "$t1" "$t0")"
  kill "$listen_pid" 2>/dev/null && wait "$listen_pid" 2>/dev/null || true
done

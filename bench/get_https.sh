#!/usr/bin/env bash
# `ostrand get` of one large package file from the HTTPS test server with 8 and 16 workers and with
# --lanes 1 (one stream), beside `curl -o` of the same file from the same server in the same run:
# over loopback, then through the link emulator between two network namespaces (1 Gbit/s, 50 ms
# each way, 1 % loss on the data direction). Each row: wall seconds, MB/s (10^6 bytes), the
# client's CPU seconds (user+system) and the test server's over that run. Every copy is compared
# with the source.
# Usage: bench/get_https.sh [SIZE] [EMULATED_SIZE] [LIMIT_S]
#   defaults 4G, 1G and 600 (a row on the emulated link stops after LIMIT_S seconds);
#   BUILD=build/release by default; LOOPBACK=0 skips loopback, EMULATED=0 the emulated link (which
#   needs root and `ip netns`).
source "$(dirname "$0")/lab_common.sh"

size=$(parse_size "${1:-4G}")
emu_size=$(parse_size "${2:-1G}")
limit=${3:-600}
testserver=$build/tests/testserver
linkemu=$build/tests/linkemu
need curl openssl cmp timeout
[ -x "$testserver" ] || die "no $testserver: build it with ./scripts/build.sh release"
make_tmp get-https

results=()
add() { results+=("$(printf "%-30s %10s %9s %9s %11s %11s  %s" "$@")"); }

# start_server PREFIX HOST: the test server (under PREFIX, e.g. "ip netns exec B") at HOST; sets
# srv_pid, srv_port and srv_control.
start_server() {
  local prefix=()
  if [ -n "$1" ]; then read -r -a prefix <<<"$1"; fi
  : >"$lab_tmp/server.out"
  "${prefix[@]}" "$testserver" --cert "$lab_tmp/pki/localhost.pem" --key "$lab_tmp/pki/localhost.key" --host "$2" \
    >"$lab_tmp/server.out" 2>&1 &
  srv_pid=$!
  lab_pids+=("$srv_pid")
  for _ in $(seq 200); do
    grep -q '^testserver ' "$lab_tmp/server.out" && break
    kill -0 "$srv_pid" 2>/dev/null || break
    sleep 0.05
  done
  srv_port=$(sed -n 's/^testserver https=\([0-9]*\) .*/\1/p' "$lab_tmp/server.out")
  srv_control=$(sed -n 's/.* control=\([0-9]*\)$/\1/p' "$lab_tmp/server.out")
  [ -n "$srv_port" ] || { cat "$lab_tmp/server.out" >&2; die "the test server did not start"; }
  "${prefix[@]}" curl -sS --fail --noproxy '*' -X POST "http://127.0.0.1:$srv_control/state" \
    -d "{\"packages\":{\"tok\":{\"subject\":\"bench\",\"files\":[{\"path\":\"big.bin\",\"source\":\"$lab_tmp/big.bin\"}]}}}" \
    >/dev/null
}

# row LABEL PREFIX BYTES COMMAND...: runs one download into $lab_tmp/out and records its row.
row_of() {
  local label=$1 prefix=$2 bytes=$3; shift 3
  local cmd=()
  if [ -n "$prefix" ]; then read -r -a cmd <<<"$prefix"; fi
  cmd+=("$@")
  rm -rf "$lab_tmp/out" "$lab_tmp/dl"
  mkdir -p "$lab_tmp/dl"
  sync
  local before after rc=0
  before=$(proc_ticks "$srv_pid")
  timed timeout "$limit" "${cmd[@]}" || rc=$?
  after=$(proc_ticks "$srv_pid")
  local got=$lab_tmp/out
  [ -e "$got" ] || got=$lab_tmp/dl/big.bin
  if [ "$rc" -ne 0 ]; then
    local why="failed (exit $rc)"
    [ "$rc" -eq 124 ] && why="stopped after ${limit}s"
    add "$label" "$ran_s" - "$ran_cpu" "$(ticks_to_s $((after - before)))" "" "$why"
    return
  fi
  local note=""
  cmp -s "$got" "$lab_tmp/big.bin" || note="COPY DIFFERS"
  add "$label" "$ran_s" "$(awk -v b="$bytes" -v s="$ran_s" 'BEGIN { printf "%.1f", b / s / 1e6 }')" "$ran_cpu" \
    "$(ticks_to_s $((after - before)))" "" "$note"
}

# all_rows PREFIX HOST BYTES: the four downloads from the server at HOST.
all_rows() {
  local prefix=$1 host=$2 bytes=$3
  local link="https://$host:$srv_port/r/tok"
  local file="https://$host:$srv_port/api/v1/r/tok/file?path=big.bin"
  local ca=$lab_tmp/pki/ca.pem
  for lanes in 8 16 1; do
    row_of "ostrand get --lanes $lanes" "$prefix" "$bytes" \
      "$ostrand" --ca-file "$ca" get "$link" "$lab_tmp/dl" --quiet --lanes "$lanes"
  done
  row_of "curl -o" "$prefix" "$bytes" curl -sS --fail --noproxy '*' --cacert "$ca" -o "$lab_tmp/out" "$file"
}

header() {
  echo
  echo "$1"
  printf "%-30s %10s %9s %9s %11s\n" "" "seconds" "MB/s" "CPU s" "server CPU s"
  for r in "${results[@]}"; do echo "$r"; done
  results=()
}

export PKI_EXTRA_SAN="IP:10.77.0.2"
"$lab_root/tests/tools/testserver/make_pki.sh" "$lab_tmp/pki" >/dev/null

if [ "${LOOPBACK:-1}" = 1 ]; then
  make_file "$lab_tmp/big.bin" "$size"
  warm "$lab_tmp/big.bin"
  start_server "" 127.0.0.1
  all_rows "" 127.0.0.1 "$size"
  kill "$srv_pid" 2>/dev/null; wait "$srv_pid" 2>/dev/null || true
  header "loopback, $(numfmt --to=iec "$size") file, HTTPS (TLS 1.3), $(nproc) CPUs"
fi

if [ "${EMULATED:-1}" = 1 ]; then
  need_root
  [ -x "$linkemu" ] || die "no $linkemu: build it with ./scripts/build.sh release"
  make_file "$lab_tmp/big.bin" "$emu_size"
  warm "$lab_tmp/big.bin"
  a="ostg$$a" b="ostg$$b"
  # The server in B sends the data to the client in A: "rev" is the data direction.
  : >"$lab_tmp/emu.out"
  "$linkemu" tun --ns "$a,$b" --fwd "rate=1g,delay=50ms" --rev "rate=1g,delay=50ms,loss=0.01" \
    >"$lab_tmp/emu.out" 2>&1 &
  emu_pid=$!
  lab_pids+=("$emu_pid")
  for _ in $(seq 200); do grep -q '^ready ' "$lab_tmp/emu.out" && break; sleep 0.05; done
  grep -q '^ready ' "$lab_tmp/emu.out" || { cat "$lab_tmp/emu.out" >&2; die "the link emulator did not start"; }
  for ns in "$a" "$b"; do ip netns exec "$ns" ip link set lemu0 txqueuelen 20000; done
  start_server "ip netns exec $b" 10.77.0.2
  all_rows "ip netns exec $a" 10.77.0.2 "$emu_size"
  header "emulated link: 1 Gbit/s, 50 ms each way, 1 % loss toward the client; $(numfmt --to=iec "$emu_size") file"
fi

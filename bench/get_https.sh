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
need curl openssl cmp timeout
[ -x "$testserver" ] || die "no $testserver: build it with ./scripts/build.sh release"
make_tmp get-https

results=()
add() { results+=("$(printf "%-30s %10s %9s %9s %11s %11s  %s" "$@")"); }

# start_server PREFIX HOST: the test server (under PREFIX) at HOST serving big.bin as package "tok"
# (see start_test_server).
start_server() {
  start_test_server "$@"
  server_control POST /state "{\"packages\":{\"tok\":{\"subject\":\"bench\",\"files\":[{\"path\":\"big.bin\",\"source\":\"$lab_tmp/big.bin\"}]}}}" \
    >/dev/null
}

# row LABEL PREFIX BYTES COMMAND...: runs one download into $lab_tmp/out and records its row.
row_of() {
  local label=$1 prefix=$2 bytes=$3; shift 3
  rm -rf "$lab_tmp/out" "$lab_tmp/dl"
  mkdir -p "$lab_tmp/dl"
  sync
  local before after
  before=$(proc_ticks "$srv_pid")
  timed_within "$prefix" "$@" || true
  after=$(proc_ticks "$srv_pid")
  local got=$lab_tmp/out
  [ -e "$got" ] || got=$lab_tmp/dl/big.bin
  if [ -n "$ran_why" ]; then
    add "$label" "$ran_s" - "$ran_cpu" "$(ticks_to_s $((after - before)))" "" "$ran_why"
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

make_test_pki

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
  make_file "$lab_tmp/big.bin" "$emu_size"
  warm "$lab_tmp/big.bin"
  a="ostg$$a" b="ostg$$b"
  # The server in B sends the data to the client in A: "rev" is the data direction.
  start_link_emulator "$a" "$b" --fwd "rate=1g,delay=50ms" --rev "rate=1g,delay=50ms,loss=0.01"
  start_server "ip netns exec $b" 10.77.0.2
  all_rows "ip netns exec $a" 10.77.0.2 "$emu_size"
  header "emulated link: 1 Gbit/s, 50 ms each way, 1 % loss toward the client; $(numfmt --to=iec "$emu_size") file"
fi

#!/usr/bin/env bash
# cp --ticket over HTTPS against the HTTPS test server: the ranged download of one large file on
# 1, 8 and 16 connections beside `curl -o` of the same content endpoint (one connection), and the
# part upload on 8 connections beside `curl -T` of the whole file as one part, all in the same run;
# over loopback, then (as root) through the link emulator between two network namespaces (1 Gbit/s,
# 50 ms each way, 1 % loss). Each row: wall seconds, MB/s (10^6 bytes), the client's CPU seconds
# and the test server's. Every copy is compared with the source.
# Usage: bench/ticket_https.sh [SIZE] [EMULATED_SIZE] [LIMIT_S]
#   defaults 4G, 1G and 600; BUILD=build/release by default; LOOPBACK=0 or EMULATED=0 skip a part.
source "$(dirname "$0")/lab_common.sh"

size=$(parse_size "${1:-4G}")
emu_size=$(parse_size "${2:-1G}")
limit=${3:-600}
testserver=$build/tests/testserver
linkemu=$build/tests/linkemu
need curl openssl cmp timeout b3sum
[ -x "$testserver" ] || die "no $testserver: build it with ./scripts/build.sh release"
make_tmp ticket-https

results=()
add() { results+=("$(printf "%-34s %10s %9s %9s %11s  %s" "$@")"); }

# start_server PREFIX HOST: the test server (under PREFIX) at HOST, offering HTTPS ticket transfers
# (see start_test_server).
start_server() {
  start_test_server "$@"
  control POST /state '{"version":{"version":"2.16.0","minClient":{"cli":"2.0.0","desktop":"2.0.0"},"capabilities":["ticket-https"]}}' >/dev/null
}

control() { server_control "$@"; }

# mint JSON: prints the ticket text.
mint() { control POST /tickets "$1" | sed -n 's/.*"ticket":"\([^"]*\)".*/\1/p'; }

# row LABEL PREFIX BYTES GOT SOURCE COMMAND...
row_of() {
  local label=$1 prefix=$2 bytes=$3 got=$4 src=$5; shift 5
  local cmd=()
  if [ -n "$prefix" ]; then read -r -a cmd <<<"$prefix"; fi
  cmd+=("$@")
  sync
  local before after rc=0
  before=$(proc_ticks "$srv_pid")
  timed timeout "$limit" "${cmd[@]}" || rc=$?
  after=$(proc_ticks "$srv_pid")
  if [ "$rc" -ne 0 ]; then
    local why="failed (exit $rc)"
    [ "$rc" -eq 124 ] && why="stopped after ${limit}s"
    cat "$lab_tmp/ran.out" "$lab_tmp/ran.err" >&2
    add "$label" "$ran_s" - "$ran_cpu" "$(ticks_to_s $((after - before)))" "$why"
    return
  fi
  local note=""
  cmp -s "$got" "$src" || note="COPY DIFFERS"
  add "$label" "$ran_s" "$(awk -v b="$bytes" -v s="$ran_s" 'BEGIN { printf "%.1f", b / s / 1e6 }')" "$ran_cpu" \
    "$(ticks_to_s $((after - before)))" "$note"
}

all_rows() {
  local prefix=$1 host=$2 bytes=$3
  local ca=$lab_tmp/pki/ca.pem base="https://$host:$srv_port"
  mkdir -p "$lab_tmp/store"
  cp --reflink=auto "$lab_tmp/big.bin" "$lab_tmp/store/big.bin"
  for lanes in 1 8 16; do
    rm -rf "$lab_tmp/dl"; mkdir -p "$lab_tmp/dl"
    local t
    t=$(mint "{\"root\":\"$lab_tmp/store\",\"v\":1,\"d\":\"download\",\"n\":\"big.bin\",\"host\":\"$host:$srv_port\"}")
    row_of "ostrand download --lanes $lanes" "$prefix" "$bytes" "$lab_tmp/dl/big.bin" "$lab_tmp/big.bin" \
      "$ostrand" --ca-file "$ca" cp --quiet --transport https --lanes "$lanes" --ticket "$t" "$lab_tmp/dl/"
  done
  rm -f "$lab_tmp/out"
  local t
  t=$(mint "{\"root\":\"$lab_tmp/store\",\"v\":1,\"d\":\"download\",\"n\":\"big.bin\",\"host\":\"$host:$srv_port\"}")
  row_of "curl -o (one connection)" "$prefix" "$bytes" "$lab_tmp/out" "$lab_tmp/big.bin" \
    curl -sS --fail --noproxy '*' --cacert "$ca" -H "x-ostrand-ticket: $(token_of "$t")" -o "$lab_tmp/out" \
    "$base/api/v1/transfers/ticket/content"

  control POST /state "{\"version\":{\"version\":\"2.16.0\",\"minClient\":{\"cli\":\"2.0.0\",\"desktop\":\"2.0.0\"},\"capabilities\":[\"ticket-https\"]},\"ticket_https\":{\"partBytes\":8388608,\"maxInFlight\":8}}" >/dev/null
  rm -rf "$lab_tmp/up"; mkdir -p "$lab_tmp/up"
  t=$(mint "{\"root\":\"$lab_tmp/up\",\"v\":1,\"d\":\"upload\",\"n\":\"a.bin\",\"host\":\"$host:$srv_port\"}")
  row_of "ostrand upload --lanes 8" "$prefix" "$bytes" "$lab_tmp/up/a.bin" "$lab_tmp/big.bin" \
    "$ostrand" --ca-file "$ca" cp --quiet --transport https --lanes 8 --ticket "$t" "$lab_tmp/big.bin"
  # curl -T: the whole file as the single part of an upload, then its finish.
  control POST /state "{\"ticket_https\":{\"partBytes\":$bytes,\"maxInFlight\":1}}" >/dev/null
  t=$(mint "{\"root\":\"$lab_tmp/up\",\"v\":1,\"d\":\"upload\",\"n\":\"b.bin\",\"host\":\"$host:$srv_port\"}")
  local tok id sum
  tok=$(token_of "$t")
  id=$(upload_create "$base" "$ca" "$tok" "$bytes" "${prefix_cmd[@]}")
  sum=$(b3sum --no-names "$lab_tmp/big.bin")
  row_of "curl -T (one part, one connection)" "$prefix" "$bytes" "$lab_tmp/up/.b.bin.ostrand-part" "$lab_tmp/big.bin" \
    curl -sS --fail --noproxy '*' --cacert "$ca" -H "x-ostrand-ticket: $tok" -T "$lab_tmp/big.bin" -o /dev/null \
    "$base/api/v1/transfers/ticket/uploads/$id/part/0?checksum=$sum"
  rm -rf "$lab_tmp/store" "$lab_tmp/up" "$lab_tmp/dl" "$lab_tmp/out"
}

header() {
  echo
  echo "$1"
  printf "%-34s %10s %9s %9s %11s\n" "" "seconds" "MB/s" "CPU s" "server CPU s"
  for r in "${results[@]}"; do echo "$r"; done
  results=()
}

make_test_pki
prefix_cmd=()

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
  a="ostt$$a" b="ostt$$b"
  start_link_emulator "$a" "$b" --fwd "rate=1g,delay=50ms,loss=0.01" --rev "rate=1g,delay=50ms,loss=0.01"
  start_server "ip netns exec $b" 10.77.0.2
  prefix_cmd=(ip netns exec "$a")
  all_rows "ip netns exec $a" 10.77.0.2 "$emu_size"
  header "emulated link: 1 Gbit/s, 50 ms each way, 1 % loss; $(numfmt --to=iec "$emu_size") file"
fi

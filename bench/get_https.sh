#!/usr/bin/env bash
# `ostrand get` of one large package file from the HTTPS test server with 8 and 16 workers and with
# --lanes 1 (one stream), beside `curl -o` of the same file from the same server in the same run:
# over loopback, then through the link emulator between two network namespaces (1 Gbit/s, 50 ms
# each way, 1 % loss on the data direction). Each row: wall seconds, MB/s (10^6 bytes), the
# client's CPU seconds (user+system) and the test server's over that run. Every copy is compared
# with the source.
# Then, in the same run, `get` of a package of MANY small files (2000 of 16 KiB by default) with
# the default workers and with --lanes 1 (one file after another), beside `curl --parallel` (8 at
# a time, as the default workers) and plain curl (one after another on one connection) of the same
# files; the rows compare every file with its source.
# On loopback, also `get` of OWN of those files (200 by default) over the data port, in one ticket
# and on a ticket each (the server refusing the one ticket), beside `get` over HTTPS and
# `curl --parallel` of the same files.
# Usage: bench/get_https.sh [SIZE] [EMULATED_SIZE] [LIMIT_S]
#   defaults 4G, 1G and 600 (a row on the emulated link stops after LIMIT_S seconds);
#   BUILD=build/release by default; LOOPBACK=0 skips loopback, EMULATED=0 the emulated link (which
#   needs root and `ip netns`); MANY=0 skips the small files, MANY_BYTES sets their size; OWN=0
#   skips the data port's rows.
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
  server_control POST /state "{\"packages\":{\"tok\":{\"subject\":\"bench\",\"files\":[{\"path\":\"big.bin\",\"source\":\"$lab_tmp/big.bin\"}]},\"many\":{\"subject\":\"many\",\"dir\":\"$lab_tmp/many\"},
    \"own\":{\"subject\":\"own\",\"dir\":\"$lab_tmp/own\"},
    \"port\":{\"subject\":\"port\",\"dir\":\"$lab_tmp/own\",\"fastPath\":true,\"stage\":\"$lab_tmp/stage\"},
    \"apart\":{\"subject\":\"apart\",\"dir\":\"$lab_tmp/own\",\"fastPath\":true,\"stage\":\"$lab_tmp/stage\",
      \"groupTicket\":{\"status\":422}}}}" \
    >/dev/null
}

# many_row LABEL PREFIX BYTES COMMAND...: one download of the small files into $lab_tmp/dl, and its
# row.
many_row() {
  local label=$1 prefix=$2 bytes=$3; shift 3
  rm -rf "$lab_tmp/dl"
  mkdir -p "$lab_tmp/dl"
  sync
  local before after note=""
  before=$(proc_ticks "$srv_pid")
  timed_within "$prefix" "$@" || true
  after=$(proc_ticks "$srv_pid")
  if [ -n "$ran_why" ]; then
    add "$label" "$ran_s" - "$ran_cpu" "$(ticks_to_s $((after - before)))" "" "$ran_why"
    return
  fi
  diff -rq "$lab_tmp/dl" "${many_dir:-$lab_tmp/many}" >/dev/null 2>&1 || note="COPY DIFFERS"
  add "$label" "$ran_s" "$(awk -v b="$bytes" -v s="$ran_s" 'BEGIN { printf "%.1f", b / s / 1e6 }')" "$ran_cpu" \
    "$(ticks_to_s $((after - before)))" "" "$note"
}

# many_rows PREFIX HOST N BYTES: the small files' downloads from the server at HOST.
many_rows() {
  local prefix=$1 host=$2 n=$3 bytes=$4
  local link="https://$host:$srv_port/r/many" ca=$lab_tmp/pki/ca.pem cfg=$lab_tmp/many.curl i
  : >"$cfg"
  for ((i = 0; i < n; i++)); do
    printf 'url = "https://%s:%s/api/v1/r/many/file?path=f%05d.bin"\noutput = "%s/dl/f%05d.bin"\n' \
      "$host" "$srv_port" "$i" "$lab_tmp" "$i" >>"$cfg"
  done
  many_row "ostrand get ($n files)" "$prefix" "$bytes" "$ostrand" --ca-file "$ca" get "$link" "$lab_tmp/dl" --quiet
  many_row "ostrand get --lanes 1" "$prefix" "$bytes" "$ostrand" --ca-file "$ca" get "$link" "$lab_tmp/dl" --quiet --lanes 1
  many_row "curl --parallel (8)" "$prefix" "$bytes" \
    curl -sS --fail --noproxy '*' --cacert "$ca" --parallel --parallel-max 8 -K "$cfg"
  many_row "curl, one after another" "$prefix" "$bytes" curl -sS --fail --noproxy '*' --cacert "$ca" -K "$cfg"
}

# own_rows HOST N BYTES: the first N small files over the data port, in one ticket and on a ticket
# each, beside HTTPS and curl --parallel, on loopback.
own_rows() {
  local host=$1 n=$2 bytes=$3 ca=$lab_tmp/pki/ca.pem cfg=$lab_tmp/own.curl i
  local base="https://$host:$srv_port/r"
  : >"$cfg"
  for ((i = 0; i < n; i++)); do
    printf 'url = "https://%s:%s/api/v1/r/own/file?path=f%05d.bin"\noutput = "%s/dl/f%05d.bin"\n' \
      "$host" "$srv_port" "$i" "$lab_tmp" "$i" >>"$cfg"
  done
  many_dir=$lab_tmp/own
  many_row "get, data port, one ticket" "" "$bytes" "$ostrand" --ca-file "$ca" get "$base/port" "$lab_tmp/dl" --quiet
  many_row "get, data port, a ticket each" "" "$bytes" "$ostrand" --ca-file "$ca" get "$base/apart" "$lab_tmp/dl" --quiet
  many_row "get over HTTPS" "" "$bytes" "$ostrand" --ca-file "$ca" get "$base/own" "$lab_tmp/dl" --quiet
  many_row "curl --parallel (8)" "" "$bytes" \
    curl -sS --fail --noproxy '*' --cacert "$ca" --parallel --parallel-max 8 -K "$cfg"
  many_dir=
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

many=${MANY:-2000}
many_bytes=$(parse_size "${MANY_BYTES:-16K}")
mkdir -p "$lab_tmp/many"
if [ "$many" -gt 0 ]; then
  make_file "$lab_tmp/many.src" "$((many * many_bytes))"
  split -a 5 -d -b "$many_bytes" --additional-suffix=.bin "$lab_tmp/many.src" "$lab_tmp/many/f"
  rm -f "$lab_tmp/many.src"
fi
# Each ticket of the test server keeps a data port of its own open: a ticket each for a few files.
own=${OWN:-200}
[ "$own" -le "$many" ] || own=$many
mkdir -p "$lab_tmp/own"
for ((i = 0; i < own; i++)); do cp "$(printf '%s/many/f%05d.bin' "$lab_tmp" "$i")" "$lab_tmp/own/"; done

if [ "${LOOPBACK:-1}" = 1 ]; then
  make_file "$lab_tmp/big.bin" "$size"
  warm "$lab_tmp/big.bin"
  start_server "" 127.0.0.1
  all_rows "" 127.0.0.1 "$size"
  header "loopback, $(numfmt --to=iec "$size") file, HTTPS (TLS 1.3), $(nproc) CPUs"
  if [ "$many" -gt 0 ]; then
    many_rows "" 127.0.0.1 "$many" "$((many * many_bytes))"
    header "loopback, $many files of $(numfmt --to=iec "$many_bytes"), HTTPS (TLS 1.3)"
  fi
  if [ "$own" -gt 0 ]; then
    own_rows 127.0.0.1 "$own" "$((own * many_bytes))"
    header "loopback, $own files of $(numfmt --to=iec "$many_bytes"), over the data port and HTTPS"
  fi
  kill "$srv_pid" 2>/dev/null; wait "$srv_pid" 2>/dev/null || true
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
  if [ "$many" -gt 0 ]; then
    many_rows "ip netns exec $a" 10.77.0.2 "$many" "$((many * many_bytes))"
    header "emulated link: $many files of $(numfmt --to=iec "$many_bytes")"
  fi
fi

#!/usr/bin/env bash
# Server transfers against the test server, each beside what a user would pick instead, in the same
# run: `ostrand get` of a package of 8 files over the data port (one ticket for all of them) beside
# `ostrand get --https-only` (the link's HTTPS ranges); `ostrand get` and `ostrand send` of one
# space file beside `ostrand cp --ticket` of the same file (same road, same data port). Over
# loopback, then through the link emulator between two network namespaces (1 Gbit/s, 50 ms each
# way, 1 % loss both ways). Each row: wall seconds and goodput; every copy is compared with its
# source.
# Usage: bench/server_transfers.sh [FILE_SIZE] [SPACE_SIZE] [LIMIT_S]
#   defaults 512M (each of the 8 package files), 4G and 600 (a row stops after LIMIT_S seconds);
#   BUILD=build/release by default; LOOPBACK=0 or EMULATED=0 skips that part (the emulated link
#   needs root and `ip netns`).
source "$(dirname "$0")/lab_common.sh"

file_size=$(parse_size "${1:-512M}")
space_size=$(parse_size "${2:-4G}")
limit=${3:-600}
need curl openssl cmp timeout python3
[ -x "$testserver" ] || die "no $testserver: build it with ./scripts/build.sh release"
make_tmp server-transfers

results=()
add() { results+=("$(printf "%-38s %9s %9s  %s" "$@")"); }

# start_server PREFIX HOST: the test server (under PREFIX) at HOST with the bench's package, key and
# space (see start_test_server).
start_server() {
  start_test_server "$@"
  server_control POST /state "{\"packages\":{\"tok\":{\"subject\":\"bench\",\"dir\":\"$lab_tmp/pkg\",\"fastPath\":true,
    \"stage\":\"$lab_tmp/stage\"}},\"keys\":[\"k1\"],
    \"spaces\":[{\"id\":\"sp1\",\"name\":\"Bench\",\"kind\":\"shared\",\"level\":\"edit\"}],
    \"spaceRoots\":{\"sp1\":\"$lab_tmp/store\"}}" >/dev/null
}

# one LABEL PREFIX BYTES CHECK command...: one run and its row; CHECK compares what arrived.
one() {
  local label=$1 prefix=$2 bytes=$3 check=$4; shift 4
  sync
  if ! timed_within "$prefix" "$@"; then
    tail -3 "$lab_tmp/ran.err" >&2
    add "$label" "$ran_s" - "$ran_why"
    return
  fi
  local note="same bytes"
  eval "$check" || note="COPY DIFFERS"
  add "$label" "$ran_s" "$(gbps "$bytes" "$ran_s")" "$note"
}

same_package() {
  local f
  for f in "$lab_tmp"/pkg/*.bin; do cmp -s "$f" "$lab_tmp/dl/$(basename "$f")" || return 1; done
}

all_rows() {
  local prefix=$1 host=$2 ca=$lab_tmp/pki/ca.pem pkg_bytes=$((8 * file_size))
  local link="https://$host:$srv_port/r/tok"
  local env=(env "OSTRAND_SERVER=https://$host:$srv_port" OSTRAND_TOKEN=k1)
  rm -rf "$lab_tmp/dl"
  one "get, 8 files over the data port" "$prefix" "$pkg_bytes" same_package \
    "$ostrand" --ca-file "$ca" get -q "$link" "$lab_tmp/dl"
  rm -rf "$lab_tmp/dl" "$lab_tmp/stage"
  one "get --https-only, 8 files" "$prefix" "$pkg_bytes" same_package \
    "$ostrand" --ca-file "$ca" get -q --https-only "$link" "$lab_tmp/dl"
  rm -rf "$lab_tmp/dl"

  mkdir -p "$lab_tmp/store" "$lab_tmp/dl"
  cp "$lab_tmp/space.bin" "$lab_tmp/store/space.bin"
  one "get Bench:/space.bin" "$prefix" "$space_size" 'cmp -s "$lab_tmp/space.bin" "$lab_tmp/dl/space.bin"' \
    "${env[@]}" "$ostrand" --ca-file "$ca" get -q "Bench:/space.bin" "$lab_tmp/dl/"
  rm -f "$lab_tmp/dl/space.bin"
  local ticket
  ticket=$(server_control POST /tickets "{\"root\":\"$lab_tmp/store\",\"v\":1,\"d\":\"download\",\"n\":\"space.bin\"}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["ticket"])')
  one "cp --ticket (download)" "$prefix" "$space_size" 'cmp -s "$lab_tmp/space.bin" "$lab_tmp/dl/space.bin"' \
    "$ostrand" --ca-file "$ca" cp -q --ticket "$ticket" "$lab_tmp/dl/"
  rm -f "$lab_tmp/dl/space.bin" "$lab_tmp/store/space.bin"
  one "send Bench:/in/space.bin" "$prefix" "$space_size" 'cmp -s "$lab_tmp/space.bin" "$lab_tmp/store/in/space.bin"' \
    "${env[@]}" "$ostrand" --ca-file "$ca" send -q "Bench:/in/space.bin" "$lab_tmp/space.bin"
  rm -rf "$lab_tmp/store/in"
  ticket=$(server_control POST /tickets "{\"root\":\"$lab_tmp/store\",\"v\":1,\"d\":\"upload\",\"n\":\"in/space.bin\"}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["ticket"])')
  one "cp --ticket (upload)" "$prefix" "$space_size" 'cmp -s "$lab_tmp/space.bin" "$lab_tmp/store/in/space.bin"' \
    "$ostrand" --ca-file "$ca" cp -q --ticket "$ticket" "$lab_tmp/space.bin"
  rm -rf "$lab_tmp/store/in"
}

header() {
  echo
  echo "$1"
  printf "%-38s %9s %9s\n" "" "seconds" "Gb/s"
  for r in "${results[@]}"; do echo "$r"; done
  results=()
}

make_test_pki
mkdir -p "$lab_tmp/pkg"
for i in 1 2 3 4 5 6 7 8; do make_file "$lab_tmp/pkg/f$i.bin" "$file_size"; done
make_file "$lab_tmp/space.bin" "$space_size"
sizes="8 x $(numfmt --to=iec "$file_size") package, $(numfmt --to=iec "$space_size") space file"

if [ "${LOOPBACK:-1}" = 1 ]; then
  start_server "" 127.0.0.1
  all_rows "" 127.0.0.1
  header "loopback, $sizes, $(nproc) CPUs"
  kill "$srv_pid" 2>/dev/null || true
fi

if [ "${EMULATED:-1}" = 1 ]; then
  need_root
  a="osts$$a" b="osts$$b"
  start_link_emulator "$a" "$b" --fwd "rate=1g,delay=50ms,loss=0.01" --rev "rate=1g,delay=50ms,loss=0.01"
  start_server "ip netns exec $b" 10.77.0.2
  all_rows "ip netns exec $a" 10.77.0.2
  header "emulated link: 1 Gbit/s, 50 ms each way, 1 % loss both ways; $sizes"
fi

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
testserver=$build/tests/testserver
need curl openssl cmp timeout python3
[ -x "$testserver" ] || die "no $testserver: build it with ./scripts/build.sh release"
make_tmp server-transfers

results=()
add() { results+=("$(printf "%-38s %9s %9s  %s" "$@")"); }

# start_server PREFIX HOST: the test server (under PREFIX) at HOST; sets srv_pid, srv_port,
# srv_control and srv_prefix.
start_server() {
  local prefix=()
  if [ -n "$1" ]; then read -r -a prefix <<<"$1"; fi
  "${prefix[@]}" "$testserver" --cert "$lab_tmp/pki/localhost.pem" --key "$lab_tmp/pki/localhost.key" --host "$2" \
    >"$lab_tmp/server.out" 2>&1 &
  srv_pid=$!
  lab_pids+=("$srv_pid")
  for _ in $(seq 200); do grep -q '^testserver ' "$lab_tmp/server.out" && break; sleep 0.05; done
  srv_port=$(sed -n 's/^testserver https=\([0-9]*\) .*/\1/p' "$lab_tmp/server.out")
  srv_control=$(sed -n 's/.* control=\([0-9]*\)$/\1/p' "$lab_tmp/server.out")
  [ -n "$srv_control" ] || { cat "$lab_tmp/server.out" >&2; die "the test server did not start"; }
  srv_prefix=$1
  control POST /state "{\"packages\":{\"tok\":{\"subject\":\"bench\",\"dir\":\"$lab_tmp/pkg\",\"fastPath\":true,
    \"stage\":\"$lab_tmp/stage\"}},\"keys\":[\"k1\"],
    \"spaces\":[{\"id\":\"sp1\",\"name\":\"Bench\",\"kind\":\"shared\",\"level\":\"edit\"}],
    \"spaceRoots\":{\"sp1\":\"$lab_tmp/store\"}}" >/dev/null
}

control() {
  local prefix=()
  if [ -n "$srv_prefix" ]; then read -r -a prefix <<<"$srv_prefix"; fi
  "${prefix[@]}" curl -sS --fail --noproxy '*' -X "$1" "http://127.0.0.1:$srv_control$2" ${3:+-d "$3"}
}

# one LABEL PREFIX BYTES CHECK command...: one run and its row; CHECK compares what arrived.
one() {
  local label=$1 prefix=$2 bytes=$3 check=$4; shift 4
  local cmd=()
  if [ -n "$prefix" ]; then read -r -a cmd <<<"$prefix"; fi
  cmd+=("$@")
  sync
  local rc=0
  timed timeout "$limit" "${cmd[@]}" || rc=$?
  if [ "$rc" -ne 0 ]; then
    local why="failed (exit $rc)"
    [ "$rc" -eq 124 ] && why="stopped after ${limit}s"
    tail -3 "$lab_tmp/ran.err" >&2
    add "$label" "$ran_s" - "$why"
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
  ticket=$(control POST /tickets "{\"root\":\"$lab_tmp/store\",\"v\":1,\"d\":\"download\",\"n\":\"space.bin\"}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["ticket"])')
  one "cp --ticket (download)" "$prefix" "$space_size" 'cmp -s "$lab_tmp/space.bin" "$lab_tmp/dl/space.bin"' \
    "$ostrand" --ca-file "$ca" cp -q --ticket "$ticket" "$lab_tmp/dl/"
  rm -f "$lab_tmp/dl/space.bin" "$lab_tmp/store/space.bin"
  one "send Bench:/in/space.bin" "$prefix" "$space_size" 'cmp -s "$lab_tmp/space.bin" "$lab_tmp/store/in/space.bin"' \
    "${env[@]}" "$ostrand" --ca-file "$ca" send -q "Bench:/in/space.bin" "$lab_tmp/space.bin"
  rm -rf "$lab_tmp/store/in"
  ticket=$(control POST /tickets "{\"root\":\"$lab_tmp/store\",\"v\":1,\"d\":\"upload\",\"n\":\"in/space.bin\"}" |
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

export PKI_EXTRA_SAN="IP:10.77.0.2"
"$lab_root/tests/tools/testserver/make_pki.sh" "$lab_tmp/pki" >/dev/null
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
  [ -x "$linkemu" ] || die "no $linkemu: build it with ./scripts/build.sh release"
  a="osts$$a" b="osts$$b"
  : >"$lab_tmp/emu.out"
  "$linkemu" tun --ns "$a,$b" --fwd "rate=1g,delay=50ms,loss=0.01" --rev "rate=1g,delay=50ms,loss=0.01" \
    >"$lab_tmp/emu.out" 2>&1 &
  emu_pid=$!
  lab_pids+=("$emu_pid")
  for _ in $(seq 200); do grep -q '^ready ' "$lab_tmp/emu.out" && break; sleep 0.05; done
  grep -q '^ready ' "$lab_tmp/emu.out" || { cat "$lab_tmp/emu.out" >&2; die "the link emulator did not start"; }
  for ns in "$a" "$b"; do ip netns exec "$ns" ip link set lemu0 txqueuelen 20000; done
  start_server "ip netns exec $b" 10.77.0.2
  all_rows "ip netns exec $a" 10.77.0.2
  header "emulated link: 1 Gbit/s, 50 ms each way, 1 % loss both ways; $sizes"
fi

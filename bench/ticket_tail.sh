#!/usr/bin/env bash
# A version-1 ticket download of one large file over UDP, with and without the HTTPS tail beside
# it (the test server offering "multi-route" or not), through the link emulator between two
# network namespaces (1 Gbit/s, 50 ms each way, 1 % loss; TCP with the kernel's BBR), beside scp of
# the same file over the same link in the same run. Each row: wall seconds, MB/s (10^6 bytes) and,
# for the tail, its share of the file (the ranges it asked the server for), and the routes the run
# report names. Files under 64 MiB go over HTTPS alone. Every copy is compared with the source.
# Needs root.
# Usage: bench/ticket_tail.sh [SIZE] [LIMIT_S]   defaults 512M and 600; BUILD=build/release by default.
source "$(dirname "$0")/lab_common.sh"

size=$(parse_size "${1:-512M}")
limit=${2:-600}
testserver=$build/tests/testserver
linkemu=$build/tests/linkemu
need cmp timeout curl scp ssh ssh-keygen
need_root
[ -x "$testserver" ] || die "no $testserver: build it with ./scripts/build.sh release"
make_tmp ticket-tail

rows=()
add() { rows+=("$(printf "%-36s %10s %9s %12s  %-14s %s" "$@")"); }

state() {
  local caps='"ticket-https","data-probe","route-handoff"'
  [ "$1" = tail ] && caps="$caps,\"multi-route\""
  server_control POST /state "{\"version\":{\"version\":\"2.16.0\",\"minClient\":{\"cli\":\"2.0.0\",\"desktop\":\"2.0.0\"},\"capabilities\":[$caps]}}" >/dev/null
}
mint() { server_control POST /tickets "$1" | sed -n 's/.*"ticket":"\([^"]*\)".*/\1/p'; }

# Bytes of the content ranges the test server was asked for since its log was cleared.
ranges_asked() {
  server_control GET /log | tr '{' '\n' | sed -n 's/.*"range","bytes=\([0-9]*\)-\([0-9]*\)".*/\1 \2/p' |
    awk '{ n += $2 - $1 + 1 } END { print n + 0 }'
}

# ostrand_row LABEL MODE: one download of the store's file into a fresh folder in namespace A.
ostrand_row() {
  local label=$1 mode=$2 t
  state "$mode"
  server_control POST /log/clear "null" >/dev/null
  rm -rf "$lab_tmp/dl"; mkdir -p "$lab_tmp/dl"
  t=$(mint "{\"root\":\"$lab_tmp/store\",\"v\":1,\"d\":\"download\",\"n\":\"big.bin\",\"host\":\"10.77.0.2:$srv_port\"}")
  sync
  if ! timed_within "ip netns exec $ns_a" "$ostrand" --ca-file "$lab_tmp/pki/ca.pem" cp --quiet \
    --json "$lab_tmp/report.json" --ticket "$t" "$lab_tmp/dl/"; then
    add "$label" "$ran_s" - - - "$ran_why"
    return
  fi
  local routes
  routes=$(tr -d ' \n"' <"$lab_tmp/report.json" | sed -n 's/.*routes:\[\([^]]*\)\].*/\1/p')
  local note="" share=-
  cmp -s "$lab_tmp/dl/big.bin" "$lab_tmp/big.bin" || note="COPY DIFFERS"
  [ "$mode" = tail ] && share=$(awk -v a="$(ranges_asked)" -v s="$size" 'BEGIN { printf "%.1f %%", 100 * a / s }')
  add "$label" "$ran_s" "$(awk -v b="$size" -v s="$ran_s" 'BEGIN { printf "%.1f", b / s / 1e6 }')" "$share" "$routes" "$note"
}

make_test_pki
make_file "$lab_tmp/big.bin" "$size"
mkdir -p "$lab_tmp/store"
cp --reflink=auto "$lab_tmp/big.bin" "$lab_tmp/store/big.bin"
warm "$lab_tmp/store/big.bin"

ns_a="osttl$$a" ns_b="osttl$$b"
start_link_emulator "$ns_a" "$ns_b" --fwd "rate=1g,delay=50ms,loss=0.01" --rev "rate=1g,delay=50ms,loss=0.01"
for ns in "$ns_a" "$ns_b"; do ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control=bbr; done
start_test_server "ip netns exec $ns_b" 10.77.0.2

ostrand_row "ostrand UDP alone" plain
ostrand_row "ostrand UDP + HTTPS tail" tail

start_sshd 10.77.0.2 2222 ip netns exec "$ns_b"
rm -f "$lab_tmp/scp.bin"
sync
if timed_within "ip netns exec $ns_a" scp -q -c aes128-gcm@openssh.com -P 2222 "${ssh_opts[@]}" \
  "$(id -un)@10.77.0.2:$lab_tmp/store/big.bin" "$lab_tmp/scp.bin"; then
  note=""
  cmp -s "$lab_tmp/scp.bin" "$lab_tmp/big.bin" || note="COPY DIFFERS"
  add "scp -c aes128-gcm (TCP, BBR)" "$ran_s" "$(awk -v b="$size" -v s="$ran_s" 'BEGIN { printf "%.1f", b / s / 1e6 }')" - - "$note"
else
  add "scp -c aes128-gcm (TCP, BBR)" "$ran_s" - - - "$ran_why"
fi

echo
echo "v1 ticket download, $(numfmt --to=iec "$size") file; emulated link: 1 Gbit/s, 50 ms each way, 1 % loss"
printf "%-36s %10s %9s %12s  %-14s\n" "" "seconds" "MB/s" "tail share" "routes"
for r in "${rows[@]}"; do echo "$r"; done

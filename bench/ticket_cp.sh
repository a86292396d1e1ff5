#!/usr/bin/env bash
# `ostrand cp --ticket` of one large file to and from the test server's data port, beside `ostrand
# cp` to a lab listener and `scp` of the same file over a loopback sshd, in the same run: over
# loopback, then through the link emulator between two network namespaces (1 Gbit/s, 50 ms each
# way, 1 % loss on the data direction). Each row: wall seconds (for the ticket rows and the
# listener row also the set-up: everything before the first byte, from --json) and goodput.
# Every copy is compared with the source.
# Usage: bench/ticket_cp.sh [SIZE] [EMULATED_SIZE] [LIMIT_S]
#   defaults 4G, 4G and 600 (a row stops after LIMIT_S seconds); BUILD=build/release by default;
#   LOOPBACK=0 or EMULATED=0 skips that part (the emulated link needs root and `ip netns`).
source "$(dirname "$0")/lab_common.sh"

size=$(parse_size "${1:-4G}")
emu_size=$(parse_size "${2:-4G}")
limit=${3:-600}
need ssh scp ssh-keygen curl openssl cmp timeout python3
need_root
[ -x "$testserver" ] || die "no $testserver: build it with ./scripts/build.sh release"
make_tmp ticket-cp
(umask 077 && "$ostrand" keygen >"$lab_tmp/lab.key")

results=()
add() { results+=("$(printf "%-34s %9s %9s %9s  %s" "$@")"); }

# mint JSON: a ticket of the desk, its text in $ticket.
mint() {
  ticket=$(server_control POST /tickets "$1" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["ticket"])')
}

# set-up seconds of a --json report: the run's seconds less the transfer's own.
setup_of() {
  python3 - "$1" "$2" <<'PY' 2>/dev/null || echo -
import json, sys
r = json.load(open(sys.argv[1]))
wall = float(sys.argv[2])
print(f'{max(wall - float(r.get("seconds", 0)), 0):.2f}')
PY
}

# one LABEL PREFIX SRC DEST BYTES JSON|"" command...: one copy and its row.
one() {
  local label=$1 prefix=$2 src=$3 dest=$4 bytes=$5 json=$6; shift 6
  rm -f "$dest"
  warm "$src"
  sync
  if ! timed_within "$prefix" "$@"; then
    cat "$lab_tmp/ran.err" >&2
    add "$label" "$ran_s" - - "$ran_why"
    return
  fi
  local note="same bytes" setup=-
  cmp -s "$src" "$dest" || note="COPY DIFFERS"
  [ -n "$json" ] && setup=$(setup_of "$json" "$ran_s")
  add "$label" "$ran_s" "$setup" "$(gbps "$bytes" "$ran_s")" "$note"
  rm -f "$dest"
}

# all_rows PREFIX HOST BYTES: the four copies against the server and listener at HOST.
all_rows() {
  local prefix=$1 host=$2 bytes=$3 ca=$lab_tmp/pki/ca.pem
  mkdir -p "$lab_tmp/store" "$lab_tmp/dl" "$lab_tmp/in" "$lab_tmp/ssh-in"
  mint "{\"root\":\"$lab_tmp/store\",\"v\":1,\"d\":\"upload\",\"n\":\"up.bin\"}"
  one "ostrand cp --ticket (upload)" "$prefix" "$lab_tmp/big.bin" "$lab_tmp/store/up.bin" "$bytes" "$lab_tmp/up.json" \
    "$ostrand" --ca-file "$ca" cp -q --json "$lab_tmp/up.json" --ticket "$ticket" "$lab_tmp/big.bin"
  cp "$lab_tmp/big.bin" "$lab_tmp/store/down.bin"
  mint "{\"root\":\"$lab_tmp/store\",\"v\":1,\"d\":\"download\",\"n\":\"down.bin\"}"
  one "ostrand cp --ticket (download)" "$prefix" "$lab_tmp/big.bin" "$lab_tmp/dl/down.bin" "$bytes" "$lab_tmp/down.json" \
    "$ostrand" --ca-file "$ca" cp -q --json "$lab_tmp/down.json" --ticket "$ticket" "$lab_tmp/dl/"
  rm -f "$lab_tmp/store/down.bin"
  one "ostrand cp to a listener" "$prefix" "$lab_tmp/big.bin" "$lab_tmp/in/big.bin" "$bytes" "$lab_tmp/l.json" \
    "$ostrand" cp -q --json "$lab_tmp/l.json" --key-file "$lab_tmp/lab.key" "$lab_tmp/big.bin" \
    "ostrand://$host:$listen_port/"
  one "scp" "$prefix" "$lab_tmp/big.bin" "$lab_tmp/ssh-in/big.bin" "$bytes" "" \
    scp -q -P "$ssh_port" "${ssh_opts[@]}" "$lab_tmp/big.bin" "$(id -un)@$host:$lab_tmp/ssh-in/"
}

header() {
  echo
  echo "$1"
  printf "%-34s %9s %9s %9s\n" "" "seconds" "set-up s" "Gb/s"
  for r in "${results[@]}"; do echo "$r"; done
  results=()
}

make_test_pki

if [ "${LOOPBACK:-1}" = 1 ]; then
  make_file "$lab_tmp/big.bin" "$size"
  start_test_server "" 127.0.0.1
  start_listener 127.0.0.1:0 --dir "$lab_tmp/in"
  start_sshd 127.0.0.1 "$(free_port)"
  all_rows "" 127.0.0.1 "$size"
  header "loopback, $(numfmt --to=iec "$size") file, $(nproc) CPUs"
  kill "$srv_pid" "$listen_pid" "$sshd_pid" 2>/dev/null || true
fi

if [ "${EMULATED:-1}" = 1 ]; then
  make_file "$lab_tmp/big.bin" "$emu_size"
  a="ostt$$a" b="ostt$$b"
  # The client in A sends to B on "fwd"; downloads come back on "rev": both carry the loss.
  start_link_emulator "$a" "$b" --fwd "rate=1g,delay=50ms,loss=0.01" --rev "rate=1g,delay=50ms,loss=0.01"
  start_test_server "ip netns exec $b" 10.77.0.2
  LISTEN_PREFIX="ip netns exec $b" start_listener 10.77.0.2:0 --dir "$lab_tmp/in"
  rm -rf "$lab_tmp/ssh"  # fresh keys for the second sshd
  start_sshd 10.77.0.2 "$(free_port)" ip netns exec "$b"
  all_rows "ip netns exec $a" 10.77.0.2 "$emu_size"
  header "emulated link: 1 Gbit/s, 50 ms each way, 1 % loss both ways; $(numfmt --to=iec "$emu_size") file"
fi

#!/usr/bin/env bash
# The route race of cp --ticket through the link emulator between two network namespaces (1 Gbit/s,
# 50 ms each way, 1 % loss), the HTTPS test server in the far one: one large file down and up with
# `--transport https`, `--transport udp` and the automatic race, beside `curl` of the same content
# endpoint (download, one connection) and `curl -T` of the whole file as one part (upload); then the
# switch case, where the data port answers nothing until 40 s into an automatic download, against
# UDP alone (time lost = the switch case's wall time minus UDP alone's). Each row: wall seconds,
# goodput (Mbit/s; --json for ours), the routes taken, and the bytes each route carried as the
# server counted them (the data port's bytes for udp/tcp; for https the content ranges it answered,
# or for uploads what the data port did not take). TCP uses BBR where the kernel has it (the table
# says which congestion control ran). Every copy is compared with the source.
# The switch can only come at the check 30 s after the one at 30 s (the first after 40 s), so the
# switch case needs a file that HTTPS alone is still busy with at about 62 s: 6G at the ~500 Mbit/s
# HTTPS makes here; a "no switch" note says when it was too small.
# Usage: bench/route_race.sh [SIZE] [SWITCH_SIZE] [LIMIT_S]
#   defaults 4G, 6G and 900; BUILD=build/release by default; RACE=0 skips the up and down tables,
#   SWITCH=0 the switch case.
source "$(dirname "$0")/lab_common.sh"

size=$(parse_size "${1:-4G}")
switch_size=$(parse_size "${2:-6G}")
limit=${3:-900}
need curl openssl cmp timeout b3sum python3
need_root
[ -x "$testserver" ] || die "no $testserver: build it with ./scripts/build.sh release"
make_tmp route-race
make_test_pki

a="ostrr$$a" b="ostrr$$b"
start_link_emulator "$a" "$b" --fwd "rate=1g,delay=50ms,loss=0.01" --rev "rate=1g,delay=50ms,loss=0.01"

# BBR in both namespaces when the kernel offers it (it may be built in, a module, or missing).
cc_used() {
  local ns
  if ! grep -qw bbr /proc/sys/net/ipv4/tcp_available_congestion_control; then modprobe tcp_bbr 2>/dev/null || true; fi
  for ns in "$a" "$b"; do ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control=bbr 2>/dev/null || true; done
  ip netns exec "$a" sysctl -n net.ipv4.tcp_congestion_control
}
cc=$(cc_used)

start_test_server "ip netns exec $b" 10.77.0.2
host=10.77.0.2:$srv_port
ca=$lab_tmp/pki/ca.pem
in_a=(ip netns exec "$a")
# server_state PART_BYTES IN_FLIGHT: a server that offers the race, with these part uploads. A state
# replaces the whole former one.
server_state() {
  server_control POST /state "{\"version\":{\"version\":\"2.16.0\",\"minClient\":{\"cli\":\"2.0.0\",\"desktop\":\"2.0.0\"},\"capabilities\":[\"ticket-https\",\"data-probe\",\"route-handoff\"]},\"ticket_https\":{\"partBytes\":$1,\"maxInFlight\":$2}}" >/dev/null
}
server_state 8388608 8

# mint JSON: sets tk_id and tk_text.
mint() {
  read -r tk_id tk_text < <(server_control POST /tickets "$1" |
    python3 -c 'import json,sys; j=json.load(sys.stdin); print(j["id"], j["ticket"])')
}

# Bytes of the content ranges the server answered since the log was last cleared.
https_ranges() {
  server_control GET /log | python3 -c '
import json, sys
n = 0
for r in json.load(sys.stdin):
    if r["path"] != "/api/v1/transfers/ticket/content": continue
    for k, v in r["headers"]:
        if k == "range" and v.startswith("bytes="):
            a, b = v[6:].split("-")
            n += int(b) - int(a) + 1
print(n)'
}

# The data port's byte count of ticket $1 once its sessions are over (it may end after the client).
port_moved() {
  local c
  for _ in $(seq 100); do
    c=$(server_control GET "/tickets/$1")
    python3 -c 'import json,sys; j=json.loads(sys.argv[1]); sys.exit(0 if j["sessions"] + j["failed"] > 0 else 1)' "$c" && break
    sleep 0.1
  done
  python3 -c 'import json,sys; print(json.loads(sys.argv[1])["moved"])' "$c"
}

# routes and goodput from a --json report: "udp,https 812.4". A run on one route named by
# --transport udp or tcp goes straight to the engine and lists no routes: its transport is shown.
from_report() {
  python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); print(",".join(j.get("routes") or [j["transport"]]), "%.1f" % j["goodput_mbps"])' "$1"
}

rows=()
add() { rows+=("$(printf "%-30s %9s %9s %-12s %14s %14s  %s" "$@")"); }

# ours LABEL WAY TRANSPORT BYTES: one cp --ticket of big.bin in direction WAY; sets last_s.
ours() {
  local label=$1 way=$2 transport=$3 bytes=$4
  local rep=$lab_tmp/rep.json got src target
  rm -rf "$lab_tmp/dl" "$lab_tmp/up" "$rep"
  mkdir -p "$lab_tmp/dl" "$lab_tmp/up"
  if [ "$way" = download ]; then
    mint "{\"root\":\"$lab_tmp/store\",\"v\":1,\"d\":\"download\",\"n\":\"big.bin\",\"host\":\"$host\"}"
    target=$lab_tmp/dl/ got=$lab_tmp/dl/big.bin
  else
    mint "{\"root\":\"$lab_tmp/up\",\"v\":1,\"d\":\"upload\",\"n\":\"big.bin\",\"host\":\"$host\"}"
    target=$lab_tmp/big.bin got=$lab_tmp/up/big.bin
  fi
  src=$lab_tmp/big.bin
  local args=(--ca-file "$ca" cp --quiet --json "$rep" --ticket "$tk_text")
  [ "$transport" != auto ] && args+=(--transport "$transport")
  server_control POST /log/clear '{}' >/dev/null
  sync
  if ! timed_within "ip netns exec $a" "$ostrand" "${args[@]}" "$target"; then
    add "$label" "$ran_s" - - - - "$ran_why: $(tail -1 "$lab_tmp/ran.err")"
    last_s=""
    return
  fi
  last_s=$ran_s
  local routes goodput direct https note=""
  read -r routes goodput < <(from_report "$rep")
  direct=0
  [ "$transport" != https ] && direct=$(port_moved "$tk_id")
  if [ "$way" = download ]; then https=$(https_ranges); else https=$((bytes > direct ? bytes - direct : 0)); fi
  cmp -s "$got" "$src" || note="COPY DIFFERS"
  add "$label" "$ran_s" "$goodput" "$routes" "$direct" "$https" "$note"
  server_control POST /log/clear '{}' >/dev/null
}

# theirs LABEL WAY BYTES: curl of the content endpoint (download), or the whole file as one part
# and its finish (upload).
theirs() {
  local label=$1 way=$2 bytes=$3 base=https://$host note=""
  rm -rf "$lab_tmp/dl" "$lab_tmp/up"
  mkdir -p "$lab_tmp/dl" "$lab_tmp/up"
  sync
  if [ "$way" = download ]; then
    mint "{\"root\":\"$lab_tmp/store\",\"v\":1,\"d\":\"download\",\"n\":\"big.bin\",\"host\":\"$host\"}"
    if ! timed_within "ip netns exec $a" curl -sS --fail --noproxy '*' --cacert "$ca" \
      -H "x-ostrand-ticket: $(token_of "$tk_text")" -o "$lab_tmp/dl/big.bin" "$base/api/v1/transfers/ticket/content"; then
      add "$label" "$ran_s" - - - - "$ran_why"
      return
    fi
    cmp -s "$lab_tmp/dl/big.bin" "$lab_tmp/big.bin" || note="COPY DIFFERS"
  else
    server_state "$bytes" 1
    mint "{\"root\":\"$lab_tmp/up\",\"v\":1,\"d\":\"upload\",\"n\":\"big.bin\",\"host\":\"$host\"}"
    local tok id sum
    tok=$(token_of "$tk_text")
    id=$(upload_create "$base" "$ca" "$tok" "$bytes" "${in_a[@]}")
    sum=$(b3sum --no-names "$lab_tmp/big.bin")
    local ok=1
    timed_within "ip netns exec $a" curl -sS --fail --noproxy '*' --cacert "$ca" -H "x-ostrand-ticket: $tok" \
      -T "$lab_tmp/big.bin" -o /dev/null "$base/api/v1/transfers/ticket/uploads/$id/part/0?checksum=$sum" || ok=0
    server_state 8388608 8
    server_control POST /log/clear '{}' >/dev/null
    if [ "$ok" = 0 ]; then
      add "$label" "$ran_s" - - - - "$ran_why"
      return
    fi
    cmp -s "$lab_tmp/up/.big.bin.ostrand-part" "$lab_tmp/big.bin" || note="COPY DIFFERS"
  fi
  add "$label" "$ran_s" "$(awk -v b="$bytes" -v s="$ran_s" 'BEGIN { printf "%.1f", b * 8 / s / 1e6 }')" https - "$bytes" "$note"
}

header() {
  echo
  echo "$1"
  printf "%-30s %9s %9s %-12s %14s %14s\n" "" "seconds" "Mbit/s" "routes" "udp/tcp bytes" "https bytes"
  for r in "${rows[@]}"; do echo "$r"; done
  rows=()
}

# source_file BYTES: big.bin of that size, also in the server's storage folder.
source_file() {
  rm -f "$lab_tmp/store/big.bin" "$lab_tmp/big.bin"
  mkdir -p "$lab_tmp/store"
  make_file "$lab_tmp/big.bin" "$1"
  warm "$lab_tmp/big.bin"
  ln "$lab_tmp/big.bin" "$lab_tmp/store/big.bin"
}

if [ "${RACE:-1}" = 1 ]; then
  source_file "$size"
  for way in download upload; do
    for transport in https udp auto; do ours "ostrand --transport $transport" "$way" "$transport" "$size"; done
    if [ "$way" = download ]; then theirs "curl (one connection)" download "$size"
    else theirs "curl -T (one part)" upload "$size"; fi
    header "$way, $(numfmt --to=iec "$size"), 1 Gbit/s, 50 ms each way, 1 % loss; TCP: $cc"
  done
fi

if [ "${SWITCH:-1}" = 1 ]; then
  [ "${RACE:-1}" = 1 ] && [ "$switch_size" = "$size" ] || source_file "$switch_size"
  ours "UDP alone" download udp "$switch_size"
  udp_s=$last_s
  # The data port answers nothing (no probe, no session) until it is let through 40 s in, and the
  # ticket names no TCP port: the copy starts over HTTPS.
  rm -rf "$lab_tmp/dl" "$lab_tmp/switch.json"
  mkdir -p "$lab_tmp/dl"
  mint "{\"root\":\"$lab_tmp/store\",\"v\":1,\"d\":\"download\",\"n\":\"big.bin\",\"host\":\"$host\",\"muted\":true,\"tcp\":false}"
  server_control POST /log/clear '{}' >/dev/null
  sync
  (sleep 40 && server_control POST "/tickets/$tk_id/mute" '{"muted":false}' >/dev/null) &
  opener=$!
  lab_pids+=("$opener")
  if timed_within "ip netns exec $a" "$ostrand" --ca-file "$ca" cp --json "$lab_tmp/switch.json" --ticket "$tk_text" \
    "$lab_tmp/dl/"; then
    read -r routes goodput < <(from_report "$lab_tmp/switch.json")
    direct=$(port_moved "$tk_id")
    note=""
    cmp -s "$lab_tmp/dl/big.bin" "$lab_tmp/big.bin" || note="COPY DIFFERS"
    grep -q "Switched to" "$lab_tmp/ran.err" || note="$note no switch"
    add "auto, UDP let through at 40 s" "$ran_s" "$goodput" "$routes" "$direct" "$(https_ranges)" "$note"
    [ -n "$udp_s" ] && lost=$(minus "$ran_s" "$udp_s") || lost="-"
  else
    add "auto, UDP let through at 40 s" "$ran_s" - - - - "$ran_why: $(tail -1 "$lab_tmp/ran.err")"
    lost="-"
  fi
  wait "$opener" 2>/dev/null || true
  header "switch case, download $(numfmt --to=iec "$switch_size"): seconds lost against UDP alone: $lost"
fi

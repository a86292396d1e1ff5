#!/usr/bin/env bash
# Copies to and from a listener on loopback whose client's own datagrams take a slower path (the
# link emulator: RATE, DELAY each way) while tests/tools/hello_relay stands before it on the path:
# clean; with the client's lane-0 port given a new one (a NAT rebinding) REBIND_MS after its proof;
# while the relay, as an observer without the key, sends each of the client's datagrams again from
# its own socket straight to the listener, ahead of the client's own; both together; both while
# the observer also hands the listener's challenges of its own address on to the client; and the
# rebinding while the observer sends its copies from 8 addresses it replaces every 50 ms, with
# and without handing challenges on. Each
# row gives the copy's seconds, its goodput and its share of the clean copy's time in the same
# direction on the same lanes; a copy that fails says how. The observer's copies take no limited
# path, so an upload they carry can beat the clean one: compare a rebound copy copied ahead with
# the row copied ahead alone, and one among fresh addresses with the row copied so alone. Each copy is compared with its source,
# outside the timing, and removed.
# Usage: bench/path_moves.sh [SIZE] [ROUNDS]   (defaults 256M 1; BUILD=build/release for the tools;
#        OSTRAND=path of the program to measure, BUILD's by default; RATE=400m DELAY=5ms
#        REBIND_MS=1500 LANES="" (cp's own) LIMIT=120; ONLY=REGEX runs only the rows it matches, as
#        "down, 1 lanes: rebind", a clean row first for the share)
source "$(dirname "$0")/lab_common.sh"
prow() { printf "%-62s %8s %10s %8s  %s\n" "$@"; }

size=${1:-256M}
rounds=${2:-1}
bytes=$(parse_size "$size")
[[ "$rounds" =~ ^[0-9]+$ ]] && [ "$rounds" -gt 0 ] || die "ROUNDS must be a whole number above 0"
ostrand=${OSTRAND:-$ostrand}
relay=$build/tests/hello_relay
rate=${RATE:-400m}
delay=${DELAY:-5ms}
rebind_ms=${REBIND_MS:-1500}
limit=${LIMIT:-120}
only=${ONLY:-.}
[ -x "$ostrand" ] || die "no $ostrand"
[ -x "$relay" ] || die "no $relay: build it with ninja -C $build hello_relay"
[ -x "$linkemu" ] || die "no $linkemu: build it with ./scripts/build.sh release"
need cmp awk timeout
make_tmp path-moves
# The programs' remembered state (routes, resumable parts) is this run's alone.
export XDG_STATE_HOME=$lab_tmp/state
(umask 077 && "$ostrand" keygen >"$lab_tmp/lab.key")
mkdir -p "$lab_tmp/in" "$lab_tmp/out"
make_file "$lab_tmp/up.bin" "$bytes"
make_file "$lab_tmp/down.bin" "$bytes"

# A listener and the link emulator before it of their own for each copy, so that one a failed copy
# left busy, or the part it left, changes nothing after it; sets emu_pid and emu_at.
start_path() {
  start_listener 127.0.0.1:0 --dir "$lab_tmp/in"
  "$linkemu" udp --listen 127.0.0.1:0 --to "127.0.0.1:$listen_port" --both "rate=$rate,delay=$delay" \
    </dev/null >"$lab_tmp/emu.out" 2>&1 &
  emu_pid=$!
  for _ in $(seq 600); do grep -q '^ready ' "$lab_tmp/emu.out" && break; sleep 0.05; done
  emu_at=$(sed -n 's/^ready //p' "$lab_tmp/emu.out")
  [ -n "$emu_at" ] || { cat "$lab_tmp/emu.out" >&2; die "the link emulator did not start"; }
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# run_case UP|DOWN LANES RELAY_FLAGS...: one copy through a relay of its own; sets case_s, or
# case_why on failure.
run_case() {
  local dir=$1 lanes=$2 rpid at; shift 2
  start_path
  "$relay" --listen 127.0.0.1:0 --to "$emu_at" --observer-to "127.0.0.1:$listen_port" "$@" \
    </dev/null >"$lab_tmp/relay.out" 2>&1 &
  rpid=$!
  for _ in $(seq 600); do grep -q '^ready ' "$lab_tmp/relay.out" && break; sleep 0.05; done
  at=$(sed -n 's/^ready //p' "$lab_tmp/relay.out")
  [ -n "$at" ] || { cat "$lab_tmp/relay.out" >&2; die "the relay did not start"; }
  local args=(cp --key-file "$lab_tmp/lab.key" --transport udp --no-retry)
  [ -n "$lanes" ] && args+=(--lanes "$lanes")
  if [ "$dir" = UP ]; then args+=("$lab_tmp/up.bin" "ostrand://$at/"); else args+=("ostrand://$at/down.bin" "$lab_tmp/out/"); fi
  case_why=""
  if timed_within "" "$ostrand" "${args[@]}"; then
    case_s=$ran_s
    if [ "$dir" = UP ]; then cmp -s "$lab_tmp/up.bin" "$lab_tmp/in/up.bin" || case_why="differs"
    else cmp -s "$lab_tmp/down.bin" "$lab_tmp/out/down.bin" || case_why="differs"; fi
  else
    case_why="$ran_why: $(tail -1 "$lab_tmp/ran.err")"
  fi
  stop "$rpid"
  stop "$emu_pid"
  stop "$listen_pid"
  find "$lab_tmp/in" "$lab_tmp/out" "$XDG_STATE_HOME" -mindepth 1 ! -path "$lab_tmp/in/down.bin" -exec rm -rf {} + \
    2>/dev/null || true
}

cp "$lab_tmp/down.bin" "$lab_tmp/in/down.bin"
echo "ostrand: $ostrand; $size; the client's path $rate, $delay each way; rebinding ${rebind_ms} ms after the proof"
prow "case" "seconds" "Mbit/s" "of clean" "notes"
for round in $(seq "$rounds"); do
  for lanes in "${LANES:-}" 1; do
    for dir in UP DOWN; do
      label="${dir,,}, ${lanes:-default} lanes"
      clean=""
      for what in clean rebind "copied ahead" "rebind, copied ahead" "rebind, copied ahead, challenges relayed" \
          "copied ahead from fresh addresses" "rebind, copied ahead from fresh addresses" \
          "rebind, copied ahead from fresh addresses, challenges relayed"; do
        [[ "$label: $what" =~ $only ]] || continue
        flags=()
        [[ "$what" == rebind* ]] && flags+=(--rebind-after-ms "$rebind_ms")
        if [[ "$what" == *fresh* ]]; then flags+=(--copy-from-fresh 8)
        elif [[ "$what" == *copied* ]]; then flags+=(--observe-after-proof); fi
        [[ "$what" == *relayed ]] && flags+=(--relay-challenges)
        run_case "$dir" "$lanes" "${flags[@]}"
        if [ -n "$case_why" ]; then
          prow "$label: $what" "-" "-" "-" "$case_why"
          continue
        fi
        [ "$what" = clean ] && clean=$case_s
        share=$(awk -v s="$case_s" -v c="$clean" 'BEGIN { if (c > 0) printf "%.2f", s / c; else print "-" }')
        prow "$label: $what" "$case_s" "$(awk -v b="$bytes" -v s="$case_s" 'BEGIN { printf "%.0f", b * 8 / s / 1e6 }')" \
          "$share" "round $round"
      done
    done
  done
done

#!/usr/bin/env bash
# A 1 GiB file whose middle 1 MiB changed, copied by ticket both ways over loopback while the
# other side holds the old copy: the bytes that crossed the data port (its counters) and the wall
# time, beside the same ticket copy with no old copy there (the whole file) and `rsync
# --no-whole-file` over a loopback sshd (its "Total bytes sent" / "received").
# Usage: bench/ticket_delta.sh [SIZE]   (default 1G; BUILD=build/release by default)
source "$(dirname "$0")/lab_common.sh"

size=$(parse_size "${1:-1G}")
need ssh rsync ssh-keygen curl openssl cmp python3
need_root
[ -x "$testserver" ] || die "no $testserver: build it with ./scripts/build.sh release"
make_tmp ticket-delta
make_test_pki
ca=$lab_tmp/pki/ca.pem
make_file "$lab_tmp/old.bin" "$size"
cp "$lab_tmp/old.bin" "$lab_tmp/new.bin"
head -c 1048576 /dev/urandom | dd of="$lab_tmp/new.bin" bs=1M seek=$((size / 2097152)) conv=notrunc status=none

start_test_server "" 127.0.0.1
server_control POST /state \
  '{"version":{"version":"2.16.0","minClient":{"cli":"2.0.0","desktop":"2.0.0"},"capabilities":["delta"]}}' >/dev/null

results=()
add() { results+=("$(printf "%-40s %14s %9s  %s" "$@")"); }

# ticket LABEL WAY OLD_THERE: one ticket copy of new.bin; the moved bytes from the port's counters.
ticket() {
  local label=$1 way=$2 old=$3 id text
  rm -rf "$lab_tmp/store" "$lab_tmp/dl"
  mkdir -p "$lab_tmp/store" "$lab_tmp/dl"
  if [ "$way" = upload ]; then
    [ "$old" = 1 ] && cp "$lab_tmp/old.bin" "$lab_tmp/store/f.bin"
    src=$lab_tmp/new.bin target=$lab_tmp/new.bin got=$lab_tmp/store/f.bin
  else
    cp "$lab_tmp/new.bin" "$lab_tmp/store/f.bin"
    [ "$old" = 1 ] && cp "$lab_tmp/old.bin" "$lab_tmp/dl/f.bin"
    target=$lab_tmp/dl/ got=$lab_tmp/dl/f.bin
  fi
  read -r id text < <(server_control POST /tickets \
    "{\"root\":\"$lab_tmp/store\",\"v\":1,\"d\":\"$way\",\"n\":\"f.bin\"}" |
    python3 -c 'import json,sys; j=json.load(sys.stdin); print(j["id"], j["ticket"])')
  sync
  timed "$ostrand" --ca-file "$ca" cp -q --ticket "$text" "$target" || { cat "$lab_tmp/ran.err" >&2; add "$label" - - failed; return; }
  # The port's counters may trail the copy's end: read until two reads agree on a figure.
  local moved last=-
  for _ in $(seq 20); do
    sleep 0.3
    moved=$(server_control GET "/tickets/$id" | python3 -c 'import json,sys; print(json.load(sys.stdin)["moved"])')
    [ "$moved" != 0 ] && [ "$moved" = "$last" ] && break
    last=$moved
  done
  local note="same bytes"
  cmp -s "$got" "$lab_tmp/new.bin" || note="COPY DIFFERS"
  add "$label" "$moved" "$ran_s" "$note"
}

# rsync_row LABEL WAY: rsync --no-whole-file of new.bin over the old copy on the other side;
# --ignore-times, since both copies are the same size and may carry the same mtime second, where
# rsync's quick check would pass over the file without comparing it.
rsync_row() {
  local label=$1 way=$2 user
  user=$(id -un)
  rm -rf "$lab_tmp/r"
  mkdir -p "$lab_tmp/r/there" "$lab_tmp/r/here"
  local e="ssh -p $ssh_port ${ssh_opts[*]}"
  if [ "$way" = upload ]; then
    cp "$lab_tmp/old.bin" "$lab_tmp/r/there/f.bin"
    cp "$lab_tmp/new.bin" "$lab_tmp/r/here/f.bin"
    timed rsync --no-whole-file --ignore-times --stats -e "$e" "$lab_tmp/r/here/f.bin" "$user@127.0.0.1:$lab_tmp/r/there/" || true
    bytes=$(sed -n 's/^Total bytes sent: \([0-9,]*\).*/\1/p' "$lab_tmp/ran.out" | tr -d ,)
    got=$lab_tmp/r/there/f.bin
  else
    cp "$lab_tmp/new.bin" "$lab_tmp/r/there/f.bin"
    cp "$lab_tmp/old.bin" "$lab_tmp/r/here/f.bin"
    timed rsync --no-whole-file --ignore-times --stats -e "$e" "$user@127.0.0.1:$lab_tmp/r/there/f.bin" "$lab_tmp/r/here/" || true
    bytes=$(sed -n 's/^Total bytes received: \([0-9,]*\).*/\1/p' "$lab_tmp/ran.out" | tr -d ,)
    got=$lab_tmp/r/here/f.bin
  fi
  local note="same bytes"
  cmp -s "$got" "$lab_tmp/new.bin" || note="COPY DIFFERS"
  add "$label" "${bytes:--}" "$ran_s" "$note"
}

start_sshd 127.0.0.1 "$(free_port)"
for way in upload download; do
  ticket "ticket $way, old copy there (delta)" "$way" 1
  ticket "ticket $way, whole file" "$way" 0
  rsync_row "rsync --no-whole-file $way" "$way"
done
echo "$(numfmt --to=iec "$size") file, 1 MiB changed in the middle, loopback, $(nproc) CPUs"
printf "%-40s %14s %9s\n" "" "bytes moved" "seconds"
for r in "${results[@]}"; do echo "$r"; done

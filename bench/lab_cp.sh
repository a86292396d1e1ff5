#!/usr/bin/env bash
# `ostrand cp` of one file to a listener on loopback, beside scp and rsync of the same file over a
# loopback sshd this script starts with its own host key, user key and known_hosts (root login by
# that key only). The file is read once before each run (page cache); the copy is compared with
# the source after each run, outside the timing, and removed.
# Usage: bench/lab_cp.sh [SIZE]     (default 4G; k/m/g suffixes; BUILD=build/release by default)
source "$(dirname "$0")/lab_common.sh"

size=${1:-4G}
bytes=$(parse_size "$size")
need ssh scp rsync ssh-keygen openssl cmp awk ss
need_root
make_tmp lab-cp
"$ostrand" keygen >"$lab_tmp/lab.key"
mkdir -p "$lab_tmp/src" "$lab_tmp/in" "$lab_tmp/ssh-in"
src=$lab_tmp/src/big.bin
make_file "$src" "$bytes"

results=()
add() { results+=("$(row "$@")"); }

# Runs one copy: NAME DEST_FILE SERVER_PID TICKS_KIND command...
copy_row() {
  local name=$1 dest=$2 spid=$3 kind=$4; shift 4
  warm "$src"
  sync
  local before after ok
  before=$(proc_ticks "$spid" "$kind")
  if ! timed "$@"; then
    cat "$lab_tmp/ran.out" "$lab_tmp/ran.err" >&2
    add "$name" FAILED - - - "its error is above"
    rm -f "$dest"
    return
  fi
  sleep 0.3  # let the server reap its session processes, whose CPU then counts
  after=$(proc_ticks "$spid" "$kind")
  if same_bytes "$src" "$dest"; then ok="same bytes"; else ok="COPY DIFFERS"; fi
  add "$name" "$ran_s" "$(gbps "$bytes" "$ran_s")" "$ran_cpu" "$(ticks_to_s $((after - before)))" "$ok"
  rm -f "$dest"
  sync
}

start_listener 127.0.0.1:0 --dir "$lab_tmp/in"
srv=$(listener_ostrand_pid)
for lanes in ${LANES:-default}; do
  opt=()
  [ "$lanes" = default ] || opt=(--lanes "$lanes")
  copy_row "ostrand cp, lanes: $lanes" "$lab_tmp/in/big.bin" "$srv" "" \
    "$ostrand" cp --key-file "$lab_tmp/lab.key" -q "${opt[@]}" --json "$lab_tmp/cp.json" "$src" \
    "ostrand://127.0.0.1:$listen_port/"
done

start_sshd 127.0.0.1 "$(free_port)"
user=$(id -un)
sshd_master=$(sshd_master_pid)
copy_row "scp" "$lab_tmp/ssh-in/big.bin" "$sshd_master" all \
  scp -q -P "$ssh_port" "${ssh_opts[@]}" "$src" "$user@127.0.0.1:$lab_tmp/ssh-in/"
copy_row "rsync (ssh)" "$lab_tmp/ssh-in/big.bin" "$sshd_master" all \
  rsync -e "ssh -p $ssh_port ${ssh_opts[*]}" "$src" "$user@127.0.0.1:$lab_tmp/ssh-in/"

echo "cp of $bytes bytes over loopback, $(nproc) CPUs, $(uname -r); server CPU = listener or sshd and its sessions"
row "run" "seconds" "Gbit/s" "client CPU s" "server CPU s" "check"
printf '%s\n' "${results[@]}"

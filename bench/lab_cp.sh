#!/usr/bin/env bash
# `ostrand cp` of one file to a listener on loopback and from it, beside `scp -c
# aes128-gcm@openssh.com` and rsync of the same file over a loopback sshd this script starts with
# its own host key, user key and known_hosts (root login by that key only). Each round copies with every tool once, the file
# read just before each copy (page cache); the copy is compared with the source after each run,
# outside the timing, and removed. The table gives ranges over the rounds: seconds, Gbit/s, CPU
# seconds of the client and of the server side (listener, or sshd and its sessions), and CPU
# seconds per GB of both together; our rows add the share of packets they sent again.
# Usage: bench/lab_cp.sh [SIZE] [ROUNDS]     (defaults 4G 3; k/m/g suffixes; BUILD=build/release)
#   LANES="default 8"  the lane counts of our rows
source "$(dirname "$0")/lab_common.sh"

size=${1:-4G}
rounds=${2:-3}
bytes=$(parse_size "$size")
[[ "$rounds" =~ ^[0-9]+$ ]] && [ "$rounds" -gt 0 ] || die "ROUNDS must be a whole number above 0"
need ssh scp rsync ssh-keygen openssl cmp awk ss python3
need_root
make_tmp lab-cp
(umask 077 && "$ostrand" keygen >"$lab_tmp/lab.key")
mkdir -p "$lab_tmp/src" "$lab_tmp/in" "$lab_tmp/out" "$lab_tmp/ssh-in"
src=$lab_tmp/src/big.bin
make_file "$src" "$bytes"
ln "$src" "$lab_tmp/in/fetch.bin"  # what the fetch rows take from the listener: the same pages

declare -A secs gbit ccpu scpu pergb notes
order=()
record() {  # name seconds client_cpu server_cpu note
  local k=$1
  [[ -v "secs[$k]" ]] || order+=("$k")
  secs[$k]+="$2 "
  gbit[$k]+="$(gbps "$bytes" "$2") "
  ccpu[$k]+="$3 "
  scpu[$k]+="$4 "
  pergb[$k]+="$(awk -v c="$3" -v s="$4" -v b="$bytes" 'BEGIN { printf "%.3f", (c + s) / (b / 1e9) }') "
  [ -n "$5" ] && notes[$k]+="$5; "
  return 0
}

# Runs one copy: NAME DEST_FILE SERVER_PID TICKS_KIND command...
copy_row() {
  local name=$1 dest=$2 spid=$3 kind=$4; shift 4
  warm "$src"
  sync
  local before after
  before=$(proc_ticks "$spid" "$kind")
  if ! timed "$@"; then
    cat "$lab_tmp/ran.out" "$lab_tmp/ran.err" >&2
    notes[$name]+="FAILED (its error is above); "
    [[ -v "secs[$name]" ]] || order+=("$name")
    rm -f "$dest"
    return
  fi
  sleep 0.3  # let the server reap its session processes, whose CPU then counts
  after=$(proc_ticks "$spid" "$kind")
  local note=""
  same_bytes "$src" "$dest" || note="COPY DIFFERS"
  if [ -f "$lab_tmp/cp.json" ]; then  # our rows: the share of packets sent again
    note="${note:-same bytes}, resent $(awk -v r="$(json_num "$lab_tmp/cp.json" retransmit_ratio)" \
      'BEGIN { printf "%.3f%%", r * 100 }')"
    rm -f "$lab_tmp/cp.json"
  fi
  record "$name" "$ran_s" "$ran_cpu" "$(ticks_to_s $((after - before)))" "$note"
  rm -f "$dest"
  sync
}

start_listener 127.0.0.1:0 --dir "$lab_tmp/in"
srv=$(listener_ostrand_pid)
start_sshd 127.0.0.1 "$(free_port)"
user=$(id -un)
sshd_master=$(sshd_master_pid)

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for lanes in ${LANES:-default}; do
    opt=()
    [ "$lanes" = default ] || opt=(--lanes "$lanes")
    copy_row "ostrand cp to listen, lanes: $lanes" "$lab_tmp/in/big.bin" "$srv" "" \
      "$ostrand" cp --key-file "$lab_tmp/lab.key" -q "${opt[@]}" --json "$lab_tmp/cp.json" "$src" \
      "ostrand://127.0.0.1:$listen_port/"
    copy_row "ostrand cp from listen, lanes: $lanes" "$lab_tmp/out/fetch.bin" "$srv" "" \
      "$ostrand" cp --key-file "$lab_tmp/lab.key" -q "${opt[@]}" --json "$lab_tmp/cp.json" \
      "ostrand://127.0.0.1:$listen_port/fetch.bin" "$lab_tmp/out/"
  done
  copy_row "scp -c aes128-gcm@openssh.com" "$lab_tmp/ssh-in/big.bin" "$sshd_master" all \
    scp -q -c aes128-gcm@openssh.com -P "$ssh_port" "${ssh_opts[@]}" "$src" "$user@127.0.0.1:$lab_tmp/ssh-in/"
  copy_row "rsync (ssh)" "$lab_tmp/ssh-in/big.bin" "$sshd_master" all \
    rsync -e "ssh -p $ssh_port ${ssh_opts[*]}" "$src" "$user@127.0.0.1:$lab_tmp/ssh-in/"
done

median() {  # values... → the middle one, or the mean of the two middle ones
  python3 -c '
import statistics, sys
v = [float(x) for x in sys.argv[1:]]
print(f"{statistics.median(v):.2f}" if v else "-")' "$@"
}
echo "cp of $bytes bytes over loopback, $(nproc) CPUs, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg);" \
  "$rounds rounds; server = listener, or sshd and its sessions; the disk's pace varies run to run, so" \
  "the median Gbit/s stands beside the range"
printf '%-36s %12s %12s %7s %13s %13s %10s  %s\n' run seconds Gbit/s median "client CPU s" "server CPU s" "CPU s/GB" check
for k in "${order[@]}"; do
  # shellcheck disable=SC2086
  printf '%-36s %12s %12s %7s %13s %13s %10s  %s\n' "$k" "$(range ${secs[$k]:-})" "$(range ${gbit[$k]:-})" \
    "$(median ${gbit[$k]:-})" "$(range ${ccpu[$k]:-})" "$(range ${scpu[$k]:-})" "$(range ${pergb[$k]:-})" "${notes[$k]:-same bytes}"
done

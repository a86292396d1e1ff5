#!/usr/bin/env bash
# The loopback speed aims, each row beside its peer in the same round and given as a ratio:
#   one lane of `ostrand bench` to a `listen --sink`   vs one core's AES-256-GCM (openssl speed, 16 KiB)
#   a file to a listener's folder                     vs `cp` of the same file on the same disk
#   the same file downloaded from the listener        vs its upload
#   the same file to a listener's folder              vs the same copy to a `listen --sink`
#   the CPU both ends spent on that upload            vs scp's for the file (aes128-gcm, a private sshd)
# The file is read just before each copy (page cache), compared with the source outside the timing,
# and removed. Each round runs every row once; the table gives the range over the rounds, and the
# median of the rounds' ratios, since one core's speed on a shared host can change by half between
# rounds.
# Usage: bench/speed_aims.sh [SIZE] [ROUNDS]     (defaults 1G 1; BUILD=build/release)
#   SECONDS_BENCH=5   length of the one-lane bench    TMPDIR=/tmp  where the files live (the disk)
#   PIN="2-7"         cpus for every run (taskset), to keep other work on the machine out of the way
#   ROWS=lane         only the one-lane row beside openssl speed (no file is made)
#   SCP=0             leave scp out (the CPU row): its own sshd needs root
source "$(dirname "$0")/lab_common.sh"

size=${1:-1G}
rounds=${2:-1}
bench_secs=${SECONDS_BENCH:-5}
bytes=$(parse_size "$size")
rows=${ROWS:-all}
[ "$rows" = all ] || [ "$rows" = lane ] || die "ROWS is all or lane"
[[ "$rounds" =~ ^[0-9]+$ ]] && [ "$rounds" -gt 0 ] || die "ROUNDS must be a whole number above 0"
need openssl cmp awk python3 taskset
with_scp=${SCP:-1}
[ "$rows" = all ] || with_scp=0
if [ "$with_scp" = 1 ]; then need scp ssh ssh-keygen; need_root; fi
pin=()
[ -n "${PIN:-}" ] && pin=(taskset -c "$PIN")
make_tmp speed-aims
(umask 077 && "$ostrand" keygen >"$lab_tmp/lab.key")
mkdir -p "$lab_tmp/src" "$lab_tmp/in" "$lab_tmp/out" "$lab_tmp/cp" "$lab_tmp/scp"
src=$lab_tmp/src/big.bin
if [ "$rows" = all ]; then
  make_file "$src" "$bytes"
  ln "$src" "$lab_tmp/in/fetch.bin"  # what the download takes from the listener: the same pages
fi

LISTEN_PREFIX=${PIN:+taskset -c $PIN} start_listener 127.0.0.1:0 --dir "$lab_tmp/in"
url="ostrand://127.0.0.1:$listen_port"

declare -A vals
add() { vals[$1]+="$2 "; }

# One core's AES-256-GCM over 16 KiB blocks, in Gbit/s.
openssl_gcm() {
  "${pin[@]}" openssl speed -evp aes-256-gcm -bytes 16384 -seconds 3 -mr 2>/dev/null |
    awk -F: '/^\+F:/ { printf "%.2f", $NF * 8 / 1e9 }'
}

# One lane to the sink, in Gbit/s of payload.
one_lane() {
  "${pin[@]}" "$ostrand" bench --key-file "$lab_tmp/lab.key" --time "$bench_secs" --lanes 1 -q \
    --json "$lab_tmp/bench.json" "ostrand://127.0.0.1:$sink_port" 2>"$lab_tmp/bench.err" ||
    { cat "$lab_tmp/bench.err" >&2; echo -; return; }
  gbps "$(json_num "$lab_tmp/bench.json" bytes)" "$(json_num "$lab_tmp/bench.json" seconds)"
}

# copy_run DEST FAR command...: one copy; sets copy_s to its wall seconds ("-" when it failed or
# the copy at DEST differs; DEST "-": nothing to compare) and copy_cpu to the CPU seconds of both
# ends: the command's and what the far process FAR ("-": none) spent meanwhile, with the children
# it reaped (an sshd's sessions).
copy_run() {
  local dest=$1 far=$2; shift 2
  local t0 t1
  warm "$src"
  sync
  copy_s=- copy_cpu=-
  t0=0 t1=0
  [ "$far" = - ] || t0=$(proc_ticks "$far" all)
  if ! timed "$@"; then cat "$lab_tmp/ran.out" "$lab_tmp/ran.err" >&2; rm -f "$dest"; return; fi
  [ "$far" = - ] || t1=$(proc_ticks "$far" all)
  copy_cpu=$(awk -v a="$ran_cpu" -v t="$((t1 - t0))" -v hz="$clk_tck" 'BEGIN { printf "%.2f", a + t / hz }')
  if [ "$dest" = - ] || same_bytes "$src" "$dest"; then copy_s=$ran_s; else echo "copy at $dest differs" >&2; fi
  [ "$dest" = - ] || rm -f "$dest"
  sync
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b <= 0) print "-"; else printf "%.2f", a / b }'; }
rate() { [ "$1" = - ] && echo - || gbps "$bytes" "$1"; }

# The sink listener serves one bench at a time; a second one beside the folder's listener.
sink_listener() {
  local keep_pid=$listen_pid keep_port=$listen_port
  LISTEN_PREFIX=${PIN:+taskset -c $PIN} start_listener 127.0.0.1:0 --sink
  sink_pid=$listen_pid sink_port=$listen_port
  listen_pid=$keep_pid listen_port=$keep_port
}
sink_listener
if [ "$with_scp" = 1 ]; then
  start_sshd 127.0.0.1 "$(free_port)" ${PIN:+taskset -c $PIN}
  sshd_master=$(sshd_master_pid)
fi

for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  lane=$(one_lane)
  gcm=$(openssl_gcm)
  add lane "$lane"; add gcm "$gcm"; add lane_ratio "$(ratio "$lane" "$gcm")"
  [ "$rows" = lane ] && continue

  copy_run "$lab_tmp/in/big.bin" "$listen_pid" "${pin[@]}" "$ostrand" cp --key-file "$lab_tmp/lab.key" -q "$src" "$url/"
  up=$copy_s up_cpu=$copy_cpu
  copy_run "$lab_tmp/cp/big.bin" - "${pin[@]}" cp "$src" "$lab_tmp/cp/big.bin"
  cps=$copy_s
  copy_run "$lab_tmp/out/fetch.bin" "$listen_pid" "${pin[@]}" "$ostrand" cp --key-file "$lab_tmp/lab.key" -q "$url/fetch.bin" "$lab_tmp/out/"
  down=$copy_s
  copy_run - "$sink_pid" "${pin[@]}" "$ostrand" cp --key-file "$lab_tmp/lab.key" -q "$src" "ostrand://127.0.0.1:$sink_port/"
  sink=$copy_s
  add up "$(rate "$up")"; add cp "$(rate "$cps")"; add down "$(rate "$down")"; add sink "$(rate "$sink")"
  add up_ratio "$(ratio "$(rate "$up")" "$(rate "$cps")")"
  add down_ratio "$(ratio "$(rate "$down")" "$(rate "$up")")"
  add sink_ratio "$(ratio "$(rate "$up")" "$(rate "$sink")")"
  [ "$up" = - ] || add up_cpu "$(awk -v c="$up_cpu" -v b="$bytes" 'BEGIN { printf "%.2f", c / (b / 2^30) }')"
  if [ "$with_scp" = 1 ]; then
    copy_run "$lab_tmp/scp/big.bin" "$sshd_master" "${pin[@]}" scp -q -c aes128-gcm@openssh.com -P "$ssh_port" \
      "${ssh_opts[@]}" "$src" "$(id -un)@127.0.0.1:$lab_tmp/scp/"
    [ "$copy_s" = - ] || add scp_cpu "$(awk -v c="$copy_cpu" -v b="$bytes" 'BEGIN { printf "%.2f", c / (b / 2^30) }')"
    [ "$copy_s" = - ] || [ "$up" = - ] || add cpu_ratio "$(ratio "$up_cpu" "$copy_cpu")"
  fi
done

# shellcheck disable=SC2086
r() { range ${vals[$1]}; }
# shellcheck disable=SC2086
m() { median ${vals[$1]}; }
echo "loopback, $(nproc) CPUs, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg); $rounds round(s);" \
  "file $bytes bytes in ${TMPDIR:-/tmp}${PIN:+; pinned to cpus $PIN}"
printf '%-40s %10s   %-40s %10s %9s %6s  %s\n' ours Gbit/s "beside it" Gbit/s ratio median aim
printf '%-40s %10s   %-40s %10s %9s %6s  %s\n' "bench, one lane, ${bench_secs} s" "$(r lane)" \
  "openssl speed aes-256-gcm, 16 KiB, 1 core" "$(r gcm)" "$(r lane_ratio)" "$(m lane_ratio)" ">= 0.8"
[ "$rows" = lane ] && exit 0
printf '%-40s %10s   %-40s %10s %9s %6s  %s\n' "file to a listener's folder" "$(r up)" \
  "cp of the same file, same disk" "$(r cp)" "$(r up_ratio)" "$(m up_ratio)" ">= 0.8"
printf '%-40s %10s   %-40s %10s %9s %6s  %s\n' "file from a listener's folder" "$(r down)" \
  "its upload (row above)" "$(r up)" "$(r down_ratio)" "$(m down_ratio)" ">= 0.95"
printf '%-40s %10s   %-40s %10s %9s %6s  %s\n' "file to a listener's folder" "$(r up)" \
  "the same copy to listen --sink" "$(r sink)" "$(r sink_ratio)" "$(m sink_ratio)" ">= 0.9"
[ "$with_scp" = 1 ] || exit 0
printf '%-40s %10s   %-40s %10s %9s %6s  %s\n' "CPU s/GiB of that upload, both ends" "$(r up_cpu)" \
  "scp aes128-gcm, client and sshd" "$(r scp_cpu)" "$(r cpu_ratio)" "$(m cpu_ratio)" "<= 1.0"

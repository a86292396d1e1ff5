#!/usr/bin/env bash
# ssh_glob.sh: a far pattern of many small files fetched by `ostrand cp` beside `scp -O` and rsync,
# and what a far side killed with -9 in the middle of a copy costs, through a private loopback sshd
# that this script starts with its own keys (needs root).
#
#   bench/ssh_glob.sh                  # 100 files of 4 KiB, 5 rounds; a 256 MiB file killed each way
#   FILES=1000 SMALL=64k ROUNDS=3 KILL_SIZE=1g KILL_RATE=800m BUILD=build/release bench/ssh_glob.sh
#
# FILES      files the far pattern matches (default 100)   SMALL      bytes of each (4k)
# ROUNDS     times each tool fetches them, one tool after the other (5); the summary gives the median
#            and the range of the wall seconds, the SSH login included
# KILL_SIZE  the file copied while its far side is killed (256m; 0 skips)
# KILL_RATE  --max-rate of that copy (400m), so that the kill lands in its middle
# The killed copy runs with --retry-max 3: "noticed" is the time from the kill to the copy's
# "try 1 stopped" line, "finished" from the kill to the end of the retry that completes the copy.
# ostrand keeps its shared ssh connection between copies, as it does for a user; scp and rsync log
# in afresh each time.

source "$(dirname "$0")/lab_common.sh"
need ssh scp rsync ssh-keygen /usr/sbin/sshd python3
need_root
files=${FILES:-100}
small=$(parse_size "${SMALL:-4k}")
rounds=${ROUNDS:-5}
kill_size=$(parse_size "${KILL_SIZE:-256m}")
kill_rate=${KILL_RATE:-400m}

make_tmp sshglob
short_home osc
port=$(free_port)
start_sshd 127.0.0.1 "$port"
user=$(id -un)
key=$lab_tmp/ssh/user_key
ostrand_cp=("$ostrand" cp -P "$port" -i "$key" --remote-path "$ostrand" -o "UserKnownHostsFile=$lab_tmp/ssh/known_hosts"
            -o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes -o LogLevel=ERROR)

now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.3f", a - b }'; }

far=$lab_tmp/far
mkdir -p "$far/many"
head -c $((files * small)) /dev/urandom >"$far/all"
(cd "$far/many" && split -a 5 -d -b "$small" --additional-suffix=.dat ../all f)
rm "$far/all"
printf 'not matched\n' >"$far/many/readme.txt"
pattern="$user@127.0.0.1:$far/many/*.dat"

# fetch TOOL DEST: the pattern into DEST; sets took.
fetch() {
  local tool=$1 dest=$2 t0 rc=0
  t0=$(now)
  case "$tool" in
    ostrand) "${ostrand_cp[@]}" --no-retry -q "$pattern" "$dest/" ;;
    "scp -O") scp -O -q -P "$port" "${ssh_opts[@]}" "$pattern" "$dest/" ;;
    rsync) rsync -a -e "ssh -p $port ${ssh_opts[*]}" "$pattern" "$dest/" ;;
  esac </dev/null >"$lab_tmp/out" 2>"$lab_tmp/err" || rc=$?
  took=$(since "$t0")
  [ "$rc" -eq 0 ] || die "$tool failed ($rc): $(head -c 400 "$lab_tmp/err")"
  local got
  got=$(find "$dest" -maxdepth 1 -name '*.dat' -type f | wc -l)
  [ "$got" -eq "$files" ] || die "$tool placed $got of $files files"
  for f in "$far"/many/*.dat; do cmp -s "$f" "$dest/$(basename "$f")" || die "$tool: $(basename "$f") differs"; done
  [ ! -e "$dest/readme.txt" ] || die "$tool fetched a file the pattern does not match"
}

tools=(ostrand "scp -O" rsync)
declare -A glob_all
echo "fetching $files files of $small bytes by a far pattern, $rounds rounds..." >&2
for _ in $(seq "$rounds"); do
  for tool in "${tools[@]}"; do
    rm -rf "$lab_tmp/dst" && mkdir -p "$lab_tmp/dst"
    fetch "$tool" "$lab_tmp/dst"
    glob_all["$tool"]+="$took "
    echo "  $tool $took s" >&2
  done
done
rm -rf "$lab_tmp/dst"

# The far side serving this copy: a descendant of our sshd whose command line is a serve.
far_serve() {
  local p q
  for p in $(pgrep -f -- "$ostrand serve"); do
    q=$p
    while [ -n "$q" ] && [ "$q" != 1 ] && [ "$q" != "$sshd_pid" ]; do q=$(awk '{ print $4 }' "/proc/$q/stat" 2>/dev/null); done
    [ "$q" = "$sshd_pid" ] && echo "$p"
  done
}

kill_rows=()
if [ "$kill_size" -gt 0 ]; then
  head -c "$kill_size" /dev/urandom >"$lab_tmp/big.bin"
  for way in upload download; do
    rm -rf "$lab_tmp/into" && mkdir -p "$lab_tmp/into"
    if [ "$way" = upload ]; then
      args=("$lab_tmp/big.bin" "$user@127.0.0.1:$lab_tmp/into/")
    else
      args=("$user@127.0.0.1:$lab_tmp/big.bin" "$lab_tmp/into/")
    fi
    part=$lab_tmp/into/.big.bin.ostrand-part
    "${ostrand_cp[@]}" --retry-max 3 --max-rate "$kill_rate" "${args[@]}" </dev/null >/dev/null 2>"$lab_tmp/kill.err" &
    cp_pid=$!
    lab_pids+=("$cp_pid")
    # Killed once a third of the file is on disk.
    for _ in $(seq 6000); do
      [ "$(du -B1 "$part" 2>/dev/null | cut -f1)" -ge $((kill_size / 3)) ] 2>/dev/null && break
      sleep 0.01
    done
    fpid=$(far_serve | head -1)
    [ -n "$fpid" ] || die "$way: no far side serves: $(cat "$lab_tmp/kill.err")"
    t0=$(now)
    kill -9 "$fpid"
    noticed=""
    while kill -0 "$cp_pid" 2>/dev/null; do
      [ -z "$noticed" ] && grep -q "try 1 stopped" "$lab_tmp/kill.err" && noticed=$(since "$t0")
      sleep 0.01
    done
    rc=0
    wait "$cp_pid" || rc=$?
    finished=$(since "$t0")
    [ -z "$noticed" ] && grep -q "try 1 stopped" "$lab_tmp/kill.err" && noticed=$finished
    [ "$rc" -eq 0 ] || die "$way: the killed copy failed ($rc): $(cat "$lab_tmp/kill.err")"
    cmp -s "$lab_tmp/big.bin" "$lab_tmp/into/big.bin" || die "$way: the copy differs"
    why=$(grep -o 'try 1 stopped ([^;]*' "$lab_tmp/kill.err" | head -1 | sed 's/^try 1 stopped (//; s/)$//')
    kill_rows+=("$(printf '%-9s %9s %9s  %s' "$way" "${noticed:--}" "$finished" "$why")")
  done
fi

echo
echo "over a private sshd on loopback; $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "far pattern of $files files x $small B, $rounds rounds: wall seconds (median, range, each in order)"
for tool in "${tools[@]}"; do
  python3 - "$tool" "${glob_all["$tool"]}" <<'PY'
import statistics, sys
v = [float(x) for x in sys.argv[2].split()]
print(f"{sys.argv[1]:<8} median {statistics.median(v):6.3f}  range {min(v):.3f}-{max(v):.3f}   " +
      " ".join(f"{x:.3f}" for x in v))
PY
done
if ((${#kill_rows[@]})); then
  echo
  echo "far side killed with -9 a third into a $((kill_size / 1048576)) MiB copy at --max-rate $kill_rate, --retry-max 3:"
  echo "seconds from the kill to the try's end (noticed) and to the end of the retry that finishes (finished)"
  printf '%-9s %9s %9s  %s\n' copy noticed finished "the try's failure"
  printf '%s\n' "${kill_rows[@]}"
fi

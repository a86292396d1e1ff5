#!/usr/bin/env bash
# Peak memory of both ends of a copy: one large file and a folder of many small files, each sent
# over SSH by `ostrand cp` beside `scp -O -c aes128-gcm@openssh.com` and `rsync -a` through a
# private loopback sshd this script starts with its own keys (needs root), and by `ostrand cp` to
# a lab listener. Each end's figure is the kernel's peak resident set of its largest process
# (rusage of the process and the children it reaped, as /usr/bin/time gives it): a tool's helper
# processes (ssh, rsync's generator) are counted on their own, not added. The far side runs under
# /usr/bin/time too: ostrand's --remote-path, rsync's --rsync-path, and for scp an ssh wrapper
# (scp -S) that puts it before the far command (-O: the far side is scp itself; over SFTP it would
# be sshd's internal server). A fresh listener serves each copy, its peak read from
# /proc/PID/status (VmHWM) once the copy ends. Every copy is compared with its source and removed;
# each round runs every row once, and the table gives the median and range over the rounds, with
# the lane counts our copies ran (a copy remembers the lanes that suited a host, and each lane
# holds buffers of its own). Each build keeps its own state folder, as a user of one build would,
# fresh at the start of the run: its first copy is a first copy to this host, its later ones not.
# Usage: bench/memory_peak.sh [SIZE] [FILES] [ROUNDS]   (defaults 4G 100000 2; SMALL=4096 bytes
#   each small file; BUILD=build/release; BESIDE=BUILD_DIR adds that build's ostrand rows to every
#   round, each run just before this build's, to compare two builds in one run; PIN=CPUS runs
#   every tool and server under taskset)
source "$(dirname "$0")/lab_common.sh"

size=${1:-4G}
files=${2:-100000}
rounds=${3:-2}
bytes=$(parse_size "$size")
small=$(parse_size "${SMALL:-4096}")
[[ "$files" =~ ^[0-9]+$ ]] && [ "$files" -gt 0 ] || die "FILES must be a whole number above 0"
[[ "$rounds" =~ ^[0-9]+$ ]] && [ "$rounds" -gt 0 ] || die "ROUNDS must be a whole number above 0"
need ssh scp rsync ssh-keygen openssl python3 /usr/bin/time
need_root
builds=("$ostrand")
names=(ostrand)
if [ -n "${BESIDE:-}" ]; then
  beside=$(realpath "$BESIDE")/src/cli/ostrand
  [ -x "$beside" ] || die "no $beside"
  optimized_build "$(realpath "$BESIDE")" || exit 1
  builds=("$beside" "$ostrand")
  names=("ostrand@$(basename "$(dirname "$(realpath "$BESIDE")")")" ostrand)
fi
pin=()
[ -n "${PIN:-}" ] && pin=(taskset -c "$PIN")

make_tmp memory-peak
short_home omem
(umask 077 && "$ostrand" keygen >"$lab_tmp/lab.key")
mkdir -p "$lab_tmp/src/small" "$lab_tmp/bin"
echo "making a $bytes-byte file and $files files of $small bytes..." >&2
make_file "$lab_tmp/src/big.bin" "$bytes"
make_file "$lab_tmp/small.all" $((files * small))
(cd "$lab_tmp/src/small" && split -a 6 -d -b "$small" ../../small.all f)
rm "$lab_tmp/small.all"

port=$(free_port)
start_sshd 127.0.0.1 "$port" "${pin[@]}"
user=$(id -un)
far_mem=$lab_tmp/far.mem
# Far-side wrappers: each runs the far command under /usr/bin/time, its peak written to far.mem.
for i in "${!builds[@]}"; do
  printf '#!/bin/sh\nexec /usr/bin/time -f %%M -o %s %s "$@"\n' "$far_mem" "${builds[i]}" >"$lab_tmp/bin/far$i"
done
# scp -S: the far command is ssh's last argument.
cat >"$lab_tmp/bin/scp-ssh" <<EOF
#!/usr/bin/env bash
args=("\$@"); cmd=\${args[-1]}; unset 'args[-1]'
exec ssh "\${args[@]}" "/usr/bin/time -f %M -o $far_mem \$cmd"
EOF
chmod +x "$lab_tmp"/bin/*

# run_copy TOOL INDEX PAYLOAD: one upload of src/PAYLOAD into dst/; sets near and far (KiB) and why.
run_copy() {
  local tool=$1 i=$2 payload=$3 cmd=()
  rm -rf "$lab_tmp/dst" "$far_mem" "$lab_tmp/cp.json" && mkdir -p "$lab_tmp/dst" "$lab_tmp/state$i"
  case "$tool" in
    ssh) cmd=("${builds[i]}" cp --json "$lab_tmp/cp.json" -P "$port" -i "$lab_tmp/ssh/user_key" --remote-path "$lab_tmp/bin/far$i" --no-retry
              -o "UserKnownHostsFile=$lab_tmp/ssh/known_hosts" -o GlobalKnownHostsFile=/dev/null
              -o IdentitiesOnly=yes -o LogLevel=ERROR "$lab_tmp/src/$payload" "$user@127.0.0.1:$lab_tmp/dst/") ;;
    listener)
      ostrand=${builds[i]} LISTEN_PREFIX=${PIN:+taskset -c $PIN} start_listener 127.0.0.1:0 --dir "$lab_tmp/dst"
      cmd=("${builds[i]}" cp --json "$lab_tmp/cp.json" --key-file "$lab_tmp/lab.key" --no-retry "$lab_tmp/src/$payload"
           "ostrand://127.0.0.1:$listen_port/") ;;
    scp) cmd=(scp -O -q -r -c aes128-gcm@openssh.com -S "$lab_tmp/bin/scp-ssh" -P "$port" "${ssh_opts[@]}"
              "$lab_tmp/src/$payload" "$user@127.0.0.1:$lab_tmp/dst/") ;;
    rsync) cmd=(rsync -a --inplace --rsync-path "/usr/bin/time -f %M -o $far_mem rsync"
                -e "ssh -p $port ${ssh_opts[*]}" "$lab_tmp/src/$payload" "$user@127.0.0.1:$lab_tmp/dst/") ;;
  esac
  warm "$lab_tmp/src/big.bin"
  why=""
  XDG_STATE_HOME=$lab_tmp/state$i "${pin[@]}" /usr/bin/time -f %M -o "$lab_tmp/near.mem" "${cmd[@]}" >"$lab_tmp/out" 2>"$lab_tmp/err" </dev/null ||
    why="failed: $(tr '\n' ' ' <"$lab_tmp/err" | cut -c1-100)"
  near=$(tail -1 "$lab_tmp/near.mem")
  lanes=-
  [ -s "$lab_tmp/cp.json" ] && lanes=$(json_num "$lab_tmp/cp.json" lanes)
  if [ "$tool" = listener ]; then
    far=$(awk '/^VmHWM:/ { print $2 }' "/proc/$(listener_ostrand_pid)/status" 2>/dev/null || echo -)
    kill "$listen_pid" && wait "$listen_pid" 2>/dev/null || true
  else
    # The far side may end just after the near one.
    for _ in $(seq 100); do [ -s "$far_mem" ] && break; sleep 0.1; done
    far=$(tail -1 "$far_mem" 2>/dev/null || echo -)
  fi
  if [ -z "$why" ]; then
    if [ -d "$lab_tmp/src/$payload" ]; then diff -rq "$lab_tmp/src/$payload" "$lab_tmp/dst/$payload" >/dev/null
    else cmp -s "$lab_tmp/src/$payload" "$lab_tmp/dst/$payload"; fi || why="copy differs"
  fi
  rm -rf "$lab_tmp/dst"
}

declare -A got
rows=()
for round in $(seq "$rounds"); do
  echo "round $round of $rounds" >&2
  for payload in big.bin small; do
    list=()
    for i in "${!builds[@]}"; do list+=("ssh $i ${names[i]}"); done
    list+=("scp 0 scp" "rsync 0 rsync")
    for i in "${!builds[@]}"; do list+=("listener $i ${names[i]}"); done
    for entry in "${list[@]}"; do
      read -r tool i name <<<"$entry"
      run_copy "$tool" "$i" "$payload"
      road=ssh
      [ "$tool" = listener ] && road=listener
      key="$payload|$road|$name"
      [ -n "$why" ] && { echo "$key: $why" >&2; near=- far=-; }
      got[$key]+="$near,$far,$lanes "
      printf '  %-8s %-9s %-18s near %8s KiB  far %8s KiB  lanes %s %s\n' "$payload" "$road" "$name" "$near" "$far" \
        "$lanes" "$why" >&2
      [[ " ${rows[*]} " == *" $key "* ]] || rows+=("$key")
    done
  done
done

echo
echo "peak resident memory, MiB (largest process of each end); loopback, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "file: $bytes bytes; folder: $files files of $small bytes; $rounds round(s)${PIN:+; pinned to cpus $PIN}"
printf '%-8s %-9s %-18s %20s %20s  %s\n' payload road tool "near: median (range)" "far: median (range)" lanes
for key in "${rows[@]}"; do
  IFS='|' read -r payload road name <<<"$key"
  python3 - "$payload" "$road" "$name" ${got[$key]} <<'PY'
import statistics, sys
payload, road, name = sys.argv[1:4]
pairs = [p.split(",") for p in sys.argv[4:]]
def col(k):
    v = [int(p[k]) / 1024 for p in pairs if p[k] not in ("-", "")]
    if not v: return "-"
    lo, hi = min(v), max(v)
    return f"{statistics.median(v):.1f} ({lo:.1f}-{hi:.1f})"
lanes = " ".join(p[2] for p in pairs if p[2] not in ("-", ""))
print(f"{payload:<8} {road:<9} {name:<18} {col(0):>20} {col(1):>20}  {lanes or '-'}")
PY
done

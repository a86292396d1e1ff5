#!/usr/bin/env bash
# ssh_cp.sh: `ostrand cp` over SSH beside `scp -c aes128-gcm@openssh.com` and rsync on the same
# files, through a private sshd that this script starts with its own keys (needs root: sshd's
# privilege separation, namespaces).
#
#   bench/ssh_cp.sh            # 4 GiB file and 10,000 small files on loopback, 1 GiB on the emulated link
#   SIZE=1g FILES=2000 EMU_SIZE=256m EMU_CAP=60 ROUNDS=3 BUILD=build/release bench/ssh_cp.sh
#
# SIZE       the big file (default 4g)             FILES     small files in the folder (default 10000)
# SMALL      bytes of each small file (4096)       EMU_SIZE  file sent across the emulated link (1g; 0 skips)
# EMU_LINK   linkemu spec per direction (rate=1g,delay=50ms,loss=0.01)
# EMU_CAP    seconds a tool may take on the emulated link before it is stopped and its rate taken
#            from the bytes that arrived (300)
# ROUNDS     times each loopback row runs, one tool after the other (default 3); the summary gives
#            the range over the rounds
# Each row is one upload, timed from start to end including the SSH login; Gbit/s is payload bytes
# over that time. CPU s/GB: user and system time of the client (with its ssh) and of the server
# side (sshd with its sessions, the far ostrand among them) per GB of payload.

set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath "${BUILD:-$root/build/release}")
ostrand=$build/src/cli/ostrand
linkemu=$build/tests/linkemu

die() { echo "ssh_cp.sh: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root"
[ -x "$ostrand" ] || die "no $ostrand: ./scripts/build.sh release (or set BUILD=)"
source "$root/bench/optimized_build.sh"
optimized_build "$build" || exit 1
for c in ssh scp rsync ssh-keygen openssl /usr/sbin/sshd; do command -v "$c" >/dev/null || die "missing $c"; done

bytes_of() {
  local s=${1,,} m=1
  case "$s" in *k) m=1024 ;; *m) m=$((1024 ** 2)) ;; *g) m=$((1024 ** 3)) ;; esac
  s=${s%[kmg]}
  [[ "$s" =~ ^[0-9]+$ ]] || die "bad size: $1"
  echo $((s * m))
}
size=$(bytes_of "${SIZE:-4g}")
files=${FILES:-10000}
small=$(bytes_of "${SMALL:-4096}")
emu_size=$(bytes_of "${EMU_SIZE:-1g}")
emu_link=${EMU_LINK:-rate=1g,delay=50ms,loss=0.01}
emu_cap=${EMU_CAP:-300}
rounds=${ROUNDS:-3}
clk_tck=$(getconf CLK_TCK)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ostrand-sshcp-XXXXXX")
pids=()
sshd_pids=()
cleanup() {
  set +e
  for s in "${home:-/nonexistent}"/.ssh/ostrand-cm/*; do [ -S "$s" ] && ssh -O exit -S "$s" x >/dev/null 2>&1; done
  # Sessions a shared connection kept open are children of our sshd; end them before it.
  for p in "${sshd_pids[@]}"; do pkill -P "$p" 2>/dev/null; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null && wait "${pids[i]}" 2>/dev/null; done
  rm -rf "$tmp" ${home:+"$home"}
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Control sockets and state of this run stay in temp folders. The home is a short path of its
# own: ostrand shares one ssh connection only when "HOME/.ssh/ostrand-cm" leaves room for a socket
# name (41 bytes at most), as a user's home does; a longer one would time two logins per copy.
home=$(mktemp -d /tmp/osh-XXXXXX)
export HOME=$home XDG_STATE_HOME=$tmp/state
mkdir -p "$XDG_STATE_HOME" /run/sshd
ssh-keygen -q -t ed25519 -N '' -C host -f "$tmp/host_key"
ssh-keygen -q -t ed25519 -N '' -C user -f "$tmp/user_key"
cp "$tmp/user_key.pub" "$tmp/authorized_keys"

free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    ss -Hltn "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
  die "no free TCP port"
}

# start_sshd ADDR PORT [PREFIX...]: sshd on ADDR:PORT, key-only, its log in $tmp/sshd-PORT.log.
start_sshd() {
  local addr=$1 port=$2; shift 2
  cat >"$tmp/sshd-$port.conf" <<EOF
Port $port
ListenAddress $addr
HostKey $tmp/host_key
PidFile $tmp/sshd-$port.pid
AuthorizedKeysFile $tmp/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
MaxStartups 100
MaxSessions 100
Subsystem sftp internal-sftp
# A nested bash skips ~/.bashrc, whose start-up work would be timed with every command.
SetEnv SHLVL=1
LogLevel ERROR
EOF
  "$@" /usr/sbin/sshd -D -E "$tmp/sshd-$port.log" -f "$tmp/sshd-$port.conf" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  sshd_pids+=($!)
  echo "[$addr]:$port $(cat "$tmp/host_key.pub")" >>"$tmp/known_hosts"
  for _ in $(seq 100); do
    if "$@" bash -c "exec 3<>/dev/tcp/$addr/$port" 2>/dev/null; then return; fi
    sleep 0.05
  done
  die "sshd on $addr:$port did not start: $(cat "$tmp/sshd-$port.log")"
}

ssh_opts=(-o "UserKnownHostsFile=$tmp/known_hosts" -o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes
          -o LogLevel=ERROR -i "$tmp/user_key")

now() { date +%s.%N; }
# utime+stime of a process and all its live descendants, with the children each reaped, in clock
# ticks: a session that ssh connection sharing keeps open holds its finished commands' time. A
# process that ends between the listing and its read is skipped, not a failed pipeline that ends
# the script.
ticks() {
  for f in /proc/[0-9]*/stat; do sed 's/^\([0-9]*\) (.*) /\1 /' "$f" 2>/dev/null || true; done |
    awk -v root="$1" '{ ppid[$1] = $3; t[$1] = $13 + $14 + $15 + $16 }
      END { for (p in t) { q = p; while (q != "" && q != root && q != 0 && q != 1) q = ppid[q]; if (q == root) s += t[p] }
            print s + 0 }'
}
rows=()
# row ROAD PAYLOAD TOOL BYTES SECONDS [NOTE [CPU_S]]
row() {
  rows+=("$(awk -v r="$1" -v p="$2" -v t="$3" -v b="$4" -v s="$5" -v n="${6:-}" -v c="${7:-}" \
    'BEGIN { printf "%-9s %-22s %-8s %9.2f %8.3f %9s  %s", r, p, t, s, (s > 0 ? b * 8 / s / 1e9 : 0),
             (c == "" || b == 0 ? "-" : sprintf("%.2f", c / (b / 1e9))), n }')")
  echo "${rows[-1]}" >&2
}

# run_tool PREFIX_ARRAY_NAME TOOL HOST PORT SRC DEST_DIR [CAP [SSHD_PID]]: one upload; sets took
# (seconds), cpu (client and server CPU seconds, with SSHD_PID) and note. With CAP the tool is
# stopped after CAP seconds.
run_tool() {
  local -n prefix=$1
  local tool=$2 host=$3 port=$4 src=$5 dest=$6 cap=${7:-0} spid=${8:-} t0 t1 rc=0 s0=0 s1=0
  local cmd
  case "$tool" in
    ostrand) cmd=("$ostrand" cp -P "$port" -i "$tmp/user_key" --remote-path "$ostrand" --no-retry
                  -o "UserKnownHostsFile=$tmp/known_hosts" -o GlobalKnownHostsFile=/dev/null
                  -o IdentitiesOnly=yes -o LogLevel=ERROR "$src" "root@$host:$dest/") ;;
    scp) cmd=(scp -q -r -c aes128-gcm@openssh.com -P "$port" "${ssh_opts[@]}" "$src" "root@$host:$dest/") ;;
    rsync) cmd=(rsync -a --inplace -e "ssh -p $port ${ssh_opts[*]}" "$src" "root@$host:$dest/") ;;
  esac
  [ "$cap" -gt 0 ] && cmd=(timeout -s KILL "$cap" "${cmd[@]}")
  [ -n "$spid" ] && s0=$(ticks "$spid")
  t0=$(now)
  "${prefix[@]}" /usr/bin/time -f '%U %S' -o "$tmp/time" "${cmd[@]}" >"$tmp/out" 2>"$tmp/err" </dev/null || rc=$?
  t1=$(now)
  took=$(awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%.3f", a - b }')
  cpu=""
  if [ -n "$spid" ]; then
    sleep 0.3  # the session processes are reaped, and their time counted, once they end
    s1=$(ticks "$spid")
    cpu=$(awk -v t="$(tail -1 "$tmp/time")" -v d=$((s1 - s0)) -v hz="$clk_tck" \
      'BEGIN { split(t, a, " "); printf "%.2f", a[1] + a[2] + d / hz }')
  fi
  note=""
  if [ "$rc" -ne 0 ]; then
    if [ "$cap" -gt 0 ] && [ "$rc" -eq 137 ]; then note="stopped at ${cap}s"; else
      note="failed ($rc): $(tr '\n' ' ' <"$tmp/err" | cut -c1-120)"; fi
  fi
}

# compare SRC COPY: same bytes (files) or the same tree (folders).
compare() {
  if [ -d "$1" ]; then diff -rq "$1" "$2" >/dev/null; else cmp -s "$1" "$2"; fi
}

# openssl ends on the closed pipe, so only the size tells success.
incompressible() {
  { openssl enc -aes-128-ctr -nosalt -pass pass:ostrand-bench -pbkdf2 -in /dev/zero 2>/dev/null || true; } |
    head -c "$1" >"$2"
  [ "$(stat -c %s "$2")" = "$1" ] || die "could not write $1 bytes to $2"
}

echo "making a $size-byte file and $files files of $small bytes..." >&2
mkdir -p "$tmp/src" "$tmp/src/small"
incompressible "$size" "$tmp/src/big.bin"
incompressible $((files * small)) "$tmp/src/small.all"
(cd "$tmp/src/small" && split -a 5 -d -b "$small" ../small.all f)
rm "$tmp/src/small.all"
cat "$tmp/src/big.bin" >/dev/null

no_prefix=()
port=$(free_port)
start_sshd 127.0.0.1 "$port"
loop_sshd=${sshd_pids[-1]}
declare -A took_all cpu_all
for round in $(seq "$rounds"); do
  for payload in big.bin small; do
    if [ "$payload" = big.bin ]; then what="file $((size / 1048576)) MiB"; total=$size; else
      what="folder $files x $small B"; total=$((files * small)); fi
    for tool in ostrand scp rsync; do
      rm -rf "$tmp/dst" && mkdir -p "$tmp/dst"
      sync
      cat "$tmp/src/big.bin" >/dev/null
      run_tool no_prefix "$tool" 127.0.0.1 "$port" "$tmp/src/$payload" "$tmp/dst" 0 "$loop_sshd"
      [ -z "$note" ] && ! compare "$tmp/src/$payload" "$tmp/dst/$payload" && note="copy differs"
      row loopback "$what" "$tool" "$total" "$took" "$note" "$cpu"
      [ -z "$note" ] && took_all["$what|$tool"]+="$took " && cpu_all["$what|$tool"]+="$cpu "
    done
  done
done
rm -rf "$tmp/dst"

# A 3-byte file: what a copy costs beyond the login (the far side's start, the close), beside `ssh
# HOST true` and scp to the same sshd, one after the other, TINY_ROUNDS times (default 5). Our first
# copy also opens the shared connection the later ones reuse.
printf 'hi\n' >"$tmp/src/tiny.txt"
declare -A tiny_all
tiny_tools=(ostrand scp "ssh true")
for _ in $(seq "${TINY_ROUNDS:-5}"); do
  for tool in "${tiny_tools[@]}"; do
    rm -rf "$tmp/dst" && mkdir -p "$tmp/dst"
    if [ "$tool" = "ssh true" ]; then
      t0=$(now)
      ssh -p "$port" "${ssh_opts[@]}" root@127.0.0.1 true </dev/null || die "ssh true failed"
      took=$(awk -v a="$(now)" -v b="$t0" 'BEGIN { printf "%.3f", a - b }')
    else
      run_tool no_prefix "$tool" 127.0.0.1 "$port" "$tmp/src/tiny.txt" "$tmp/dst"
      [ -z "$note" ] && ! compare "$tmp/src/tiny.txt" "$tmp/dst/tiny.txt" && note="copy differs"
      [ -z "$note" ] || die "$tool of the 3-byte file: $note"
    fi
    tiny_all["$tool"]+="$took "
  done
done
rm -rf "$tmp/dst"

if [ "$emu_size" -gt 0 ]; then
  [ -x "$linkemu" ] || die "no $linkemu"
  command -v ip >/dev/null || die "missing ip"
  a=osc$$a b=osc$$b
  "$linkemu" tun --ns "$a,$b" --both "$emu_link" </dev/null >"$tmp/emu.out" 2>"$tmp/emu.err" &
  pids+=($!)
  for _ in $(seq 200); do grep -q '^ready' "$tmp/emu.out" && break; sleep 0.05; done
  grep -q '^ready' "$tmp/emu.out" || die "linkemu did not start: $(cat "$tmp/emu.err")"
  head -c "$emu_size" "$tmp/src/big.bin" >"$tmp/src/emu.bin"
  in_b=(ip netns exec "$b")
  in_a=(ip netns exec "$a")
  eport=$(free_port)
  start_sshd 10.77.0.2 "$eport" "${in_b[@]}"
  what="file $((emu_size / 1048576)) MiB"
  for tool in ostrand scp rsync; do
    rm -rf "$tmp/dst" && mkdir -p "$tmp/dst"
    run_tool in_a "$tool" 10.77.0.2 "$eport" "$tmp/src/emu.bin" "$tmp/dst" "$emu_cap"
    got=$emu_size
    if [ -n "$note" ]; then
      got=$(find "$tmp/dst" -type f -printf '%s\n' | awk '{ t += $1 } END { print t + 0 }')
      got=$((got > emu_size ? emu_size : got))
    elif ! compare "$tmp/src/emu.bin" "$tmp/dst/emu.bin"; then note="copy differs"; fi
    row emulated "$what" "$tool" "$got" "$took" "${note:+$note, $got bytes}"
  done
  emu_what=" emulated: $emu_link each way"
fi

echo
echo "over a private sshd; loopback, ${emu_what:-no emulated link}; $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-9s %-22s %-8s %9s %8s %9s  %s\n' road payload tool seconds Gbit/s "CPU s/GB" note
printf '%s\n' "${rows[@]}"
echo
echo "loopback over $rounds rounds (ranges; the median Gbit/s beside them, as the disk's pace varies run to run)"
printf '%-22s %-8s %13s %13s %9s %13s\n' payload tool seconds Gbit/s median "CPU s/GB"
for what in "file $((size / 1048576)) MiB" "folder $files x $small B"; do
  if [[ "$what" == file* ]]; then total=$size; else total=$((files * small)); fi
  for tool in ostrand scp rsync; do
    python3 - "$what" "$tool" "$total" "${took_all["$what|$tool"]:-}" "${cpu_all["$what|$tool"]:-}" <<'PY'
import statistics, sys
what, tool, total = sys.argv[1], sys.argv[2], int(sys.argv[3])
t = [float(x) for x in sys.argv[4].split()]
c = [float(x) for x in sys.argv[5].split()]
def rng(v, f="{:.2f}"):
    if not v: return "-"
    lo, hi = min(v), max(v)
    return f.format(lo) if lo == hi else f.format(lo) + "-" + f.format(hi)
g = [total * 8 / s / 1e9 for s in t if s > 0]
per = [x / (total / 1e9) for x in c] if total else []
med = f"{statistics.median(g):.2f}" if g else "-"
print(f"{what:<22} {tool:<8} {rng(t):>13} {rng(g):>13} {med:>9} {rng(per):>13}")
PY
  done
done
echo
echo "3-byte file over loopback, ${TINY_ROUNDS:-5} rounds: wall seconds of each (first to last)"
for tool in "${tiny_tools[@]}"; do
  python3 - "$tool" "${tiny_all["$tool"]}" <<'PY'
import statistics, sys
v = [float(x) for x in sys.argv[2].split()]
print(f"{sys.argv[1]:<10} median {statistics.median(v):.3f}   " + " ".join(f"{x:.3f}" for x in v))
PY
done

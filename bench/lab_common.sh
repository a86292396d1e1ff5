# Shared pieces of the lab benchmark scripts (bench/lab_*.sh); sourced, not run.
# Everything a script starts is recorded so its EXIT trap can end it and remove its temp folder.

set -euo pipefail

lab_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$lab_root/build/release}
ostrand=$build/src/cli/ostrand
linkemu=$build/tests/linkemu
testserver=$build/tests/testserver
clk_tck=$(getconf CLK_TCK)
# shellcheck source=bench/optimized_build.sh
source "$lab_root/bench/optimized_build.sh"

lab_pids=()
lab_cleanups=()
lab_tmp=""

lab_cleanup() {
  local rc=$?
  set +e
  local i
  for ((i = ${#lab_pids[@]} - 1; i >= 0; i--)); do
    kill "${lab_pids[i]}" 2>/dev/null && wait "${lab_pids[i]}" 2>/dev/null
  done
  for ((i = ${#lab_cleanups[@]} - 1; i >= 0; i--)); do eval "${lab_cleanups[i]}"; done
  [ -n "$lab_tmp" ] && rm -rf "$lab_tmp"
  return $rc
}
trap lab_cleanup EXIT
trap 'exit 130' INT TERM

die() { echo "$(basename "$0"): $*" >&2; exit 1; }

# Checks the built programs and the system tools a script uses; installs nothing.
need() {
  [ -x "$ostrand" ] || die "no $ostrand: build it with ./scripts/build.sh release (or set BUILD=)"
  optimized_build "$build" || exit 1
  local missing=() c
  for c in "$@"; do command -v "$c" >/dev/null 2>&1 || missing+=("$c"); done
  if ((${#missing[@]})); then die "missing ${missing[*]}: run scripts/install-deps.sh"; fi
}

need_root() { [ "$(id -u)" -eq 0 ] || die "needs root (network namespaces, sshd with its own host key)"; }

make_tmp() {
  lab_tmp=$(mktemp -d "${TMPDIR:-/tmp}/ostrand-$1-XXXXXX")
  # Fresh state: no path memory from earlier runs steers the start rate or the lane count.
  export XDG_STATE_HOME=$lab_tmp/state
  mkdir -p "$XDG_STATE_HOME"
}

# Bytes from "4G", "512m", "1073741824".
parse_size() {
  local s=${1,,} n mult=1
  case "$s" in
    *k) mult=1024 ;; *m) mult=$((1024 ** 2)) ;; *g) mult=$((1024 ** 3)) ;; *t) mult=$((1024 ** 4)) ;;
  esac
  n=${s%[kmgt]}
  [[ "$n" =~ ^[0-9]+$ ]] || die "bad size: $1"
  echo $((n * mult))
}

# A file of incompressible bytes, read once more so every tool starts from the page cache.
make_file() {
  local path=$1 bytes=$2
  # openssl ends on SIGPIPE once head has enough.
  { openssl enc -aes-128-ctr -nosalt -pass pass:ostrand-lab -pbkdf2 -in /dev/zero 2>/dev/null || true; } |
    head -c "$bytes" >"$path"
  [ "$(stat -c %s "$path")" = "$bytes" ] || die "could not write $bytes bytes to $path"
}

warm() { cat "$1" >/dev/null; }

# A TCP port nobody listens on right now (127.0.0.1).
free_port() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      if ! ss -Hltn "sport = :$p" | grep -q .; then echo "$p"; return; fi
    fi
  done
  die "no free TCP port"
}

# utime+stime (+ reaped children with "all") of a live process, in clock ticks.
proc_ticks() {
  local f
  f=$(sed 's/^.*) //' "/proc/$1/stat") || return 1
  # After "pid (comm) " the fields start at state (3): utime=14, stime=15, cutime=16, cstime=17.
  awk -v all="${2:-}" '{ t = $12 + $13; if (all == "all") t += $14 + $15; print t }' <<<"$f"
}
ticks_to_s() { awk -v t="$1" -v hz="$clk_tck" 'BEGIN { printf "%.2f", t / hz }'; }

# A top-level number from a report written by --json.
json_num() { sed -n "s/^  \"$2\": \\([-0-9.eE+]*\\),\\{0,1\\}\$/\\1/p" "$1"; }

gbps() { awk -v b="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.2f", b * 8 / s / 1e9; else print "-" }'; }
now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }

# Runs a command under /usr/bin/time; sets ran_s (wall) and ran_cpu (user+sys of it and its
# children). Its own output goes to $lab_tmp/ran.out and ran.err.
timed() {
  local t0 t1 rc=0
  t0=$(now)
  /usr/bin/time -f '%U %S' -o "$lab_tmp/ran.time" "$@" >"$lab_tmp/ran.out" 2>"$lab_tmp/ran.err" || rc=$?
  t1=$(now)
  ran_s=$(minus "$t1" "$t0")
  ran_cpu=$(awk '{ printf "%.2f\n", $1 + $2 }' "$lab_tmp/ran.time" 2>/dev/null | tail -1)
  return $rc
}

# timed_within PREFIX command...: `timed` for the command under PREFIX (e.g. "ip netns exec A"),
# stopped after $limit seconds. On failure sets ran_why to "failed (exit N)" or "stopped after Ns"
# (empty on success) and returns 1.
timed_within() {
  local cmd=() rc=0
  if [ -n "$1" ]; then read -r -a cmd <<<"$1"; fi
  shift
  cmd+=("$@")
  ran_why=""
  timed timeout "$limit" "${cmd[@]}" || rc=$?
  ((rc == 0)) && return 0
  ran_why="failed (exit $rc)"
  [ "$rc" -eq 124 ] && ran_why="stopped after ${limit}s"
  return 1
}

# Starts `ostrand listen` (wrapped in PREFIX, e.g. "ip netns exec B") with BIND and extra options;
# sets listen_pid and listen_port. Its stderr goes to $lab_tmp/listen.err.
start_listener() {
  local bind=$1; shift
  local prefix=() prev="" arg
  # listen serves only a folder that exists.
  for arg in "$@"; do
    [ "$prev" = --dir ] && mkdir -p "$arg"
    prev=$arg
  done
  if [ -n "${LISTEN_PREFIX:-}" ]; then read -r -a prefix <<<"$LISTEN_PREFIX"; fi
  "${prefix[@]}" "$ostrand" listen --key-file "$lab_tmp/lab.key" --bind "$bind" "$@" \
    2>"$lab_tmp/listen.err" >/dev/null &
  listen_pid=$!
  lab_pids+=("$listen_pid")
  local host=${bind%:*}
  for _ in $(seq 200); do
    listen_port=$(sed -n "s/.*listening on ${host//./\\.}:\\([0-9]*\\).*/\\1/p" "$lab_tmp/listen.err" | head -1)
    [ -n "$listen_port" ] && return 0
    kill -0 "$listen_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$lab_tmp/listen.err" >&2
  die "the listener did not start"
}

# The HTTPS test server's certificates of this run in $lab_tmp/pki, for loopback and for the far
# namespace of start_link_emulator (10.77.0.2).
make_test_pki() {
  PKI_EXTRA_SAN="IP:10.77.0.2" "$lab_root/tests/tools/testserver/make_pki.sh" "$lab_tmp/pki" >/dev/null ||
    die "make_pki.sh failed"
}

# start_test_server PREFIX HOST: the HTTPS test server (under PREFIX, e.g. "ip netns exec B") at HOST
# with the certificates of make_test_pki; sets srv_pid, srv_port, srv_control and srv_prefix. Its
# output goes to $lab_tmp/server.out.
start_test_server() {
  local prefix=()
  if [ -n "$1" ]; then read -r -a prefix <<<"$1"; fi
  [ -x "$testserver" ] || die "no $testserver: build it with ./scripts/build.sh release"
  : >"$lab_tmp/server.out"  # there before the wait below reads it
  "${prefix[@]}" "$testserver" --cert "$lab_tmp/pki/localhost.pem" --key "$lab_tmp/pki/localhost.key" --host "$2" \
    >"$lab_tmp/server.out" 2>&1 &
  srv_pid=$!
  lab_pids+=("$srv_pid")
  for _ in $(seq 200); do
    grep -q '^testserver ' "$lab_tmp/server.out" && break
    kill -0 "$srv_pid" 2>/dev/null || break
    sleep 0.05
  done
  srv_port=$(sed -n 's/^testserver https=\([0-9]*\) .*/\1/p' "$lab_tmp/server.out")
  srv_control=$(sed -n 's/.* control=\([0-9]*\)$/\1/p' "$lab_tmp/server.out")
  [ -n "$srv_control" ] || { cat "$lab_tmp/server.out" >&2; die "the test server did not start"; }
  srv_prefix=$1
}

# server_control METHOD PATH [BODY]: a call to the test server's control port; prints the answer.
server_control() {
  local prefix=()
  if [ -n "$srv_prefix" ]; then read -r -a prefix <<<"$srv_prefix"; fi
  "${prefix[@]}" curl -sS --fail --noproxy '*' -X "$1" "http://127.0.0.1:$srv_control$2" ${3:+-d "$3"}
}

# Starts the link emulator between two new network namespaces A and B (10.77.0.1 in A, 10.77.0.2 in
# B) with the linkemu options that follow (--fwd/--rev/--both SPEC, --stats FILE); sets emu_pid. Its
# output goes to $lab_tmp/emu.out; the namespaces go when it ends.
start_link_emulator() {
  local a=$1 b=$2 ns; shift 2
  [ -x "$linkemu" ] || die "no $linkemu: build it with ./scripts/build.sh release"
  lab_cleanups+=("ip netns del $a 2>/dev/null; ip netns del $b 2>/dev/null")
  : >"$lab_tmp/emu.out"
  "$linkemu" tun --ns "$a,$b" "$@" </dev/null >"$lab_tmp/emu.out" 2>&1 &
  emu_pid=$!
  lab_pids+=("$emu_pid")
  for _ in $(seq 200); do grep -q '^ready ' "$lab_tmp/emu.out" && break; sleep 0.05; done
  grep -q '^ready ' "$lab_tmp/emu.out" || { cat "$lab_tmp/emu.out" >&2; die "the link emulator did not start"; }
  # The TUN device's own queue (500 packets by default) overflows under a sender's bursts before the
  # emulator reads them, which would add loss beyond the configured one: the emulator's drop-tail
  # queue is meant to be the only bottleneck.
  for ns in "$a" "$b"; do ip -n "$ns" link set lemu0 txqueuelen "${TXQUEUELEN:-20000}"; done
}

# The ostrand process itself when the listener runs under a prefix such as "ip netns exec".
listener_ostrand_pid() {
  local p=$listen_pid c
  for _ in 1 2 3; do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = ostrand ] && { echo "$p"; return; }
    c=$(cat "/proc/$p/task/$p/children" 2>/dev/null | awk '{ print $1 }')
    [ -n "$c" ] || break
    p=$c
  done
  echo "$listen_pid"
}

# A home of its own on a short path, as HOME: ostrand's shared ssh connections keep their sockets
# under it, and a socket's path must be short. Their masters are ended and the home removed at the end.
# Arg: a prefix for the folder's name.
short_home() {
  lab_home=$(mktemp -d "/tmp/$1-XXXXXX")
  lab_cleanups+=("end_masters; rm -rf $lab_home")
  export HOME=$lab_home
}

# Ends the ssh masters ostrand left under the short home, so that the next copy logs in cold.
end_masters() {
  local s
  for s in "$lab_home"/.ssh/ostrand-cm/*; do [ -S "$s" ] && ssh -O exit -S "$s" x >/dev/null 2>&1; done
  true
}

# An OpenSSH server with its own host key, accepting only this script's own user key, for root by
# key. Args: address port [prefix command]. Sets sshd_pid, ssh_opts (an array for ssh/scp/rsync -e).
start_sshd() {
  local addr=$1 port=$2; shift 2
  local d=$lab_tmp/ssh
  mkdir -p "$d"
  chmod 700 "$d"
  ssh-keygen -q -t ed25519 -N "" -C ostrand-bench-host -f "$d/host_key"
  ssh-keygen -q -t ed25519 -N "" -C ostrand-bench-user -f "$d/user_key"
  cp "$d/user_key.pub" "$d/authorized_keys"
  echo "[$addr]:$port $(cat "$d/host_key.pub")" >"$d/known_hosts"
  cat >"$d/sshd_config" <<EOF
Port $port
ListenAddress $addr
HostKey $d/host_key
PidFile $d/sshd.pid
AuthorizedKeysFile $d/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
AllowUsers $(id -un)
LogLevel ERROR
MaxStartups 100
Subsystem sftp internal-sftp
# A nested bash skips ~/.bashrc, whose start-up work would be timed with every command.
SetEnv SHLVL=1
EOF
  mkdir -p /run/sshd
  "$@" /usr/sbin/sshd -D -e -f "$d/sshd_config" 2>"$d/sshd.err" &
  sshd_pid=$!
  lab_pids+=("$sshd_pid")
  ssh_opts=(-i "$d/user_key" -o IdentitiesOnly=yes -o "UserKnownHostsFile=$d/known_hosts"
            -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o BatchMode=yes
            -o LogLevel=ERROR -o ControlMaster=no -o ControlPath=none)
  ssh_port=$port
  ssh_addr=$addr
  ssh_prefix=("$@")
  for _ in $(seq 100); do
    if "${ssh_prefix[@]}" ssh "${ssh_opts[@]}" -p "$port" "$(id -un)@$addr" true 2>/dev/null; then return 0; fi
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$d/sshd.err" >&2
  die "sshd did not start"
}

# The sshd master itself (not a prefix wrapper), whose reaped children carry the sessions' CPU.
sshd_master_pid() { cat "$lab_tmp/ssh/sshd.pid"; }

# Reads the file at PATH (under the listener's or sshd's side) back and compares it with the source.
same_bytes() { cmp -s "$1" "$2"; }

range() {  # values... → "min-max" (or the one value); "-" (a failed run) is left out
  python3 -c '
import sys
v = [float(x) for x in sys.argv[1:] if x != "-"]
if not v: print("-")
elif len(v) == 1 or min(v) == max(v): print(f"{v[0]:.2f}")
else: print(f"{min(v):.2f}-{max(v):.2f}")' "$@"
}

median() {  # values... → their median; "-" (a failed run) is left out
  python3 -c '
import statistics, sys
v = [float(x) for x in sys.argv[1:] if x != "-"]
print(f"{statistics.median(v):.2f}" if v else "-")' "$@"
}

row() { printf "%-34s %10s %10s %12s %12s  %s\n" "$@"; }

# The token inside a ticket (its URL-safe Base64 JSON).
token_of() {
  python3 -c 'import base64,json,sys; t=sys.argv[1]; print(json.loads(base64.urlsafe_b64decode(t + "=" * (-len(t) % 4)))["s"])' "$1"
}

# upload_create BASE CA TOKEN BYTES [COMMAND PREFIX...]: opens an HTTPS ticket upload of BYTES bytes
# on the test server and prints its id.
upload_create() {
  local base=$1 ca=$2 tok=$3 bytes=$4
  shift 4
  "$@" curl -sS --fail --noproxy '*' --cacert "$ca" -H "x-ostrand-ticket: $tok" \
    -H 'content-type: application/json' -d "{\"fingerprint\":\"$bytes-1\",\"size\":$bytes}" \
    "$base/api/v1/transfers/ticket/uploads" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'
}

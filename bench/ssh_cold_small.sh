#!/usr/bin/env bash
# ssh_cold_small.sh: a copy of a few bytes over SSH with no shared connection running yet (each
# round ends ostrand's ssh master first), `ostrand cp` beside scp and rsync, through a private
# loopback sshd that this script starts with its own keys (needs root). Shows the wall seconds,
# the SSH login included, and how many times each ostrand copy started ssh.
#
#   bench/ssh_cold_small.sh                 # 6 bytes, 10 rounds
#   BYTES=4096 ROUNDS=20 BUILD=build/release bench/ssh_cold_small.sh
#   TRACE=/tmp/cold.trace ROUNDS=1 bench/ssh_cold_small.sh   # the last ostrand copy's OSTRAND_DEBUG lines

source "$(dirname "$0")/lab_common.sh"
need ssh scp rsync ssh-keygen /usr/sbin/sshd python3
need_root
bytes=${BYTES:-6}
rounds=${ROUNDS:-10}

make_tmp sshcold
short_home osc
port=$(free_port)
start_sshd 127.0.0.1 "$port"
user=$(id -un)
d=$lab_tmp/ssh
head -c "$bytes" /dev/urandom >"$lab_tmp/small.txt"
mkdir -p "$lab_tmp/to-ostrand" "$lab_tmp/to-scp" "$lab_tmp/to-rsync"

# ssh as ostrand starts it, each start counted.
cat >"$lab_tmp/counted-ssh" <<EOS
#!/bin/sh
echo x >>"$lab_tmp/ssh-starts"
exec ssh "\$@"
EOS
chmod +x "$lab_tmp/counted-ssh"
ostrand_opts=(-P "$port" -i "$d/user_key" -o IdentitiesOnly=yes -o "UserKnownHostsFile=$d/known_hosts"
              -o GlobalKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR
              --ssh "$lab_tmp/counted-ssh" --remote-path "$ostrand" -q --no-retry)

ours=() scps=() rsyncs=() starts=()
for ((r = 1; r <= rounds; r++)); do
  end_masters
  rm -f "$lab_tmp/ssh-starts" "$lab_tmp/to-ostrand/small.txt"
  timed env ${TRACE:+OSTRAND_DEBUG=1} "$ostrand" cp "${ostrand_opts[@]}" "$lab_tmp/small.txt" "$user@127.0.0.1:$lab_tmp/to-ostrand/" ||
    die "ostrand failed: $(cat "$lab_tmp/ran.err")"
  same_bytes "$lab_tmp/small.txt" "$lab_tmp/to-ostrand/small.txt" || die "ostrand's copy differs"
  ours+=("$ran_s")
  [ -z "${TRACE:-}" ] || cp "$lab_tmp/ran.err" "$TRACE"
  starts+=("$(wc -l <"$lab_tmp/ssh-starts")")
  timed scp -q -P "$port" "${ssh_opts[@]}" "$lab_tmp/small.txt" "$user@127.0.0.1:$lab_tmp/to-scp/" ||
    die "scp failed: $(cat "$lab_tmp/ran.err")"
  scps+=("$ran_s")
  timed rsync -a -e "ssh -p $port ${ssh_opts[*]}" "$lab_tmp/small.txt" "$user@127.0.0.1:$lab_tmp/to-rsync/" ||
    die "rsync failed: $(cat "$lab_tmp/ran.err")"
  rsyncs+=("$ran_s")
done
end_masters

echo "cold copy of $bytes bytes over a loopback sshd, $rounds rounds (wall seconds, login included)"
printf "%-10s %8s %14s  %s\n" tool median range "ssh starts"
printf "%-10s %8s %14s  %s\n" ostrand "$(median "${ours[@]}")" "$(range "${ours[@]}")" "$(range "${starts[@]}")"
printf "%-10s %8s %14s  %s\n" scp "$(median "${scps[@]}")" "$(range "${scps[@]}")" 1
printf "%-10s %8s %14s  %s\n" rsync "$(median "${rsyncs[@]}")" "$(range "${rsyncs[@]}")" 1

#!/usr/bin/env bash
# Installs what is missing, builds the release binary, then makes a real copy on this machine:
# a lab listener on loopback with a fresh key, a generated file copied to it, and a check that
# the copy is identical.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh release ostrand >/dev/null
bin=$PWD/build/release/src/cli/ostrand
size_mib=${DEMO_SIZE_MIB:-512}

work=$(mktemp -d)
lpid=""
cleanup() {
  [ -n "$lpid" ] && kill "$lpid" 2>/dev/null && wait "$lpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

(umask 077 && "$bin" keygen > "$work/lab.key")
mkdir "$work/in"
head -c "${size_mib}M" /dev/urandom > "$work/demo.bin"

"$bin" listen --key-file "$work/lab.key" --dir "$work/in" --bind 127.0.0.1:0 --once 2> "$work/listen.log" &
lpid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/listen.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/listen.log" >&2; echo "the listener did not start" >&2; exit 1; }

echo "copying a ${size_mib} MiB file to ostrand://127.0.0.1:$port/"
"$bin" cp --key-file "$work/lab.key" "$work/demo.bin" "ostrand://127.0.0.1:$port/"
wait "$lpid"; lpid=""
cmp "$work/demo.bin" "$work/in/demo.bin"
echo "received file is identical ($(b3sum --no-names "$work/in/demo.bin"))"

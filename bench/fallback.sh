#!/usr/bin/env bash
# A copy of one large file to a lab listener on loopback over the stream fallback (--transport tcp
# with 1, 4 and 8 streams) beside the UDP road, written into the listener's folder and verified.
# Prints one table. Usage: bench/fallback.sh [BUILD_DIR] [SIZE_BYTES] [WORK_DIR]
# With SCP_TARGET=user@host:/folder set, an scp of the same file is timed as a last row.
set -euo pipefail
build=${1:-build/release}
size=${2:-4294967296}
work=${3:-${TMPDIR:-/tmp}/ostrand-fallback-bench}
bin="$build/src/cli/ostrand"
[ -x "$bin" ] || { echo "no $bin" >&2; exit 1; }
mkdir -p "$work/in" "$work/state"
export XDG_STATE_HOME="$work/state"
src="$work/big.bin"
if [ ! -f "$src" ] || [ "$(stat -c %s "$src")" != "$size" ]; then
  head -c "$size" /dev/urandom > "$src"
fi
cat "$src" > /dev/null  # cached, so the disk does not read for either road
"$bin" keygen > "$work/lab.key"

listener_pid=
cleanup() { [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null || true; }
trap cleanup EXIT
"$bin" listen --key-file "$work/lab.key" --bind 127.0.0.1:0 --dir "$work/in" 2> "$work/listen.err" &
listener_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/listen.err")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/listen.err" >&2; exit 1; }

row() {  # label, then cp options
  local label=$1; shift
  rm -f "$work/in/big.bin" "$work/r.json"
  sync
  "$bin" cp --quiet --no-retry --key-file "$work/lab.key" "$@" --json "$work/r.json" "$src" \
    "ostrand://127.0.0.1:$port/" 2> "$work/cp.err" || { cat "$work/cp.err" >&2; exit 1; }
  python3 - "$label" "$work/r.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[2]))
gbps = r["bytes"] * 8 / r["seconds"] / 1e9 if r["seconds"] else 0
print(f'| {sys.argv[1]:<16} | {r["transport_label"]:<22} | {r["bytes"] / 2**30:8.2f} | {r["seconds"]:8.2f} | {gbps:7.2f} | {r["cpu_s"]:7.2f} | {str(r["verified"]).lower():<8} |')
PY
}

echo "| road             | transport              |      GiB |        s |  Gbit/s |   cpu s | verified |"
echo "|------------------|------------------------|----------|----------|---------|---------|----------|"
row "tcp, 1 stream" --transport tcp --lanes 1
row "tcp, 4 streams" --transport tcp --lanes 4
row "tcp, 8 streams" --transport tcp --lanes 8
row "udp, 4 lanes" --transport udp --lanes 4
row "udp, 8 lanes" --transport udp --lanes 8
rm -f "$work/in/big.bin"
if [ -n "${SCP_TARGET:-}" ]; then
  start=$(date +%s.%N)
  scp -q "$src" "$SCP_TARGET/"
  end=$(date +%s.%N)
  python3 -c "import sys; s=float(sys.argv[2])-float(sys.argv[1]); b=int(sys.argv[3]); print(f'| {\"scp\":<16} | {\"ssh\":<22} | {b/2**30:8.2f} | {s:8.2f} | {b*8/s/1e9:7.2f} | {\"-\":>7} | {\"-\":<8} |')" "$start" "$end" "$size"
fi

#!/usr/bin/env bash
# The delta run beside rsync on the same pair: a 1 GiB file whose middle 1 MiB changed, the old
# copy in dst/. Usage: bench/delta_vs_rsync.sh [BUILD_DIR] [WORK_DIR]
set -euo pipefail
build=${1:-build/release}
source "$(dirname "$0")/optimized_build.sh"
optimized_build "$build" || exit 1
work=${2:-${TMPDIR:-/tmp}/ostrand-delta-vs-rsync}
mkdir -p "$work/src" "$work/dst"
old="$work/old.bin" new="$work/src/big.bin"
if [ ! -f "$old" ] || [ "$(stat -c %s "$old")" != 1073741824 ]; then
  head -c 1073741824 /dev/urandom > "$old"
  cp "$old" "$new"
  head -c 1048576 /dev/urandom | dd of="$new" bs=1M seek=512 conv=notrunc status=none
fi
cat "$old" "$new" > /dev/null  # both cached

echo "== rsync --no-whole-file"
for i in 1 2 3; do
  cp "$old" "$work/dst/big.bin"
  cat "$work/dst/big.bin" > /dev/null
  start=$(date +%s.%N)
  stats=$(rsync --no-whole-file --stats "$new" "$work/dst/")
  end=$(date +%s.%N)
  literal=$(sed -n 's/^Literal data: \([0-9,]*\) bytes.*/\1/p' <<<"$stats" | tr -d ,)
  echo "run $i: $(echo "$end - $start" | bc) s, literal data ${literal} bytes"
done

echo "== ostrand delta run (target lists of 64 KiB and 1 MiB chunks)"
cp "$old" "$work/dst/big.bin"
OSTRAND_DELTA_OLD="$work/dst/big.bin" OSTRAND_DELTA_NEW="$new" "$build/bench/bench_delta_run"

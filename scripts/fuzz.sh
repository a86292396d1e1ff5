#!/usr/bin/env bash
# fuzz.sh [SECONDS] [TARGET...]: runs each fuzz target of build/asan (all when none is named) for
# SECONDS (default 20), starting from the seeds that fuzz_seeds writes and the corpus kept in
# build/asan/corpus/TARGET from earlier runs; as many targets at once as there are processors
# (FUZZ_JOBS). A crash, a failed check, a leak, a hang or an allocation over 256 MiB fails the
# target; the script then shows the end of its log and the input that did it, goes on with the
# others, and exits 1. Build first with ./scripts/build.sh asan.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
out=build/asan
bin=$out/tests/fuzz

if [ ! -x "$bin/fuzz_seeds" ]; then
  echo "fuzz.sh: no fuzz build; run ./scripts/build.sh asan first" >&2
  exit 2
fi
# Readable stacks in the logs when a symbolizer is installed.
symbolizer=$(command -v llvm-symbolizer-16 llvm-symbolizer 2>/dev/null | head -n 1 || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
rm -rf "$out/seeds"
"$bin/fuzz_seeds" "$out/seeds"
mkdir -p "$out/logs" "$out/artifacts"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*.cpp; do
    targets+=("$(basename "$f" .cpp)")
  done
fi

# One target's run; its verdict goes to its log folder, read once every run has ended.
fuzz_one() {
  local t=$1 corpus=$out/corpus/$1 seeds=$out/seeds/$1 log=$out/logs/$1.log rc=0
  mkdir -p "$corpus" "$seeds"
  "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=60 -malloc_limit_mb=256 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" "$corpus" "$seeds" >"$log" 2>&1 &
  local pid=$!
  wait "$pid" || rc=$?
  # The target's scratch folder, left behind when it stopped on a failure.
  rm -rf "/dev/shm/ostrand-fuzz-$pid" "${TMPDIR:-/tmp}/ostrand-fuzz-$pid"
  echo "$rc" >"$out/logs/$t.rc"
}

fuzz_jobs=${FUZZ_JOBS:-$(nproc)}
rm -f "$out"/logs/*.rc
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$fuzz_jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "== fuzz_$t for ${seconds}s"
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

failed=()
for t in "${targets[@]}"; do
  log=$out/logs/$t.log
  rc=$(cat "$out/logs/$t.rc" 2>/dev/null || echo "?")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$rc" != 0 ]; then
    echo "fuzz_$t FAILED (exit $rc) after ${runs:-?} runs; end of $log:"
    tail -n 40 "$log"
    failed+=("$t")
  else
    echo "fuzz_$t: ${runs:-?} runs, corpus $(find "$out/corpus/$t" -type f | wc -l) inputs"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets failed: ${failed[*]} (inputs in $out/artifacts/)"
  exit 1
fi

#!/usr/bin/env bash
# fuzz.sh [SECONDS] [TARGET...]: runs each fuzz target of build/fuzz (all when none is named) for
# SECONDS (default 20), starting from the seeds that fuzz_seeds writes and the corpus kept in
# build/fuzz/corpus/TARGET from earlier runs. A crash, a failed check, a leak, a hang or an
# allocation over 256 MiB fails the target; the script then shows the end of its log and the input
# that did it, goes on with the others, and exits 1. Build first with ./scripts/build.sh fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
out=build/fuzz
bin=$out/tests/fuzz

if [ ! -x "$bin/fuzz_seeds" ]; then
  echo "fuzz.sh: no fuzz build; run ./scripts/build.sh fuzz first" >&2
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

failed=()
for t in "${targets[@]}"; do
  corpus=$out/corpus/$t
  seeds=$out/seeds/$t
  log=$out/logs/$t.log
  mkdir -p "$corpus" "$seeds"
  echo "== fuzz_$t for ${seconds}s"
  set +e
  "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=60 -malloc_limit_mb=256 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" "$corpus" "$seeds" >"$log" 2>&1 &
  pid=$!
  wait "$pid"
  rc=$?
  set -e
  # The target's scratch folder, left behind when it stopped on a failure.
  rm -rf "/dev/shm/ostrand-fuzz-$pid" "${TMPDIR:-/tmp}/ostrand-fuzz-$pid"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$rc" -ne 0 ]; then
    echo "fuzz_$t FAILED (exit $rc) after ${runs:-?} runs; end of $log:"
    tail -n 40 "$log"
    failed+=("$t")
  else
    echo "fuzz_$t: ${runs:-?} runs, corpus $(find "$corpus" -type f | wc -l) inputs"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets failed: ${failed[*]} (inputs in $out/artifacts/)"
  exit 1
fi

#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a release build and an ASan+UBSan
# build run the same tests, then each fuzz target of the sanitized build runs for a short fixed
# time. Prints how long each phase took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
# Most tests wait on processes, sockets and clocks rather than compute, so twice as many run at
# once as there are processors.
test_jobs=${TEST_JOBS:-$((2 * jobs))}
fuzz_seconds=${FUZZ_SECONDS:-20}

phases=()
run_phase() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  local took=$((SECONDS - start))
  phases+=("$(printf '%-16s %4d:%02d' "$name" $((took / 60)) $((took % 60)))")
  echo "== $name: ${took} s"
}
run_tests() {
  (cd "build/$1" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$test_jobs" --timeout 600)
}

total_start=$SECONDS
run_phase "install" ./scripts/install-deps.sh
run_phase "release build" ./scripts/build.sh release
run_phase "release tests" run_tests release
run_phase "asan build" ./scripts/build.sh asan
run_phase "asan tests" run_tests asan
run_phase "fuzz" ./scripts/fuzz.sh "$fuzz_seconds"

total=$((SECONDS - total_start))
echo "== phase times (${jobs} processors)"
printf '%s\n' "${phases[@]}"
printf '%-16s %4d:%02d\n' "total" $((total / 60)) $((total % 60))
echo "all tests passed"

#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a release build and an ASan+UBSan
# build run the same tests, then each fuzz target of the sanitized build runs for a short fixed
# time. The sanitized build is compiled while the release tests run, at the lowest priority: the
# tests mostly wait, and the build takes the processors they leave idle. Prints how long each
# phase took.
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
mkdir -p build
asan_log=build/asan-build.log
# A group of its own, so that a failed release test stops the whole build with it.
setsid nice -n 19 ./scripts/build.sh asan >"$asan_log" 2>&1 &
asan_build=$!
trap 'kill -- -"$asan_build" 2>/dev/null || true' EXIT
run_phase "release tests" run_tests release
# What is left of the sanitized build once the release tests are done.
finish_asan_build() {
  if ! wait "$asan_build"; then
    tail -n 60 "$asan_log"
    echo "the asan build failed; its log is $asan_log" >&2
    return 1
  fi
}
run_phase "asan build rest" finish_asan_build
trap - EXIT
# The release run's times of each test: ctest starts the longest first, so that no long test
# starts last and holds up the end of the run alone.
costs=Testing/Temporary/CTestCostData.txt
if [ -f "build/release/$costs" ] && [ ! -f "build/asan/$costs" ]; then
  mkdir -p "build/asan/$(dirname "$costs")"
  cp "build/release/$costs" "build/asan/$costs"
fi
run_phase "asan tests" run_tests asan
run_phase "fuzz" ./scripts/fuzz.sh "$fuzz_seconds"

total=$((SECONDS - total_start))
echo "== phase times (${jobs} processors)"
printf '%s\n' "${phases[@]}"
printf '%-16s %4d:%02d\n' "total" $((total / 60)) $((total % 60))
echo "all tests passed"

#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test once: an ASan+UBSan build runs all of
# them, then each of its fuzz targets for a short fixed time. The release build (the program, the
# benchmarks, and the one small program of the tests the sanitizers would falsify) compiles at the
# lowest priority while the sanitized tests run, which leave processors idle while they wait on
# processes, sockets and clocks; then it runs those few tests. Prints how long each phase took.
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
  phases+=("$(printf '%-18s %4d:%02d' "$name" $((took / 60)) $((took % 60)))")
  echo "== $name: ${took} s"
}
run_tests() {
  local kind=$1
  shift
  (cd "build/$kind" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$test_jobs" --timeout 600 "$@")
}

total_start=$SECONDS
run_phase "install" ./scripts/install-deps.sh
run_phase "asan build" ./scripts/build.sh asan
mkdir -p build
release_log=build/release-build.log
# A session of its own, so that a failed sanitized test stops the whole build with it. A new
# session is also a new scheduling group where the kernel groups by session (autogroups), and a
# group's share ignores the nice values inside it: at nice 19 alone the build took as much of
# the processors as all the tests together. The group's own nice value makes it yield to them.
setsid bash -c '{ echo 19 >/proc/self/autogroup; } 2>/dev/null || true
  exec nice -n 19 ./scripts/build.sh release ostrand benches unsanitized_tests' >"$release_log" 2>&1 &
release_build=$!
trap 'kill -- -"$release_build" 2>/dev/null || true' EXIT
run_phase "asan tests" run_tests asan
finish_release_build() {
  if ! wait "$release_build"; then
    tail -n 60 "$release_log"
    echo "the release build failed; its log is $release_log" >&2
    return 1
  fi
}
run_phase "release build rest" finish_release_build
trap - EXIT
run_phase "release tests" run_tests release -R '\.PeakMemory' --no-tests=error
run_phase "fuzz" ./scripts/fuzz.sh "$fuzz_seconds"

total=$((SECONDS - total_start))
echo "== phase times (${jobs} processors)"
printf '%s\n' "${phases[@]}"
printf '%-18s %4d:%02d\n' "total" $((total / 60)) $((total % 60))
echo "all tests passed"

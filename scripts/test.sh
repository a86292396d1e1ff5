#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a release build and an
# ASan+UBSan build, then each fuzz target for a short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-20}

for kind in release asan; do
  echo "== $kind build"
  ./scripts/build.sh "$kind"
  echo "== $kind tests"
  (cd "build/$kind" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs" --timeout 600)
done

echo "== fuzz build"
./scripts/build.sh fuzz
./scripts/fuzz.sh "$fuzz_seconds"
echo "all tests passed"

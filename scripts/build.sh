#!/usr/bin/env bash
# build.sh KIND [TARGET...]: configures build/KIND and builds it (all of it, or the targets named):
# release, or asan (ASan+UBSan, the same tests, and the libFuzzer targets, which share the sanitized
# libraries). Both use clang, whose precompiled headers halve the build; the sources build with g++ 12
# as well.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
shift || true
jobs=${JOBS:-$(nproc)}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRAND_SANITIZE=ON -DOSTRAND_FUZZ=ON
                  -DOSTRAND_BENCH=OFF -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16) ;;
  *) echo "usage: build.sh release|asan [TARGET...]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" >/dev/null
ninja -C "build/$kind" -j "$jobs" "$@"

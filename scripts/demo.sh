#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh release
bin=build/release/src/cli/ostrand
"$bin" --help
"$bin" keygen

#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing and benchmarking ostrand needs.
# Idempotent: installs only what is missing.
set -euo pipefail

pkgs=(
  cmake ninja-build g++ pkg-config
  clang-16 libclang-rt-16-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libcurl4-openssl-dev curl ca-certificates libcpp-httplib-dev time
  libfmt-dev
  nlohmann-json3-dev  # the tests' and the HTTPS test server's JSON; the program has its own
  librust-blake3-dev b3sum
  openssh-client openssh-server iproute2 nftables rsync tmux procps iperf3
  linux-perf
)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

#!/usr/bin/env bash
# doctor's processor figures beside what openssl and b3sum do with the same work on this machine,
# measured in the same run: AES-256-GCM over 1368-byte records (openssl speed, one process and
# -multi 4) and BLAKE3 on one thread (b3sum --num-threads 1 over files in /dev/shm, one and four
# at once). Sealing and hashing the same bytes one after the other can go no faster than
# 1/(1/AES + 1/BLAKE3): that expected rate, and doctor's share of it, close each row. A share above
# 100% means the b3sum at hand hashes slower than the BLAKE3 kernels doctor runs (the packaged
# b3sum may not use the widest SIMD this processor has); bench_treehash shows ours against it.
# Usage: bench/doctor_cpu.sh   (BUILD=build/release, FILE_MIB=256, ROUNDS=8)
source "$(dirname "$0")/lab_common.sh"
need openssl b3sum awk
make_tmp doctor-cpu
shm=$(mktemp -d /dev/shm/ostrand-doctor-cpu-XXXXXX)
lab_cleanups+=("rm -rf '$shm'")
file_mib=${FILE_MIB:-256}
rounds=${ROUNDS:-8}

# "13.8 Gbit/s (1.73 GB/s)" after a report label, as bits per second.
report_bits() {
  grep -m1 "^  $1" "$lab_tmp/report" | sed "s/^  $1//" |
    awk '{ m = ($2 == "Gbit/s") ? 1e9 : ($2 == "Mbit/s") ? 1e6 : 1e3; printf "%.0f\n", $1 * m }'
}

# openssl speed's "AES-256-GCM  1752648.32k" (1000s of bytes per second) as bits per second.
openssl_bits() {
  openssl speed -seconds 5 -bytes 1368 -aead -evp aes-256-gcm "$@" 2>/dev/null |
    awk '/^AES-256-GCM/ { v = $2; sub(/k$/, "", v); printf "%.0f\n", v * 1000 * 8 }' | tail -1
}

# N b3sum --num-threads 1 at once, each over its own file ROUNDS times; their sum in bits per second.
b3sum_bits() {
  local n=$1 i t0 t1 pids=()
  t0=$(now)
  for ((i = 0; i < n; i++)); do
    (for ((r = 0; r < rounds; r++)); do b3sum --num-threads 1 --no-names "$shm/f$i" >/dev/null; done) &
    pids+=($!)
  done
  wait "${pids[@]}"
  t1=$(now)
  awk -v n="$n" -v r="$rounds" -v mib="$file_mib" -v s="$(minus "$t1" "$t0")" \
    'BEGIN { printf "%.0f\n", n * r * mib * 1048576 * 8 / s }'
}

for i in 0 1 2 3; do head -c $((file_mib * 1048576)) /dev/urandom >"$shm/f$i"; done

mkdir -p "$lab_tmp/folder"
"$ostrand" doctor --quiet --size 1m --path "$lab_tmp/folder" >"$lab_tmp/report" 2>/dev/null ||
  die "doctor failed"
doctor_one=$(report_bits "One thread: ")
doctor_all=$(report_bits "All threads (4 used): ")
aes_one=$(openssl_bits)
aes_all=$(openssl_bits -multi 4)
b3_one=$(b3sum_bits 1)
b3_all=$(b3sum_bits 4)

row() {
  awk -v name="$1" -v d="$2" -v a="$3" -v b="$4" 'BEGIN {
    e = 1 / (1 / a + 1 / b)
    printf "%-22s %10.2f %14.2f %12.2f %12.2f %9.0f%%\n", name, d / 1e9, a / 1e9, b / 1e9, e / 1e9, 100 * d / e
  }'
}
echo "Processor: $(grep -m1 '^  Model: ' "$lab_tmp/report" | sed 's/^  Model: //'), payload Gbit/s"
printf "%-22s %10s %14s %12s %12s %10s\n" "" "doctor" "openssl GCM" "b3sum" "expected" "share"
row "One thread" "$doctor_one" "$aes_one" "$b3_one"
row "All threads (4 used)" "$doctor_all" "$aes_all" "$b3_all"

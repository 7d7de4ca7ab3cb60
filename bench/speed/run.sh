#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: Quorvelin, ssdeep and TLSH in
# one process, then the peak memory of hashing a 1 GiB file with the tool.
# Extra arguments go to Google Benchmark (for example --benchmark_filter=Hash).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
install_missing_packages time
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELIN_PYTHON=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench --target quorvelin_bench quorvelin_cli >/dev/null
build/bench/bench/quorvelin_bench "$@"

echo
echo "== peak memory of 'quorvelin hash' on a 1 GiB file"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((1 << 30)) /dev/urandom > "$work/one-gib.bin"
/usr/bin/time -v build/bench/src/cli/quorvelin hash "$work/one-gib.bin" 2> "$work/time.txt" >/dev/null
grep -E "Maximum resident set size|Elapsed \(wall clock\)" "$work/time.txt"
echo "file pages: $(( (1 << 30) / 1024 )) kbytes"

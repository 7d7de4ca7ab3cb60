#!/usr/bin/env bash
# Containment search of one long input against many known files: a 100 MB
# input made of this machine's libraries (the first 100,000,000 bytes of
# /usr/lib/x86_64-linux-gnu's files over 1 MB, in name order) matched with
# --containment against a store of 100,000 fingerprints (this machine's real
# files, grown with make_store), beside the time of hashing the input and of
# the same search without --containment. Wall and processor time of the
# whole process, best of three, warm cache.
#
#   bash bench/speed/containment_bench.sh [RECORDS]
# Work files go to QUORVELIN_BENCH_WORK (default: a new folder in /var/tmp),
# which is kept for another run; QUORVELIN_BENCH_BUILD names a build folder
# to use instead of configuring build/bench.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
install_missing_packages time
records=${1:-100000}
build=${QUORVELIN_BENCH_BUILD:-}
if [ -z "$build" ]; then
    build=build/bench
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELIN_PYTHON=OFF -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" --target quorvelin_cli make_store >/dev/null
tool=$PWD/$build/src/cli/quorvelin
work=${QUORVELIN_BENCH_WORK:-$(mktemp -d /var/tmp/quorvelin-containment.XXXXXX)}
mkdir -p "$work"
echo "work folder: $work"
lscpu | grep -E "^Model name" || true
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ ! -s "$work/input.bin" ]; then
    find /usr/lib/x86_64-linux-gnu -type f -size +1M -print0 | sort -z | xargs -0 cat 2>/dev/null |
        head -c 100000000 > "$work/input.bin" || true
fi
if [ ! -s "$work/real.qvs" ]; then
    "$tool" hash -q -r -o "$work/real.qvs" /usr/share /usr/include /usr/lib 2>/dev/null || true
fi
[ -s "$work/known.qvs" ] || "$build/bench/make_store" "$work/real.qvs" "$records" "$work/known.qvs"
cat "$work/known.qvs" "$work/input.bin" > /dev/null

# Best of three: wall and processor (user + system) seconds.
measure() {
    local label=$1 best_wall="" best_cpu=""
    shift
    for _ in 1 2 3; do
        local start end wall cpu
        start=$(date +%s.%N)
        /usr/bin/time -f "%U %S" -o "$work/cpu.txt" "$@" > "$work/out.txt" 2> "$work/err.txt"
        end=$(date +%s.%N)
        wall=$(echo "$end - $start" | bc)
        cpu=$(awk '{print $1 + $2}' "$work/cpu.txt")
        if [ -z "$best_wall" ] || (( $(echo "$wall < $best_wall" | bc) )); then best_wall=$wall; best_cpu=$cpu; fi
    done
    printf '%-52s %7.2f s wall %7.2f s cpu  %s lines out\n' "$label" "$best_wall" "$best_cpu" "$(wc -l < "$work/out.txt")"
}

echo "input: $(stat -c %s "$work/input.bin") bytes; known: $records records"
measure "hash -j 1" "$tool" hash -q -j 1 "$work/input.bin"
measure "hash -j 2" "$tool" hash -q -j 2 "$work/input.bin"
measure "match -j 1 (no --containment)" "$tool" match -q -j 1 -k "$work/known.qvs" "$work/input.bin"
measure "match -j 1 --containment" "$tool" match -q -j 1 --containment -k "$work/known.qvs" "$work/input.bin"
measure "match -j 2 --containment" "$tool" match -q -j 2 --containment -k "$work/known.qvs" "$work/input.bin"

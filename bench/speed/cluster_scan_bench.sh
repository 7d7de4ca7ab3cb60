#!/usr/bin/env bash
# cluster by scanning (a text store, so no index) over fingerprints of random
# data of many sizes: the path where every record of the bands a block of
# rows searches is read once for the block. Random data is the hard case for
# the screens: half-full filters, and bit counts that let few pairs be passed
# over by counts alone.
#
#   bench/speed/cluster_scan_bench.sh BUILD COUNT [OTHER_TOOL]
#
# BUILD is a build folder with the tool and bench/make_store (Release,
# -DQUORVELIN_BENCHMARKS=ON); OTHER_TOOL, when given, is timed on the same
# store and its output compared.
set -euo pipefail
build=$1
count=$2
other=${3:-}
tool=$build/src/cli/quorvelin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 400 random files from 600 bytes to 1 MiB, evenly spread in log size, so
# that they fall in many bands; then count records with their bit counts and
# random filter bits.
python3 - "$work/files" <<'PY'
import math, os, random, sys
folder = sys.argv[1]
os.makedirs(folder)
r = random.Random(1)
for i in range(400):
    size = int(math.exp(r.uniform(math.log(600), math.log(1 << 20))))
    with open(os.path.join(folder, "r%03d.bin" % i), "wb") as f:
        f.write(r.randbytes(size))
PY
"$tool" hash -q -r -o "$work/seed.qvs" "$work/files"
"$build/bench/make_store" "$work/seed.qvs" "$count" "$work/big.qvs" unrelated
"$tool" convert -q "$work/big.qvs" > "$work/big.qv"

seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" > "$work/out.txt"
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}
echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "cluster -t 90 -j 2 of $count records from a text store: $(seconds "$tool" cluster -q -t 90 -j 2 "$work/big.qv") s"
cp "$work/out.txt" "$work/this.txt"
if [ -n "$other" ]; then
    echo "the same with $other: $(seconds "$other" cluster -q -t 90 -j 2 "$work/big.qv") s"
    cmp -s "$work/out.txt" "$work/this.txt" && echo "outputs identical ($(wc -l < "$work/this.txt") lines)" ||
        echo "OUTPUTS DIFFER"
fi

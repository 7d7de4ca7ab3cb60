#!/usr/bin/env bash
# Search with the similarity index at scale. Real fingerprints (this
# machine's files, successive Python versions and edited copies: the corpus
# of bench/matching/index_eval.py, about 32,000 records with 14,000 planted
# near-copies) come first in a store of 1,000,000 records (10,000,000 with
# --ten-million); the rest are background records with the real records'
# bit counts and profiles and filter bits drawn at random (make_store
# unrelated). Reports: index size against the store's, build rate per
# thread, candidates scored and time per query (one thread, warm) and the
# share of the full scan's pairs found under the default rule and at 56, 70
# and 80 alone (bench/index_bench),
# the tool's whole run for one file with and without the index, and cluster
# with the index.
#
#   bash bench/speed/index_bench.sh [--ten-million]
# Work files go to QUORVELIN_BENCH_WORK (default: a new folder in /var/tmp),
# kept for another run; QUORVELIN_BENCH_BUILD names a build folder to use
# instead of configuring build/bench.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
install_missing_packages time
build=${QUORVELIN_BENCH_BUILD:-}
if [ -z "$build" ]; then
    build=build/bench
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELIN_PYTHON=OFF -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$build" --target quorvelin_cli make_store index_bench >/dev/null
tool=$PWD/$build/src/cli/quorvelin
work=${QUORVELIN_BENCH_WORK:-$(mktemp -d /var/tmp/quorvelin-index.XXXXXX)}
mkdir -p "$work"
echo "work folder: $work"
lscpu | grep -E "^Model name" || true
uptime

count=1000000
[ "${1:-}" = --ten-million ] && count=10000000

seconds() {  # wall and processor seconds of a command, its output discarded
    /usr/bin/time -f "%e s wall, %U s user + %S s system" "$@" > /dev/null 2> "$work/time.txt" || true
    tail -1 "$work/time.txt"
}

[ -f "$work/corpus.qvs" ] || python3 bench/matching/index_eval.py --build "$build" --store-only --keep "$work/corpus.qvs"
store=$work/store-$count.qvs
if [ ! -f "$store" ]; then
    "$build/bench/make_store" "$work/corpus.qvs" "$count" "$store" unrelated
fi
"$build/bench/make_store" "$work/corpus.qvs" 2000 "$work/queries.qvs"
rm -f "$work/queries.qvs.qvi"

echo "== index of $count records"
for jobs in 1 2; do
    rm -f "$store.qvi"
    echo "index -j $jobs: $(seconds "$tool" index -j "$jobs" "$store")"
done
echo "store $(stat -c %s "$store") bytes, index $(stat -c %s "$store.qvi") bytes"

echo "== 2,000 real records as queries, one at a time"
cat "$store" "$store.qvi" > /dev/null
"$build/bench/index_bench" "$store" "$work/queries.qvs"

echo "== the tool, one file (warm, three runs each)"
query=$(pyenv root 2>/dev/null)/versions/3.13.0/lib/python3.13/argparse.py
for run in 1 2 3; do
    echo "match -k, index: $(seconds "$tool" match -q -k "$store" "$query")"
done
for run in 1 2 3; do
    echo "match -k --exact: $(seconds "$tool" match -q --exact -k "$store" "$query")"
done

echo "== cluster of the real records: pairs with the index against the full scan"
"$tool" index "$work/corpus.qvs"
for rule in "" "-t 56" "-t 70" "-t 80"; do
    # shellcheck disable=SC2086 # the rule is zero or two words
    "$tool" cluster -q $rule "$work/corpus.qvs" | awk -F'\t' 'NF == 3' | sort > "$work/cluster-index.txt"
    # shellcheck disable=SC2086
    "$tool" cluster -q --exact $rule "$work/corpus.qvs" | awk -F'\t' 'NF == 3' | sort > "$work/cluster-exact.txt"
    found=$(comm -12 "$work/cluster-index.txt" "$work/cluster-exact.txt" | wc -l)
    echo "${rule:-default rule}: $found of $(wc -l < "$work/cluster-exact.txt") pairs"
done
echo "cluster -j 2 of the corpus with the index: $(seconds "$tool" cluster -q -j 2 "$work/corpus.qvs")"
echo "cluster -j 2 of the corpus, full scan: $(seconds "$tool" cluster -q -j 2 --exact "$work/corpus.qvs")"
echo "== cluster of $count records with the index"
echo "cluster -j 2: $(seconds "$tool" cluster -q -j 2 "$store")"

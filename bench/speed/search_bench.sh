#!/usr/bin/env bash
# Search at scale with the command-line tool: one file matched against stores
# of 1,000,000 (and, with --ten-million, 10,000,000) fingerprints, cluster of
# 100,000, and cluster of 20,000 identical entries; wall time and the peak of
# the process's own memory (anonymous pages, sampled every 10 ms; the store's
# pages in the page cache are not counted). The tool as it was before banded
# fingerprints and stores (commit a6a36f5) is built and timed beside it.
#
#   bash bench/speed/search_bench.sh [--ten-million] [--no-earlier]
# --no-earlier leaves out the earlier tool (its cluster of 100,000 takes
# about half an hour).
# Work files go to QUORVELIN_BENCH_WORK (default: a new folder in /var/tmp),
# which is kept for another run.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
install_missing_packages time git
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELIN_PYTHON=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench --target quorvelin_cli make_store >/dev/null
tool=$PWD/build/bench/src/cli/quorvelin
work=${QUORVELIN_BENCH_WORK:-$(mktemp -d /var/tmp/quorvelin-search.XXXXXX)}
mkdir -p "$work"
echo "work folder: $work"
lscpu | grep -E "^Model name" || true

ten_million=false
earlier=true
for argument in "$@"; do
    case $argument in
        --ten-million) ten_million=true ;;
        --no-earlier) earlier=false ;;
        *) echo "unknown argument: $argument" >&2; exit 2 ;;
    esac
done

old=$work/old/build/src/cli/quorvelin
if $earlier && [ ! -x "$old" ]; then
    rm -rf "$work/old"
    git worktree add --detach "$work/old" a6a36f5 >/dev/null 2>&1 || git clone -q . "$work/old"
    (cd "$work/old" && git checkout -q a6a36f5 &&
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELIN_PYTHON=OFF -DBUILD_TESTING=OFF \
            -DQUORVELIN_BENCHMARKS=OFF >/dev/null &&
        cmake --build build --target quorvelin_cli >/dev/null)
fi

# Runs a command, prints its wall time, its processor time (user + system,
# which holds better than wall time on a busy machine) and the peak of its
# anonymous memory.
measure() {
    local label=$1
    shift
    local start end peak=0 pid rss
    start=$(date +%s.%N)
    /usr/bin/time -f "%U %S" -o "$work/cpu.txt" "$@" > "$work/out.txt" 2> "$work/err.txt" &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        # The child of time is the tool.
        local child
        child=$(pgrep -P "$pid" | head -1)
        rss=$(awk '/^RssAnon:/ {print $2}' "/proc/${child:-$pid}/status" 2>/dev/null || echo 0)
        [ -n "$rss" ] && [ "$rss" -gt "$peak" ] && peak=$rss
        sleep 0.01
    done
    wait "$pid" || true
    end=$(date +%s.%N)
    printf '%-58s %8.2f s wall %8.2f s cpu  %7.1f MiB  %s lines out\n' "$label" "$(echo "$end - $start" | bc)" \
        "$(awk '{print $1 + $2}' "$work/cpu.txt")" "$(echo "$peak / 1024" | bc -l)" "$(wc -l < "$work/out.txt")"
}

# The plain fingerprints inside banded lines (those of each band's modulus),
# as lines the earlier tool reads.
plain_lines() {
    python3 - "$1" "$2" <<'PY'
import base64, sys
with open(sys.argv[1]) as src, open(sys.argv[2], "w") as out:
    for line in src:
        tag, fingerprint, path = line.rstrip("\n").split(" ", 2)
        raw = base64.b64decode(fingerprint)
        if tag == "qv2":
            n = raw[12 + 2] | raw[12 + 3] << 8
            raw = raw[12:12 + 1028 + n]
        out.write("qv1 %s %s\n" % (base64.b64encode(raw).decode(), path))
PY
}

# Real fingerprints of this machine's files, of every size.
if [ ! -s "$work/real.qvs" ]; then
    roots=(/usr)
    [ -d "$HOME/.pyenv/versions" ] && roots+=("$HOME/.pyenv/versions")
    "$tool" hash -q -r -o "$work/real.qvs" "${roots[@]}" 2>/dev/null || true
fi
"$tool" convert "$work/real.qvs" > "$work/real.qv"
real=$(wc -l < "$work/real.qv")
echo "real fingerprints: $real"
[ -s "$work/store-1m.qvs" ] || build/bench/bench/make_store "$work/real.qvs" 1000000 "$work/store-1m.qvs"
query=/usr/share/common-licenses/GPL-3
echo
echo "== match of one file against 1,000,000 stored fingerprints (binary store, warm cache)"
cat "$work/store-1m.qvs" > /dev/null
measure "match -j 2, store of 1,000,000" "$tool" match -j 2 -k "$work/store-1m.qvs" "$query"
measure "match -j 2, store of 1,000,000 (again)" "$tool" match -j 2 -k "$work/store-1m.qvs" "$query"
"$tool" convert "$work/store-1m.qvs" > "$work/store-1m.qv"
measure "match -j 2, the same as text lines" "$tool" match -j 2 -k "$work/store-1m.qv" "$query"

if $ten_million; then
    [ -s "$work/store-10m.qvs" ] || build/bench/bench/make_store "$work/real.qvs" 10000000 "$work/store-10m.qvs"
    measure "match -j 2, store of 10,000,000 (cold)" "$tool" match -j 2 -k "$work/store-10m.qvs" "$query"
    measure "match -j 2, store of 10,000,000 (again)" "$tool" match -j 2 -k "$work/store-10m.qvs" "$query"
fi

echo
echo "== cluster of 100,000 fingerprints of mixed sizes"
shuf -n 100000 --random-source=<(yes) "$work/real.qv" > "$work/banded-100k.qv"
"$tool" convert -o "$work/banded-100k.qvs" "$work/banded-100k.qv"
plain_lines "$work/banded-100k.qv" "$work/plain-100k.qv"
if $earlier; then
    measure "earlier tool, 100,000 plain fingerprints, -t 70" "$old" cluster -j 2 -t 70 "$work/plain-100k.qv"
    cp "$work/out.txt" "$work/old-pairs.txt"
fi
measure "this tool, the same plain fingerprints, -t 70 --small" "$tool" cluster -j 2 -t 70 --small "$work/plain-100k.qv"
if $earlier; then
    if cmp -s "$work/out.txt" "$work/old-pairs.txt"; then echo "  same pairs and groups"; else echo "  OUTPUT DIFFERS"; fi
fi
measure "this tool, banded text store, default threshold" "$tool" cluster -j 2 "$work/banded-100k.qv"
measure "this tool, banded binary store, default threshold" "$tool" cluster -j 2 "$work/banded-100k.qvs"

echo
echo "== cluster of 20,000 identical entries"
python3 - "$work/real.qv" "$work/same-20k.qv" <<'PY'
import sys
with open(sys.argv[1]) as src:
    for line in src:
        tag, fingerprint, path = line.split(" ", 2)
        if len(fingerprint) > 3000:  # a banded fingerprint of a larger file
            break
with open(sys.argv[2], "w") as out:
    for n in range(20000):
        out.write("%s %s same/%05d\n" % (tag, fingerprint, n))
PY
"$tool" convert -o "$work/same-20k.qvs" "$work/same-20k.qv"
plain_lines "$work/same-20k.qv" "$work/plain-same-20k.qv"
if $earlier; then
    measure "earlier tool, 20,000 identical (plain) entries" "$old" cluster -j 2 "$work/plain-same-20k.qv"
fi
measure "this tool, 20,000 identical entries, binary store" "$tool" cluster -j 2 "$work/same-20k.qvs"

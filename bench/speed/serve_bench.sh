#!/usr/bin/env bash
# quorvelin serve under a bounded load from wrk on 127.0.0.1:
#  1. fingerprint queries (JSON) against a store of 1,000,000 fingerprints:
#     requests a second, latency percentiles, errors;
#  2. raw 1 MiB files sent for search, against `hash -j 2` of the same files;
#  3. the server's own memory (anonymous pages: the mapped store is not
#     counted) sampled every second through the runs.
#
#   bash bench/speed/serve_bench.sh [--seconds N] [--queries-only] [--smoke]
# --seconds: the length of each load run (default 30). --queries-only: the
# fingerprint queries alone (with --seconds 600, the sustained run of the
# memory figure). --smoke: a store of 2,000 and two-second runs,
# for CI, which checks only that the script works.
# Work files go to QUORVELIN_BENCH_WORK (default: a new folder in /var/tmp),
# kept for another run; the store is the one bench/speed/search_bench.sh makes.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=30
records=1000000
smoke=false
queries_only=false
while [ $# -gt 0 ]; do
    case $1 in
        --seconds) seconds=$2; shift ;;
        --smoke) seconds=2; records=2000; smoke=true ;;
        --queries-only) queries_only=true ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
    shift
done
if $smoke; then
    # Run by ctest: nothing installed, nothing kept.
    command -v wrk >/dev/null || { echo "wrk is not installed (scripts/deps.sh installs it)"; exit 77; }
    export QUORVELIN_BENCH_WORK=${QUORVELIN_BENCH_WORK:-$(mktemp -d)}
    trap 'rm -rf "$QUORVELIN_BENCH_WORK"' EXIT
else
    source scripts/deps.sh
    install_missing_packages
fi

build=${QUORVELIN_BENCH_BUILD:-build/bench}
if [ -z "${QUORVELIN_BENCH_BUILD:-}" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELIN_PYTHON=OFF -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" --target quorvelin_cli make_store >/dev/null
fi
build=$(realpath "$build")
tool=$build/src/cli/quorvelin
work=${QUORVELIN_BENCH_WORK:-$(mktemp -d /var/tmp/quorvelin-serve.XXXXXX)}
mkdir -p "$work"
echo "work folder: $work"
lscpu | grep -E "^Model name" || true
echo "load before: $(uptime)"

# Real fingerprints of this machine's files, grown into the store served.
if [ ! -s "$work/real.qvs" ]; then
    roots=(/usr/share /usr/lib)
    [ "$records" -lt 1000000 ] && roots=(/usr/share/doc)
    "$tool" hash -q -r -o "$work/real.qvs" "${roots[@]}" 2>/dev/null || true
fi
store=$work/store-$records.qvs
[ -s "$store" ] || "$build/bench/make_store" "$work/real.qvs" "$records" "$store"
cat "$store" > /dev/null

# 1,000 queries: fingerprints of real files, as JSON bodies, one a line.
"$tool" convert -o "$work/real.qv" "$work/real.qvs"
shuf -n 1000 --random-source=<(yes) "$work/real.qv" |
    awk '{printf "{\"fingerprint\": \"%s\"}\n", $2}' > "$work/queries.jsonl"
# 32 files of 1 MiB: text and binary pieces of this machine's files.
mkdir -p "$work/mib"
if [ ! -s "$work/mib/31" ]; then
    # Read whole first: a pipe cut short by head would end the script.
    mapfile -t large < <(find /usr/lib /usr/share -type f -size +1100k 2>/dev/null | sort)
    for n in $(seq 0 31); do head -c 1048576 "${large[$n]}" > "$work/mib/$n"; done
fi

cat > "$work/bodies.lua" <<'LUA'
-- Each request sends the next body of a list: JSON lines (json) or files (raw).
local bodies, next_body, content_type = {}, 0, "application/json"
function init(args)
    if args[1] == "json" then
        for line in io.lines(args[2]) do bodies[#bodies + 1] = line end
    else
        content_type = "application/octet-stream"
        for i = 3, #args do
            local f = io.open(args[i], "rb")
            bodies[#bodies + 1] = f:read("*a")
            f:close()
        end
    end
end
function request()
    next_body = next_body % #bodies + 1
    return wrk.format("POST", wrk.path, {["Content-Type"] = content_type}, bodies[next_body])
end
function done(summary, latency, requests)
    local errors = summary.errors
    io.write(string.format("errors: connect %d, read %d, write %d, status %d, timeout %d\n",
        errors.connect, errors.read, errors.write, errors.status, errors.timeout))
    io.write(string.format("p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", latency:percentile(50) / 1000,
        latency:percentile(99) / 1000, latency.max / 1000))
end
LUA

"$tool" serve -j 2 -k "$store" --listen 127.0.0.1:0 2> "$work/serve.log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; if $smoke; then rm -rf "$work"; fi' EXIT
port=
until [ -n "$port" ]; do
    sleep 0.1
    port=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/serve.log" | cut -d: -f3 || true)
done
until curl -sf "http://127.0.0.1:$port/v1/health" >/dev/null; do sleep 0.1; done

# Prints the server's anonymous memory every second while "$@" runs, then
# its lowest and highest values.
with_memory() {
    local samples=$work/memory.txt
    : > "$samples"
    "$@" &
    local load=$!
    while kill -0 "$load" 2>/dev/null; do
        awk '/^RssAnon:/ {print $2}' "/proc/$server/status" >> "$samples"
        sleep 1
    done
    wait "$load"
    sort -n "$samples" | awk 'NR == 1 {low = $1} {high = $1; last = $1}
        END {printf "server memory (anonymous): %.1f to %.1f MiB over the run\n", low / 1024, high / 1024}'
    awk '{printf "%s%.1f", (NR > 1 ? " " : "memory samples (MiB): "), $1 / 1024} END {print ""}' "$samples" |
        fold -w 150
}

echo
echo "== fingerprint queries against $records stored fingerprints, 8 connections, ${seconds} s"
with_memory wrk -t 2 -c 8 -d "${seconds}s" --latency -s "$work/bodies.lua" \
    "http://127.0.0.1:$port/v1/similar" -- json "$work/queries.jsonl"
echo "load: $(uptime)"
if $queries_only; then
    curl -s "http://127.0.0.1:$port/v1/stats"
    echo
    exit 0
fi

echo
echo "== raw 1 MiB files searched, 2 connections, ${seconds} s"
with_memory wrk -t 2 -c 2 -d "${seconds}s" --latency -s "$work/bodies.lua" \
    "http://127.0.0.1:$port/v1/similar" -- raw - "$work"/mib/*
echo
echo "== the same files fingerprinted only (/v1/hash), 2 connections, ${seconds} s"
with_memory wrk -t 2 -c 2 -d "${seconds}s" --latency -s "$work/bodies.lua" \
    "http://127.0.0.1:$port/v1/hash" -- raw - "$work"/mib/*
echo "== the same files with hash -j 2 (each file 8 times)"
files=()
for _ in 1 2 3 4 5 6 7 8; do files+=("$work"/mib/*); done
start=$(date +%s.%N)
"$tool" hash -j 2 --data "${files[@]}" > /dev/null
end=$(date +%s.%N)
echo "hash -j 2: ${#files[@]} files of 1 MiB in $(echo "$end - $start" | bc) s:" \
    "$(echo "${#files[@]} / ($end - $start)" | bc -l | cut -c1-6) files a second"
echo "load: $(uptime)"
curl -s "http://127.0.0.1:$port/v1/stats"
echo

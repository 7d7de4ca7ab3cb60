#!/usr/bin/env bash
# The tool on whole trees of files, as users run it: 'quorvelin hash -r' with
# one worker thread and with two, banded (the default) and --plain, against
# 'ssdeep -r' on the same trees. The trees are read once first so that every
# run finds them in the page cache; each command runs RUNS times (default 5),
# the commands interleaved so that a change of load hits all alike; the
# medians and their ratios are printed with the processor and the load.
#
#   bash bench/speed/tree_bench.sh [TREE...]   (default: /usr/include /usr/share/doc
#                                         /usr/lib/x86_64-linux-gnu)
#   RUNS=5 BASELINE_TOOL=/path/to/other/quorvelin bash bench/speed/tree_bench.sh
#
# BASELINE_TOOL, when set, is another build of the tool run beside this one
# (-j 1 and -j 2, banded), for before-and-after figures from one run.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
# ssdeep is only a peer: without it (no apt, no rights) its column is skipped.
install_missing_packages time ssdeep >/dev/null 2>&1 || true
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELIN_PYTHON=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench --target quorvelin_cli >/dev/null
tool=build/bench/src/cli/quorvelin
runs=${RUNS:-5}
trees=("$@")
[ ${#trees[@]} -gt 0 ] || trees=(/usr/include /usr/share/doc /usr/lib/x86_64-linux-gnu)

have_ssdeep=0
command -v ssdeep >/dev/null 2>&1 && have_ssdeep=1
[ "$have_ssdeep" -eq 1 ] || echo "ssdeep is not installed: its column is skipped"

echo "processor: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) logical processors"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "runs per command: $runs (medians; wall seconds, and CPU seconds user+system)"

# Seconds of wall clock and of CPU of one command, its output discarded. The
# tool's status is ignored: a tree may hold files it reports (empty ones).
measure() {
    local times
    times=$(mktemp)
    /usr/bin/time -q -o "$times" -f '%e %U %S' "$@" >/dev/null 2>&1 || true
    tail -1 "$times" | awk '{printf "%.3f %.3f\n", $1, $2 + $3}'
    rm -f "$times"
}

median() {
    sort -n | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

for tree in "${trees[@]}"; do
    [ -d "$tree" ] || { echo "$tree: not a folder, skipped"; continue; }
    files=$(find "$tree" -type f | wc -l)
    bytes=$(find "$tree" -type f -printf '%s\n' | awk '{s += $1} END {printf "%.0f", s}')
    echo
    echo "== $tree: $files files, $((bytes / 1048576)) MiB"
    find "$tree" -type f -print0 | xargs -0 cat >/dev/null 2>&1 || true

    names=("hash -j1" "hash -j2" "hash -j1 --plain" "hash -j2 --plain")
    commands=("$tool hash -r -j 1 $tree" "$tool hash -r -j 2 $tree"
              "$tool hash -r -j 1 --plain $tree" "$tool hash -r -j 2 --plain $tree")
    if [ -n "${BASELINE_TOOL:-}" ]; then
        names+=("baseline -j1" "baseline -j2")
        commands+=("$BASELINE_TOOL hash -r -j 1 $tree" "$BASELINE_TOOL hash -r -j 2 $tree")
    fi
    if [ "$have_ssdeep" -eq 1 ]; then
        names+=("ssdeep -r")
        commands+=("ssdeep -r $tree")
    fi

    results=$(mktemp)
    for ((run = 0; run < runs; ++run)); do
        for c in "${!commands[@]}"; do
            # shellcheck disable=SC2086  # the command's words are split on purpose
            echo "$c $(measure ${commands[$c]})" >>"$results"
        done
    done
    declare -A wall=()
    for c in "${!commands[@]}"; do
        wall[$c]=$(awk -v c="$c" '$1 == c {print $2}' "$results" | median)
        cpu=$(awk -v c="$c" '$1 == c {print $3}' "$results" | median)
        printf '  %-20s wall %7.3f s   cpu %7.3f s   %7.1f MiB/s\n' "${names[$c]}" "${wall[$c]}" "$cpu" \
            "$(awk -v b="$bytes" -v s="${wall[$c]}" 'BEGIN {print b / 1048576 / s}')"
    done
    rm -f "$results"
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
    echo "  -j1 / -j2 wall: banded $(ratio "${wall[0]}" "${wall[1]}"), plain $(ratio "${wall[2]}" "${wall[3]}")"
    if [ -n "${BASELINE_TOOL:-}" ]; then
        echo "  baseline / this wall: -j1 $(ratio "${wall[4]}" "${wall[0]}"), -j2 $(ratio "${wall[5]}" "${wall[1]}")"
    fi
    if [ "$have_ssdeep" -eq 1 ]; then
        last=$((${#commands[@]} - 1))
        echo "  ssdeep -r / hash -j1 wall: $(ratio "${wall[$last]}" "${wall[0]}"), / hash -j2: $(ratio "${wall[$last]}" "${wall[1]}")"
    fi
    unset wall
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

#!/usr/bin/env bash
# Builds the command-line tool and runs it: with no arguments, on C headers
# of this machine (pairs of similar headers and the groups they form); with
# arguments, as 'quorvelin ARGUMENTS'.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing_packages
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELIN_PYTHON=OFF \
    -DBUILD_TESTING=OFF -DQUORVELIN_BENCHMARKS=OFF >/dev/null
cmake --build build/release --target quorvelin_cli >/dev/null
tool=build/release/src/cli/quorvelin
if [ $# -gt 0 ]; then
    exec "$tool" "$@"
fi
demo=()
for folder in /usr/include/X11 /usr/include/x86_64-linux-gnu/bits /usr/include/linux; do
    [ -d "$folder" ] && demo+=("$folder")
done
[ ${#demo[@]} -gt 0 ] || demo=(src)
echo "\$ quorvelin cluster -r ${demo[*]}"
"$tool" cluster -r "${demo[@]}"

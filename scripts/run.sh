#!/usr/bin/env bash
# Builds the library and fingerprints two files, printing their score.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing_packages
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELIN_PYTHON=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build/release --target compare_files >/dev/null
if [ $# -eq 0 ]; then
    set -- /usr/share/common-licenses/GPL-2 /usr/share/common-licenses/LGPL-2
fi
echo "similarity of $1 and $2:"
build/release/examples/compare_files "$@"

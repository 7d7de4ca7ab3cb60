#!/usr/bin/env bash
# Installs the Python component under a staging root and imports it from there.
set -euo pipefail
build_dir=$1
python=$2
install_dir=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build_dir" --component python >/dev/null
cd "$stage"
PYTHONPATH=$stage$install_dir "$python" -c '
import quorvelin, sys
assert quorvelin.__file__.startswith(sys.argv[1]), quorvelin.__file__
assert quorvelin.compare_data(b"installed module", b"installed module") == 100.0
print("installed module: 1 passed, 0 failed")
' "$stage" 2>/dev/null

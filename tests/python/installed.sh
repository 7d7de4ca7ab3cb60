#!/usr/bin/env bash
# Installs the Python component as a user would, with --prefix (under a
# staging root), and checks that nothing lands outside the prefix, that the
# type stubs sit beside the module, and that the module imports from there.
set -euo pipefail
build_dir=$1
python=$2
install_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
# Installed under a staging root, so that whatever lands outside the prefix
# shows there, and an interpreter the build was configured to install into
# is not touched.
DESTDIR=$work/root cmake --install "$build_dir" --prefix "$prefix" --component python >/dev/null
if [[ $install_dir == /* ]]; then
    site=$work/root$install_dir
else
    site=$work/root$prefix/$install_dir
    outside=$(find "$work/root" -type f -not -path "$work/root$prefix/*")
    [ -z "$outside" ] || { echo "installed outside the prefix: $outside" >&2; exit 1; }
fi
cd "$work"
PYTHONPATH=$site "$python" -c '
import os, quorvelin, sys
assert quorvelin.__file__.startswith(sys.argv[1] + "/"), quorvelin.__file__
stubs = os.path.join(os.path.dirname(quorvelin.__file__), "quorvelin.pyi")
assert os.path.isfile(stubs), "no type stubs beside the module"
assert quorvelin.compare_data(b"installed module", b"installed module") == 100.0
print("installed module: 1 passed, 0 failed")
' "$site" 2>&1 | grep -v '^DEBUG: '

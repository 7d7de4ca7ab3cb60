#!/usr/bin/env bash
# Installs the Python component as a user would, with --prefix alone, and
# checks that nothing lands outside the prefix, that the type stubs sit
# beside the module, and that the module imports from there.
set -euo pipefail
build_dir=$1
python=$2
install_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
if [[ $install_dir == /* ]]; then
    # Configured to install into an interpreter: staged, so as not to touch it.
    DESTDIR=$work/stage cmake --install "$build_dir" --component python >/dev/null
    site=$work/stage$install_dir
else
    cmake --install "$build_dir" --prefix "$prefix" --component python >/dev/null
    site=$prefix/$install_dir
    while read -r installed; do
        [[ $installed == "$prefix"/* ]] || { echo "installed outside the prefix: $installed" >&2; exit 1; }
    done <"$build_dir/install_manifest_python.txt"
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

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
import importlib, os, sys
# The module quorvelin is built only for a Python 3.13.
names = ["quorvelin_tools"] + (["quorvelin"] if sys.version_info[:2] == (3, 13) else [])
for module in map(importlib.import_module, names):
    assert module.__file__.startswith(sys.argv[1] + "/"), module.__file__
    # The companion is a package folder, its stubs its __init__.pyi.
    package = module.__file__.endswith("__init__.py")
    stubs = module.__file__ + "i" if package else os.path.join(os.path.dirname(module.__file__), module.__name__ + ".pyi")
    assert os.path.isfile(stubs), "no type stubs beside " + module.__name__
    if module.__name__ == "quorvelin":
        assert module.compare_data(b"installed module", b"installed module") == 100.0
    else:
        fingerprint = module.hash(b"installed package" * 40)
        assert module.compare(fingerprint, fingerprint) == 100
        assert module.Client("http://127.0.0.1:1").url == "http://127.0.0.1:1"
print(f"installed modules: {len(names)} passed, 0 failed")
' "$site" 2>&1 | grep -v '^DEBUG: '

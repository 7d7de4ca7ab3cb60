#!/usr/bin/env bash
# pip install . with no package index: the in-tree backend builds a wheel
# (from the test's own build folder, to keep the test short), whose archive
# must be well formed (RECORD hashes and sizes, the tag), and which pip
# installs into a target folder the modules import from. Under Python 3.13 the
# wheel holds both modules and is tagged for 3.13; under another it holds the
# stable-ABI companion alone and is tagged abi3.
set -euo pipefail
build_dir=$1
python=$2
source_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pip=("$python" -m pip --disable-pip-version-check --no-cache-dir --no-input -q)
# --config-settings, not -C: Debian 12's pip (23.0) has only the long form.
cd "$work"
PIP_ROOT_USER_ACTION=ignore "${pip[@]}" wheel --no-index --no-build-isolation -w wheels \
    --config-settings build-dir="$build_dir" "$source_dir"
wheel=$(ls wheels/*.whl)
"$python" - "$wheel" <<'PY'
import base64, hashlib, sys, sysconfig, zipfile
from email.parser import Parser
wheel = zipfile.ZipFile(sys.argv[1])
names = set(wheel.namelist())
full = sys.version_info[:2] == (3, 13)
suffix = sysconfig.get_config_var("EXT_SUFFIX")
info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/RECORD"))
modules = {"quorvelin_tools/" + name for name in ("quorvelin_tools.abi3.so", "__init__.py", "__init__.pyi", "client.py")}
if full:
    modules |= {"quorvelin" + suffix, "quorvelin.pyi"}
assert names == modules | {info + "/METADATA", info + "/WHEEL", info + "/RECORD", info + "/LICENSE"}, names
rows = [line.split(",") for line in wheel.read(info + "/RECORD").decode().splitlines()]
assert {row[0] for row in rows} == names, rows
for name, digest, size in rows:
    if name.endswith("RECORD"):
        assert (digest, size) == ("", ""), name
        continue
    data = wheel.read(name)
    expected = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    assert (digest, int(size)) == (expected, len(data)), name
tag = Parser().parsestr(wheel.read(info + "/WHEEL").decode())["Tag"]
assert sys.argv[1].endswith("-" + tag + ".whl"), (tag, sys.argv[1])
interpreter, abi, _ = tag.split("-")
assert (interpreter, abi) == (("cp313", "cp313" + sys.abiflags) if full else ("cp311", "abi3")), tag
metadata = Parser().parsestr(wheel.read(info + "/METADATA").decode())
assert info == f"{metadata['Name']}-{metadata['Version']}.dist-info", info
assert metadata["License"] == "Apache-2.0", metadata["License"]
assert metadata["Requires-Python"] == ("==3.13.*" if full else ">=3.11"), metadata["Requires-Python"]
assert wheel.read(info + "/LICENSE").startswith(b"\n                                 Apache License"), "licence text"
PY
PIP_ROOT_USER_ACTION=ignore "${pip[@]}" install --no-index --target target "$wheel"
PYTHONPATH=$work/target "$python" -c '
import importlib, os, sys
names = ["quorvelin_tools"] + (["quorvelin"] if sys.version_info[:2] == (3, 13) else [])
for module in map(importlib.import_module, names):
    # The companion is a package folder, its stubs its __init__.pyi.
    package = module.__file__.endswith("__init__.py")
    home = os.path.join(sys.argv[1], module.__name__) if package else sys.argv[1]
    assert os.path.dirname(module.__file__) == home, module.__file__
    assert os.path.isfile(module.__file__ + "i" if package else os.path.join(home, module.__name__ + ".pyi"))
    if module.__name__ == "quorvelin":
        assert module.compare_data(b"built by pip" * 50, b"built by pip" * 50) == 100.0
    else:
        fingerprint = module.hash(b"built by pip" * 50)
        assert module.compare(fingerprint, fingerprint) == 100
        assert module.Client("http://127.0.0.1:1").url == "http://127.0.0.1:1"
print(f"pip install: {len(names)} passed, 0 failed")
' "$work/target" 2>&1 | grep -v '^DEBUG: '

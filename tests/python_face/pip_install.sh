#!/usr/bin/env bash
# pip install . with no package index: the in-tree backend builds a wheel
# (from the test's own build folder, to keep the test short), whose archive
# must be well formed (RECORD hashes and sizes, the interpreter's tag), and
# which pip installs into a target folder the module imports from.
set -euo pipefail
build_dir=$1
python=$2
source_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pip=("$python" -m pip --disable-pip-version-check --no-cache-dir --no-input -q)
cd "$work"
PIP_ROOT_USER_ACTION=ignore "${pip[@]}" wheel --no-index --no-build-isolation -w wheels \
    -C build-dir="$build_dir" "$source_dir"
wheel=$(ls wheels/*.whl)
"$python" - "$wheel" <<'PY'
import base64, hashlib, sys, sysconfig, zipfile
from email.parser import Parser
wheel = zipfile.ZipFile(sys.argv[1])
names = set(wheel.namelist())
suffix = sysconfig.get_config_var("EXT_SUFFIX")
info = next(n.split("/")[0] for n in names if n.endswith(".dist-info/RECORD"))
assert names == {"quorvelin" + suffix, "quorvelin.pyi", "quorvelin_tools" + suffix, "quorvelin_tools.pyi",
                 info + "/METADATA", info + "/WHEEL", info + "/RECORD", info + "/LICENSE"}, names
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
metadata = Parser().parsestr(wheel.read(info + "/METADATA").decode())
assert info == f"{metadata['Name']}-{metadata['Version']}.dist-info", info
assert metadata["License"] == "Apache-2.0", metadata["License"]
assert wheel.read(info + "/LICENSE").startswith(b"\n                                 Apache License"), "licence text"
PY
PIP_ROOT_USER_ACTION=ignore "${pip[@]}" install --no-index --target target "$wheel"
PYTHONPATH=$work/target "$python" -c '
import os, quorvelin, quorvelin_tools, sys
for module in (quorvelin, quorvelin_tools):
    assert os.path.dirname(module.__file__) == sys.argv[1], module.__file__
    assert os.path.isfile(os.path.join(sys.argv[1], module.__name__ + ".pyi"))
assert quorvelin.compare_data(b"built by pip" * 50, b"built by pip" * 50) == 100.0
fingerprint = quorvelin_tools.hash(b"built by pip" * 50)
assert quorvelin_tools.compare(fingerprint, fingerprint) == 100
print("pip install: 2 passed, 0 failed")
' "$work/target" 2>&1 | grep -v '^DEBUG: '

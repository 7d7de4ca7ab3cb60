"""A PEP 517 build backend that builds the quorvelin module and its companion
package quorvelin_tools with CMake, for
``pip install .``. Pure Python with no dependencies, so that it runs with no
package index: the wheel is written here (a zip with a .dist-info folder
holding METADATA, WHEEL and RECORD).

The module is built for the interpreter that runs pip. Config settings
(``pip install -C KEY=VALUE``):

    build-dir   an existing CMake build folder to take the module from (it is
                brought up to date, not reconfigured); by default the project
                is configured and built afresh in a temporary folder
    cmake-args  further arguments for that configuration, split on blanks
"""

import base64
import hashlib
import io
import os
import re
import shlex
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
NAME = "quorvelin"
# The extension modules the wheel holds, each with its type stubs beside it.
MODULES = ("quorvelin", "quorvelin_tools")
# Fixed time stamps make the same build give the same archive bytes.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)

__all__ = ["build_wheel", "build_sdist", "get_requires_for_build_wheel", "get_requires_for_build_sdist",
           "prepare_metadata_for_build_wheel"]


def _version():
    found = re.search(r"project\(quorvelin VERSION (\S+)", (SOURCE / "CMakeLists.txt").read_text())
    return found.group(1)


def _dist_info():
    return f"{NAME}-{_version()}.dist-info"


def _metadata():
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {_version()}\n"
            "Summary: Fuzzy hashing library\n"
            "License: Apache-2.0\n"
            "Classifier: License :: OSI Approved :: Apache Software License\n"
            "License-File: LICENSE\n"
            # The module is made for Python 3.13 exactly (CMakeLists.txt asks for it).
            "Requires-Python: ==3.13.*\n")


def _tag():
    # The module is built for this interpreter (its ABI flags included) and platform.
    version = f"{sys.version_info.major}{sys.version_info.minor}"
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"cp{version}-cp{version}{sys.abiflags}-{platform}"


def _wheel_file():
    return f"Wheel-Version: 1.0\nGenerator: quorvelin_build\nRoot-Is-Purelib: false\nTag: {_tag()}\n"


def _run(command):
    print("+", shlex.join(str(part) for part in command), file=sys.stderr, flush=True)
    subprocess.run(command, check=True, stdout=sys.stderr)


def _build_module(settings, work):
    """Builds and installs the modules into a staging folder; returns the module and stub files."""
    build_dir = settings.get("build-dir")
    if build_dir is None:
        build_dir = work / "build"
        _run(["cmake", "-S", SOURCE, "-B", build_dir, f"-DPython_EXECUTABLE={sys.executable}",
              "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF", "-DQUORVELIN_BENCHMARKS=OFF",
              "-DQUORVELIN_PYTHON=ON",
              *shlex.split(settings.get("cmake-args", ""))])
    _run(["cmake", "--build", build_dir, "--target", "quorvelin_python", "quorvelin_tools_python"])
    # Staged under DESTDIR, which also holds a build configured to install
    # into an interpreter (an absolute QUORVELIN_PYTHON_INSTALL_DIR) off it.
    stage = work / "stage"
    print(f"+ DESTDIR={stage}", file=sys.stderr)
    subprocess.run(["cmake", "--install", build_dir, "--component", "python", "--prefix", "/prefix"], check=True,
                   stdout=sys.stderr, env=dict(os.environ, DESTDIR=str(stage)))
    files = []
    for module in MODULES:
        found = list(stage.rglob(f"{module}{sysconfig.get_config_var('EXT_SUFFIX')}"))
        if len(found) != 1:
            raise RuntimeError(f"{build_dir} did not give the module {module} for this interpreter "
                               f"({sys.executable}): configure it with -DPython_EXECUTABLE={sys.executable}")
        files += [found[0], found[0].parent / f"{module}.pyi"]
    return files


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def _write_wheel(wheel_directory, files):
    wheel_name = f"{NAME}-{_version()}-{_tag()}.whl"
    entries = [(path.name, path.read_bytes(), 0o755 if path.suffix == ".so" else 0o644) for path in files]
    entries += [(f"{_dist_info()}/METADATA", _metadata().encode(), 0o644),
                (f"{_dist_info()}/WHEEL", _wheel_file().encode(), 0o644),
                (f"{_dist_info()}/LICENSE", (SOURCE / "LICENSE").read_bytes(), 0o644)]
    record = "".join(_record_line(name, data) for name, data, _ in entries) + f"{_dist_info()}/RECORD,,\n"
    entries.append((f"{_dist_info()}/RECORD", record.encode(), 0o644))
    with zipfile.ZipFile(Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, ZIP_TIME)
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    folder = Path(metadata_directory) / _dist_info()
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "METADATA").write_text(_metadata())
    (folder / "WHEEL").write_text(_wheel_file())
    (folder / "LICENSE").write_bytes((SOURCE / "LICENSE").read_bytes())
    return folder.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with tempfile.TemporaryDirectory(prefix="quorvelin_wheel_") as work:
        return _write_wheel(wheel_directory, _build_module(config_settings or {}, Path(work)))


def build_sdist(sdist_directory, config_settings=None):
    """The tracked source files (all but build folders outside a git checkout) and PKG-INFO."""
    try:
        listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z"], check=True, capture_output=True).stdout
        names = sorted(name for name in listed.decode().split("\0") if name)
    except (OSError, subprocess.CalledProcessError):
        names = sorted(str(path.relative_to(SOURCE)) for path in SOURCE.rglob("*")
                       if path.is_file() and not {"build", ".git", "__pycache__"} & set(path.relative_to(SOURCE).parts))
    base = f"{NAME}-{_version()}"
    with tarfile.open(Path(sdist_directory) / f"{base}.tar.gz", "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for name in names:
            if (SOURCE / name).is_file():
                sdist.add(SOURCE / name, f"{base}/{name}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode()
        info.size, info.mode = len(data), 0o644
        sdist.addfile(info, io.BytesIO(data))
    return f"{base}.tar.gz"

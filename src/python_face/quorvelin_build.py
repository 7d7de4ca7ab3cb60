"""A PEP 517 build backend that builds the quorvelin module and its companion
package quorvelin_tools with CMake, for
``pip install .``. Pure Python with no dependencies, so that it runs with no
package index: the wheel is written here (a zip with a .dist-info folder
holding METADATA, WHEEL and RECORD).

The modules are built for the interpreter that runs pip: under Python 3.13
both (the wheel is tagged for 3.13), under any other 3.11 or later the
companion alone, built on the stable ABI (the wheel is tagged abi3). Only the
CMake targets of those modules are built, and each step is printed (pip shows
it with ``-v``). Config settings (``pip install -C KEY=VALUE``):

    build-dir   an existing CMake build folder to take the module from (it is
                brought up to date, not reconfigured); by default the project
                is configured and built afresh in a temporary folder
    cmake-args  further arguments for that configuration, split on blanks

The build runs as many jobs as CMAKE_BUILD_PARALLEL_LEVEL says, or one per
processor; it uses Ninja when it is installed and CMAKE_GENERATOR names none.
"""

import base64
import hashlib
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
NAME = "quorvelin"
# The module quorvelin is made for Python 3.13 exactly; the companion, on the
# stable ABI of 3.11, for 3.11 and every later one.
FULL_MODULE_VERSION = (3, 13)
STABLE_ABI_VERSION = (3, 11)
# Fixed time stamps make the same build give the same archive bytes.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)

__all__ = ["build_wheel", "build_sdist", "get_requires_for_build_wheel", "get_requires_for_build_sdist",
           "prepare_metadata_for_build_wheel"]


def _version():
    found = re.search(r"project\(quorvelin VERSION (\S+)", (SOURCE / "CMakeLists.txt").read_text())
    return found.group(1)


def _full():
    """Whether this interpreter gets the module quorvelin as well as the companion."""
    return sys.version_info[:2] == FULL_MODULE_VERSION


def _modules():
    """The extension modules the wheel holds, each as (name, file name, CMake
    target); each has its type stubs beside it, or is a package folder
    (quorvelin_tools: the extension, its Python files and __init__.pyi)."""
    modules = [("quorvelin_tools", "quorvelin_tools.abi3.so", "quorvelin_tools_python")]
    if _full():
        modules.insert(0, ("quorvelin", "quorvelin" + sysconfig.get_config_var("EXT_SUFFIX"), "quorvelin_python"))
    return modules


def _dist_info():
    return f"{NAME}-{_version()}.dist-info"


def _metadata():
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {_version()}\n"
            "Summary: Fuzzy hashing library\n"
            "License: Apache-2.0\n"
            "Classifier: License :: OSI Approved :: Apache Software License\n"
            "License-File: LICENSE\n"
            f"Requires-Python: {_requires_python()}\n")


def _requires_python():
    if _full():
        return "==%d.%d.*" % FULL_MODULE_VERSION
    return ">=%d.%d" % STABLE_ABI_VERSION


def _tag():
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    if _full():
        # The module quorvelin is built for this interpreter (its ABI flags included).
        version = f"{sys.version_info.major}{sys.version_info.minor}"
        return f"cp{version}-cp{version}{sys.abiflags}-{platform}"
    # The companion alone loads in any interpreter from 3.11 on.
    return "cp%d%d-abi3-%s" % (*STABLE_ABI_VERSION, platform)


def _wheel_file():
    return f"Wheel-Version: 1.0\nGenerator: quorvelin_build\nRoot-Is-Purelib: false\nTag: {_tag()}\n"


def _say(message):
    print(f"quorvelin_build: {message}", file=sys.stderr, flush=True)


def _run(command, env=None):
    print("+", shlex.join(str(part) for part in command), file=sys.stderr, flush=True)
    subprocess.run(command, check=True, stdout=sys.stderr, env=env)


def _jobs():
    return int(os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.cpu_count() or 1)


def _build_module(settings, work):
    """Builds and installs the modules into a staging folder; returns the files
    of the wheel, each as (its name in the wheel, its path)."""
    modules = _modules()
    _say(f"Python {sys.version.split()[0]} ({sys.executable}): building "
         + " and ".join(f"{name} ({file})" for name, file, _ in modules))
    build_dir = settings.get("build-dir")
    if build_dir is None:
        build_dir = work / "build"
        generator = ["-G", "Ninja"] if "CMAKE_GENERATOR" not in os.environ and shutil.which("ninja") else []
        _say(f"configuring in {build_dir} (Release; no tests, benchmarks or command-line tool)")
        # The command-line tool off spares looking for its HTTP, TLS and JSON
        # libraries; the store layer the companion needs is kept.
        _run(["cmake", "-S", SOURCE, "-B", build_dir, *generator, f"-DPython_EXECUTABLE={sys.executable}",
              "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF", "-DQUORVELIN_BENCHMARKS=OFF",
              "-DQUORVELIN_CLI=OFF", "-DQUORVELIN_PYTHON=ON",
              *shlex.split(settings.get("cmake-args", ""))])
    else:
        _say(f"bringing {build_dir} up to date")
    targets = [target for _, _, target in modules]
    _say(f"building {', '.join(targets)} and what they link, {_jobs()} jobs at a time")
    _run(["cmake", "--build", build_dir, "--parallel", str(_jobs()), "--target", *targets])
    # Staged under DESTDIR, which also holds a build configured to install
    # into an interpreter (an absolute QUORVELIN_PYTHON_INSTALL_DIR) off it.
    stage = work / "stage"
    _say(f"installing the python component under {stage}")
    _run(["cmake", "--install", build_dir, "--component", "python", "--prefix", "/prefix"],
         env=dict(os.environ, DESTDIR=str(stage)))
    files = []
    for name, file, _ in modules:
        found = list(stage.rglob(file))
        if len(found) != 1:
            raise RuntimeError(f"{build_dir} did not give {file} for this interpreter "
                               f"({sys.executable}): configure it with -DPython_EXECUTABLE={sys.executable}")
        if found[0].parent.name == name and (found[0].parent / "__init__.py").is_file():
            files += [(f"{name}/{path.name}", path) for path in sorted(found[0].parent.iterdir()) if path.is_file()]
        else:
            files += [(found[0].name, found[0]), (f"{name}.pyi", found[0].parent / f"{name}.pyi")]
    return files


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def _write_wheel(wheel_directory, files):
    wheel_name = f"{NAME}-{_version()}-{_tag()}.whl"
    entries = [(name, path.read_bytes(), 0o755 if path.suffix == ".so" else 0o644) for name, path in files]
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
        name = _write_wheel(wheel_directory, _build_module(config_settings or {}, Path(work)))
    _say(f"wrote {name}")
    return name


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

#!/usr/bin/env bash
# Builds the Debian packages: libquorvelin0 (the shared library),
# libquorvelin-dev (its header, pkg-config and CMake files), quorvelin (the
# tool, its manual page and completion, and the search service's systemd
# unit) and postgresql-15-quorvelin (the extension), into BUILD_DIR
# (build/deb unless given), and prints their paths. The Python modules are
# not packaged: pip installs them (doc/python.md), the companion
# quorvelin_tools into Debian 12's own Python 3.11 too.
#
#   bash scripts/package.sh [BUILD_DIR]
#   sudo apt install ./build/deb/*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing_packages "${PACKAGING_PACKAGES[@]}"
build_dir=${1:-build/deb}
echo "== configuring $build_dir (Release, prefix /usr)" >&2
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUORVELIN_POSTGRES=ON -DQUORVELIN_PYTHON=OFF -DBUILD_TESTING=OFF -DQUORVELIN_BENCHMARKS=OFF >/dev/null
echo "== building" >&2
cmake --build "$build_dir" >&2
echo "== packaging" >&2
rm -f "$build_dir"/*.deb
(cd "$build_dir" && cpack -G DEB >&2)
ls "$(cd "$build_dir" && pwd)"/*.deb

#!/usr/bin/env bash
# Builds CPython 3.13 (with the GIL, shared) from Debian's python3.13 source
# package into PREFIX, for machines that have no Python 3.13. Debian 12 ships
# no 3.13, so the source comes from Debian 13 ("trixie"); apt checks it
# against the archive's signed index. Usage: build-python.sh PREFIX
set -euo pipefail
prefix=${1:?usage: build-python.sh PREFIX}
source "$(dirname "$0")/deps.sh"
install_missing_packages build-essential zlib1g-dev libffi-dev libbz2-dev liblzma-dev xz-utils ca-certificates

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/apt/lists/partial" "$work/apt/parts"
cat > "$work/apt/parts/trixie-source.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/apt/parts"
             -o "Dir::State::Lists=$work/apt/lists")
apt-get "${apt_options[@]}" update -q
(cd "$work" && apt-get "${apt_options[@]}" source --download-only python3.13)
tarball=$(ls "$work"/python3.13_*.orig.tar.xz)
tar -xf "$tarball" -C "$work"
source_dir=$(find "$work" -maxdepth 1 -type d -name 'Python-3.13*' | head -n 1)
(cd "$source_dir" &&
    ./configure --prefix="$prefix" --enable-shared LDFLAGS="-Wl,-rpath,$prefix/lib" >/dev/null &&
    make -j "$(nproc)" >/dev/null &&
    make altinstall >/dev/null)
"$prefix/bin/python3.13" -c 'import sys, ctypes; print("built", sys.version.split()[0])'

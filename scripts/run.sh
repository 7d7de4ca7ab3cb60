#!/usr/bin/env bash
# Builds the command-line tool and runs it: with no arguments, on this
# machine's licence texts (which documentation files hold a copy of one, and
# which licences are near-copies of each other); with arguments, as
# 'quorvelin ARGUMENTS'.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing_packages
# Quiet when the tool is already built; otherwise a line per stage and the
# build's own progress, since the first build takes a minute or two.
if [ ! -f build/release/CMakeCache.txt ]; then
    echo "== configuring build/release (Release, the tool only)" >&2
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELIN_PYTHON=OFF \
        -DBUILD_TESTING=OFF -DQUORVELIN_BENCHMARKS=OFF >/dev/null
fi
if ! cmake --build build/release --target quorvelin_cli -- -n 2>/dev/null | grep -q '^ninja: no work to do'; then
    echo "== building the tool" >&2
    cmake --build build/release --target quorvelin_cli >&2
    echo "== built build/release/src/cli/quorvelin" >&2
fi
tool=build/release/src/cli/quorvelin
if [ $# -gt 0 ]; then
    exec "$tool" "$@"
fi
known=/usr/share/common-licenses
searched=/usr/share/doc
if [ ! -d "$known" ] || [ ! -d "$searched" ]; then
    known=src/algo
    searched=src
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
show() {
    echo "\$ quorvelin $*"
    "$tool" "$@"
    echo
}
# Which files of one folder hold near-copies of a set of known files, and
# which of the known files are near-copies of each other.
show hash -r "$known" -o "$work/known.qv"
show match -k "$work/known.qv" -r "$searched"
show cluster -r "$known"

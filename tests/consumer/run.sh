#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds and runs a small
# C program against it through pkg-config and through find_package.
set -euo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" --component c >/dev/null

libdir=$(dirname "$(find "$prefix" -name 'libquorvelin.so' | head -n 1)")
export PKG_CONFIG_PATH=$libdir/pkgconfig
# The .pc file names the prefix the build was configured with; point it here.
cc -std=c99 -pedantic -Werror -o "$work/by_pkg_config" "$source_dir/consumer.c" \
    $(pkg-config --define-variable=prefix="$prefix" --cflags --libs quorvelin)
LD_LIBRARY_PATH=$libdir "$work/by_pkg_config"

cmake -S "$source_dir" -B "$work/by_cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/by_cmake" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/by_cmake/consumer"
echo "consumer builds: 2 passed, 0 failed"

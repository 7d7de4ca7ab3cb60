#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, moves the installed tree
# elsewhere, and builds and runs a small C program against it there as a
# user would: through pkg-config (PKG_CONFIG_PATH alone) and through
# find_package (CMAKE_PREFIX_PATH alone).
set -euo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
installed=$work/installed
cmake --install "$build_dir" --prefix "$installed" --component c >/dev/null

pc_file=$(find "$installed" -name quorvelin.pc)
if grep -q "$installed" "$pc_file"; then
    echo "quorvelin.pc names the install prefix; it would break once the tree moves:" >&2
    cat "$pc_file" >&2
    exit 1
fi
# pkg-config in place, then again once the tree is moved.
pkg_config_build() {
    local prefix=$1 output=$2
    local pc_dir=${pc_file/#$installed/$prefix}
    local found
    found=$(PKG_CONFIG_PATH=$(dirname "$pc_dir") pkg-config --variable=prefix quorvelin)
    if [ "$(realpath "$found")" != "$(realpath "$prefix")" ]; then
        echo "pkg-config gives the prefix $found, not $prefix" >&2
        exit 1
    fi
    # shellcheck disable=SC2046  # the flags are words
    cc -std=c99 -pedantic -Werror -o "$output" "$source_dir/consumer.c" \
        $(PKG_CONFIG_PATH=$(dirname "$pc_dir") pkg-config --cflags --libs quorvelin)
    LD_LIBRARY_PATH=$(dirname "$(find "$prefix" -name 'libquorvelin.so' | head -n 1)") "$output"
}
pkg_config_build "$installed" "$work/in_place"
moved=$work/moved/elsewhere
mkdir -p "$(dirname "$moved")"
mv "$installed" "$moved"
pkg_config_build "$moved" "$work/by_pkg_config"

cmake -S "$source_dir" -B "$work/by_cmake" -DCMAKE_PREFIX_PATH="$moved" >/dev/null
cmake --build "$work/by_cmake" >/dev/null
LD_LIBRARY_PATH=$(dirname "$(find "$moved" -name 'libquorvelin.so' | head -n 1)") "$work/by_cmake/consumer"
echo "consumer builds: 3 passed, 0 failed"

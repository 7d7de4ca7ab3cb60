#!/usr/bin/env bash
# The Debian packages as a user gets them: built with cpack, their contents
# and metadata checked with dpkg-deb, installed with apt on this system, the
# tool, pkg-config, a C program and CREATE EXTENSION run from the installed
# files, then removed again, leaving nothing behind. It changes the system's
# folders, so it needs root and runs only where asked (CI, or
# QUORVELIN_TEST_PACKAGES=1); elsewhere it is skipped (77).
#
#   debs.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
if [ -z "${CI:-}" ] && [ -z "${QUORVELIN_TEST_PACKAGES:-}" ]; then
    echo "skipped: installs packages into the system; set QUORVELIN_TEST_PACKAGES=1 to run it"
    exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing packages needs root"
    exit 77
fi
packages=(libquorvelin-dev quorvelin postgresql-15-quorvelin)
for package in "${packages[@]}"; do
    if [[ $(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true) == *"install ok installed"* ]]; then
        echo "skipped: $package is already installed on this system; the test would remove it"
        exit 77
    fi
done

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
cleanup() {
    [ -n "${pg_data:-}" ] && runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$pg_data" -m immediate stop >/dev/null 2>&1
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
scratch=$(mktemp -d)
chmod 755 "$scratch"
trap cleanup EXIT

rm -rf "$work"
debs=$(bash "$source_dir/scripts/package.sh" "$work" 2>"$scratch/package.log") || {
    cat "$scratch/package.log"
    exit 1
}
mapfile -t debs <<<"$debs"
[ ${#debs[@]} -eq 3 ] || { fail "expected three packages, got: ${debs[*]}"; exit 1; }

# Contents and metadata.
deb_of() { printf '%s\n' "${debs[@]}" | grep "/$1_"; }
contains() {
    local deb=$1
    shift
    local listing
    listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
    for path in "$@"; do
        grep -qx "./$path" <<<"$listing" || fail "$(basename "$deb") lacks $path"
    done
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
contains "$(deb_of libquorvelin-dev)" usr/include/quorvelin.h "usr/lib/$multiarch/libquorvelin.so.0" \
    "usr/lib/$multiarch/pkgconfig/quorvelin.pc" "usr/lib/$multiarch/cmake/quorvelin/quorvelinConfig.cmake" \
    usr/share/doc/libquorvelin-dev/copyright
contains "$(deb_of quorvelin)" usr/bin/quorvelin usr/share/man/man1/quorvelin.1 \
    usr/share/bash-completion/completions/quorvelin usr/share/doc/quorvelin/copyright
contains "$(deb_of postgresql-15-quorvelin)" usr/lib/postgresql/15/lib/quorvelin.so \
    usr/share/postgresql/15/extension/quorvelin.control usr/share/doc/postgresql-15-quorvelin/copyright
# Fields are read whole before they are searched: grep -q leaving a pipe
# early would fail the pipeline (pipefail) on the writer's broken pipe.
field() { dpkg-deb -f "$1" "$2"; }
[[ $(field "$(deb_of quorvelin)" Depends) == *libtbb12* ]] || fail "the tool does not depend on libtbb12"
[[ $(field "$(deb_of libquorvelin-dev)" Depends) == *libzydis4* ]] ||
    fail "the library does not depend on Zydis, which hf_hash_code decodes with"
[[ $(field "$(deb_of postgresql-15-quorvelin)" Depends) == *"postgresql-15, libquorvelin-dev"* ]] ||
    fail "the extension does not depend on the server and the library"
for deb in "${debs[@]}"; do
    [ -n "$(field "$deb" Maintainer)" ] && [ -n "$(field "$deb" Description)" ] ||
        fail "$(basename "$deb") has no maintainer or description"
done

# Installed as a user would.
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${debs[@]}" >"$scratch/apt.log" 2>&1 || {
    cat "$scratch/apt.log"
    exit 1
}
printf 'a near-copy of a text, line %d\n' $(seq 1 400) >"$scratch/a"
{ cat "$scratch/a"; echo "one more line"; } >"$scratch/b"
score=$(/usr/bin/quorvelin compare "$scratch/a" "$scratch/b" | cut -f1)
[ "$score" -ge 56 ] 2>/dev/null || fail "the installed tool scores a near-copy $score"
[ "$(pkg-config --modversion quorvelin)" = "$(dpkg-deb -f "$(deb_of libquorvelin-dev)" Version)" ] ||
    fail "pkg-config does not find the installed library"
cat >"$scratch/use.c" <<'C'
#include <quorvelin.h>
#include <stdio.h>
int main(void) {
    const uint8_t data[] = "installed from a package, installed from a package, installed from a package";
    hf_result result = hf_hash_banded(data, sizeof data, NULL);
    int ok = result.error_code == HF_OK;
    hf_result_free(result);
    puts(ok ? "hashed" : "failed");
    return ok ? 0 : 1;
}
C
# shellcheck disable=SC2046
cc -std=c99 -o "$scratch/use" "$scratch/use.c" $(pkg-config --cflags --libs quorvelin) && "$scratch/use" >/dev/null 2>&1 ||
    fail "a C program does not build and run against the installed library"

pg_data=$scratch/pg
install -d -o postgres -g postgres -m 700 "$pg_data"
runuser -u postgres -- /usr/lib/postgresql/15/bin/initdb -D "$pg_data" -U postgres --auth=trust >/dev/null
runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$pg_data" -w -l "$pg_data/log" \
    -o "-c listen_addresses='' -c unix_socket_directories='$pg_data'" start >/dev/null
result=$(runuser -u postgres -- psql -h "$pg_data" -U postgres -X -A -t -v ON_ERROR_STOP=1 \
    -c "CREATE EXTENSION quorvelin" \
    -c "SELECT qv_compare_banded(qv_hash_banded(convert_to(repeat('same text, ', 200), 'UTF8')), qv_hash_banded(convert_to(repeat('same text, ', 200), 'UTF8')))" 2>&1) ||
    fail "CREATE EXTENSION from the installed files: $result"
[ "$(tail -n 1 <<<"$result")" = "100" ] || fail "the installed extension scores a copy $result"
runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$pg_data" -m fast stop >/dev/null
pg_data=

# Removed cleanly.
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >"$scratch/purge.log" 2>&1 || {
    cat "$scratch/purge.log"
    fail "the packages do not remove"
}
for path in /usr/bin/quorvelin /usr/include/quorvelin.h "/usr/lib/$multiarch/libquorvelin.so.0" \
    /usr/lib/postgresql/15/lib/quorvelin.so /usr/share/postgresql/15/extension/quorvelin.control; do
    [ ! -e "$path" ] || fail "$path is left after removal"
done
rm -rf "$work"
echo "packages: $((failures == 0 ? 1 : 0)) passed, $((failures == 0 ? 0 : 1)) failed"
[ "$failures" -eq 0 ]

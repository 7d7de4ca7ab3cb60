#!/usr/bin/env bash
# The Debian packages as a user gets them: built with cpack, their contents,
# dependencies and maintainer scripts checked with dpkg-deb, installed with
# apt on this system, the tool, pkg-config, a C program, CREATE EXTENSION and
# the search service as its systemd unit runs it used from the installed
# files, then purged, leaving nothing behind. It changes the system's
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
packages=(libquorvelin0 libquorvelin-dev quorvelin postgresql-15-quorvelin)
for package in "${packages[@]}"; do
    if [[ $(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true) == *"install ok installed"* ]]; then
        echo "skipped: $package is already installed on this system; the test would remove it"
        exit 77
    fi
done
if [ -e /var/lib/quorvelin ]; then
    echo "skipped: /var/lib/quorvelin exists; purging the package would remove it"
    exit 77
fi

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
cleanup() {
    [ -n "${server:-}" ] && kill "$server" 2>/dev/null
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
[ ${#debs[@]} -eq 4 ] || { fail "expected four packages, got: ${debs[*]}"; exit 1; }

# Contents and metadata.
deb_of() { printf '%s\n' "${debs[@]}" | grep "/$1_"; }
# Files and links, without ./ and without a link's target.
listing() { dpkg-deb -c "$(deb_of "$1")" | awk '$1 !~ /^d/ {sub(/^\.\//, "", $6); print $6}' | sort; }
contains() {
    local package=$1
    shift
    local files
    files=$(listing "$package")
    for path in "$@"; do
        grep -qx "$path" <<<"$files" || fail "$package lacks $path"
    done
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch
version=$(dpkg-deb -f "$(deb_of quorvelin)" Version)
# The run-time package holds the library alone, so that it can stand beside
# another version's; the link and the rest are the development package's.
[ "$(listing libquorvelin0)" = "$(printf '%s\n' "$libdir/libquorvelin.so.0" "$libdir/libquorvelin.so.$version" \
    usr/share/doc/libquorvelin0/copyright)" ] || fail "libquorvelin0 holds other files: $(listing libquorvelin0 | xargs)"
contains libquorvelin-dev usr/include/quorvelin.h "$libdir/libquorvelin.so" "$libdir/pkgconfig/quorvelin.pc" \
    "$libdir/cmake/quorvelin/quorvelinConfig.cmake" usr/share/doc/libquorvelin-dev/copyright
if grep -q 'libquorvelin\.so\.' <<<"$(listing libquorvelin-dev)"; then
    fail "libquorvelin-dev holds the run-time library"
fi
contains quorvelin usr/bin/quorvelin usr/share/man/man1/quorvelin.1 usr/share/bash-completion/completions/quorvelin \
    usr/lib/systemd/system/quorvelin.service etc/default/quorvelin usr/share/doc/quorvelin/copyright
contains postgresql-15-quorvelin usr/lib/postgresql/15/lib/quorvelin.so \
    usr/share/postgresql/15/extension/quorvelin.control usr/share/doc/postgresql-15-quorvelin/copyright
# Fields are read whole before they are searched: grep -q leaving a pipe
# early would fail the pipeline (pipefail) on the writer's broken pipe.
field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }
control() { dpkg-deb -I "$(deb_of "$1")" "$2" 2>/dev/null || true; }
[ "$(control libquorvelin0 shlibs)" = "libquorvelin 0 libquorvelin0 (>= $version)" ] ||
    fail "libquorvelin0's shlibs: $(control libquorvelin0 shlibs)"
[ "$(field libquorvelin-dev Depends)" = "libquorvelin0 (= $version)" ] ||
    fail "libquorvelin-dev depends on $(field libquorvelin-dev Depends)"
[[ $(field postgresql-15-quorvelin Depends) == *"postgresql-15, libquorvelin0 (>= $version)"* ]] ||
    fail "the extension does not depend on the server and the run-time library: $(field postgresql-15-quorvelin Depends)"
[[ $(field quorvelin Depends) == *adduser* ]] || fail "the tool does not depend on adduser, which its postinst runs"
for package in libquorvelin0:libs libquorvelin-dev:libdevel quorvelin:utils postgresql-15-quorvelin:database; do
    [ "$(field "${package%:*}" Section)" = "${package#*:}" ] || fail "${package%:*} is not in section ${package#*:}"
done
# Every library an executable or library of a package links must come from a
# package it depends on: one of these, or this system's (dpkg -S).
declare -A needs files_of
for package in "${packages[@]}"; do
    files_of[$package]=$(listing "$package")
    rm -rf "$scratch/tree" && dpkg-deb -x "$(deb_of "$package")" "$scratch/tree"
    needs[$package]=$(find "$scratch/tree" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print0 |
        xargs -0 -r readelf -d | sed -n '/\[ld-linux/!s/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u)
done
mapfile -t patterns < <(printf '%s\n' "${needs[@]}" | sed -n 's|^\(.\+\)$|*/\1|p' | sort -u)
system_files=$(dpkg -S "${patterns[@]}" 2>/dev/null || true)
for package in "${packages[@]}"; do
    depends=$(field "$package" Depends | sed 's/([^)]*)//g' | sed 's/[,|]/\n/g' | awk '{print $1}')
    for needed in ${needs[$package]}; do
        providers=$(for other in "${packages[@]}"; do
            if grep -qF "/$needed" <<<"${files_of[$other]}"; then echo "$other"; fi
        done)
        [ -n "$providers" ] || providers=$(awk -v lib="/$needed" \
            'substr($NF, length($NF) - length(lib) + 1) == lib {sub(/:.*/, "", $1); print $1}' <<<"$system_files" | sort -u)
        found=
        for provider in $providers; do
            if grep -qxF "$provider" <<<"$depends"; then found=1; fi
        done
        [ -n "$found" ] || fail "$package links $needed (from ${providers:-nothing}) without depending on it"
    done
done
summaries=()
for package in "${packages[@]}"; do
    description=$(field "$package" Description)
    [ -n "$(field "$package" Maintainer)" ] || fail "$package has no maintainer"
    [ "$(wc -l <<<"$description")" -ge 3 ] || fail "$package has no paragraph under its summary: $description"
    summaries+=("$(head -n 1 <<<"$description")")
done
[ "$(printf '%s\n' "${summaries[@]}" | sort -u | wc -l)" -eq 4 ] ||
    fail "the packages share summaries: $(printf '%s; ' "${summaries[@]}")"
# The service's settings survive upgrades; nothing enables or starts it.
[ "$(control quorvelin conffiles)" = /etc/default/quorvelin ] ||
    fail "the tool's conffiles are: $(control quorvelin conffiles)"
for script in preinst postinst prerm postrm; do
    if grep -Eq '(systemctl|deb-systemd-helper|deb-systemd-invoke)[^#]*[[:space:]](enable|start|unmask)([[:space:]]|$)' \
        <<<"$(control quorvelin "$script")"; then
        fail "the tool's $script enables or starts the service"
    fi
done

# Installed as a user would: the extension with the run-time library alone
# first, so that a dependency on the development files would show, then the
# rest.
install_debs() {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" >"$scratch/apt.log" 2>&1 || {
        cat "$scratch/apt.log"
        exit 1
    }
}
install_debs "$(deb_of libquorvelin0)" "$(deb_of postgresql-15-quorvelin)"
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

install_debs "${debs[@]}"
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

# The service: its user and state folder made, the unit valid and not
# enabled, then run as the unit runs it (systemd is not this system's first
# process in a container: its ExecStart= with the installed settings, as
# the user quorvelin), searched, written to and stopped.
IFS=: read -r _ _ _ _ _ home shell <<<"$(getent passwd quorvelin)" || true
[ "$home" = /var/lib/quorvelin ] && [[ $shell == */nologin || $shell == */false ]] ||
    fail "no system user quorvelin with home /var/lib/quorvelin and no login: $(getent passwd quorvelin)"
[ "$(stat -c '%U:%G %a' /var/lib/quorvelin 2>&1)" = "quorvelin:quorvelin 750" ] ||
    fail "/var/lib/quorvelin is $(stat -c '%U:%G %a' /var/lib/quorvelin 2>&1)"
unit=/usr/lib/systemd/system/quorvelin.service
if command -v systemd-analyze >/dev/null; then
    verify=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify $unit: $verify"
    [ -z "$verify" ] || fail "systemd-analyze verify $unit warns: $verify"
fi
[ -z "$(find /etc/systemd/system -name quorvelin.service 2>/dev/null)" ] || fail "the service is enabled on installation"
unit_value() { sed -n "s/^$1=//p" "$unit"; }
settings=$(unit_value EnvironmentFile)
[ "$settings" = /etc/default/quorvelin ] || fail "the unit reads its settings from '$settings'"
[ "$(unit_value User)" = quorvelin ] || fail "the unit runs as '$(unit_value User)'"
# The administrator's part: a store, and a port (any free one here).
mkdir "$scratch/known" && cp "$scratch/a" "$scratch/known/a"
runuser -u quorvelin -- /usr/bin/quorvelin hash -r -o /var/lib/quorvelin/known.qvs "$scratch/known" ||
    fail "the user quorvelin cannot write a store into /var/lib/quorvelin"
sed -i 's/^LISTEN=.*/LISTEN=127.0.0.1:0/' "$settings"
# ExecStart= as systemd expands it: ${NAME} is one word, $NAME its value
# split at blanks.
command=()
# shellcheck source=/dev/null
for word in $(unit_value ExecStart); do
    if [[ $word =~ ^\$\{([A-Z_]+)\}$ ]]; then
        command+=("$(set -a && . "$settings" && printenv "${BASH_REMATCH[1]}")")
    elif [[ $word =~ ^\$([A-Z_]+)$ ]]; then
        # shellcheck disable=SC2207
        command+=($(set -a && . "$settings" && printenv "${BASH_REMATCH[1]}"))
    else
        command+=("$word")
    fi
done
(cd /var/lib/quorvelin && umask "$(unit_value UMask)" &&
    exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin setpriv --reuid=quorvelin --regid=quorvelin --init-groups \
        --no-new-privs -- "${command[@]}") 2>"$scratch/serve.log" &
server=$!
address=
for _ in $(seq 1 100); do
    address=$(sed -n 's|^quorvelin: listening on http://\(.*\)/$|\1|p' "$scratch/serve.log")
    [ -n "$address" ] || ! kill -0 "$server" 2>/dev/null && break
    sleep 0.1
done
if [ -z "$address" ]; then
    fail "the service does not start as its unit says (${command[*]}): $(cat "$scratch/serve.log")"
    kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
else
    health=
    for _ in $(seq 1 50); do
        health=$(curl -s "http://$address/v1/health" || true)
        [ "$health" = '{"status":"ok"}' ] && break
        sleep 0.1
    done
    [ "$health" = '{"status":"ok"}' ] || fail "the service's health: $health"
    similar=$(curl -s --data-binary "@$scratch/b" "http://$address/v1/similar" || true)
    [[ $similar == *"\"path\":\"$scratch/known/a\""* ]] || fail "the service does not find the near-copy: $similar"
    added=$(curl -s -w ' %{http_code}' -F "file=@$scratch/b" "http://$address/v1/items" || true)
    [[ $added == *" 201" ]] || fail "the service does not add a record: $added"
    [ "$(stat -c %U /var/lib/quorvelin/known.qvs.journal 2>&1)" = quorvelin ] ||
        fail "no journal of the user quorvelin beside the store"
    kill -TERM "$server"
    wait "$server" || fail "the service does not stop cleanly on SIGTERM: $(cat "$scratch/serve.log")"
fi
server=
# As the administrator would enable it, so that purging must undo it.
if command -v systemctl >/dev/null; then
    systemctl enable quorvelin.service >/dev/null 2>&1 || fail "systemctl enable quorvelin.service fails"
fi

# Removed cleanly.
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${packages[@]}" >"$scratch/purge.log" 2>&1 || {
    cat "$scratch/purge.log"
    fail "the packages do not remove"
}
for path in /usr/bin/quorvelin /usr/include/quorvelin.h "/usr/lib/$multiarch/libquorvelin.so.0" \
    /usr/lib/postgresql/15/lib/quorvelin.so /usr/share/postgresql/15/extension/quorvelin.control \
    "$unit" /etc/default/quorvelin /var/lib/quorvelin /etc/systemd/system/multi-user.target.wants/quorvelin.service; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after purging"
done
# The user stays (doc/serve.md), owning nothing the service made.
getent passwd quorvelin >/dev/null || fail "purging removes the user quorvelin"
left=$(find /etc /var /tmp /run /usr /srv -xdev -user quorvelin 2>/dev/null | head)
[ -z "$left" ] || fail "files of the user quorvelin are left after purging: $left"
rm -rf "$work"
echo "packages: $((failures == 0 ? 1 : 0)) passed, $((failures == 0 ? 0 : 1)) failed"
[ "$failures" -eq 0 ]

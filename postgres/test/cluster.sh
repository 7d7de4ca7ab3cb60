# Sourced by the extension's tests and benchmark: the extension built against
# a build tree's library, and a throwaway PostgreSQL 15 server that loads it.
# Everything lives in one work folder: the library and the extension are
# installed into it (the server finds the extension there through Debian's
# extension_destdir setting), and the server listens only on a Unix socket
# in it, with trust authentication; nothing is written to the system's
# folders and no password exists. PostgreSQL refuses to run as root, so
# root runs the server as the postgres user of Debian's packages.

# The extension's sources, and its tests beside this file.
POSTGRES_TEST_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
POSTGRES_SOURCE_DIR=$(cd "$POSTGRES_TEST_DIR/.." && pwd)
# What is installed into the work folder must be readable by the server's user.
umask 022
PG_CONFIG=/usr/lib/postgresql/15/bin/pg_config
PG_BINDIR=/usr/lib/postgresql/15/bin

# Whether PostgreSQL 15's server and its extension build files are installed.
postgres_available() {
    [ -x "$PG_BINDIR/postgres" ] && [ -x "$PG_BINDIR/pg_ctl" ] && [ -x "$PG_CONFIG" ] &&
        [ -f "$("$PG_CONFIG" --pgxs)" ]
}

# Runs a command as the user the server runs as.
as_server_user() {
    if [ "$(id -u)" -eq 0 ]; then
        (cd / && runuser -u postgres -- "$@")
    else
        "$@"
    fi
}

# Prints a new work folder that the server's user can read.
make_work_dir() {
    local work
    work=$(mktemp -d "${TMPDIR:-/tmp}/quorvelin-postgres.XXXXXX")
    chmod 755 "$work"
    echo "$work"
}

# Installs the C library of BUILD_DIR into WORK/prefix, then builds the
# extension against it in WORK/ext and installs it under WORK/destdir.
build_extension() {
    local build_dir=$1 work=$2
    cmake --install "$build_dir" --prefix "$work/prefix" --component c >/dev/null
    mkdir -p "$work/ext"
    extension_make "$work" COPT=-Werror
    extension_make "$work" install DESTDIR="$work/destdir"
}

# Runs the extension's makefile in WORK/ext with the given arguments, against
# the library in WORK/prefix. The JIT's bitcode for inlining is left out:
# the tests do not need it, and it takes a second compiler run.
extension_make() {
    local work=$1
    shift
    local libdir
    libdir=$(dirname "$(find "$work/prefix" -name 'libquorvelin.so' | head -n 1)")
    # The .pc file names the prefix the build was configured with; point it here.
    PKG_CONFIG_PATH=$libdir/pkgconfig make -s -C "$work/ext" -f "$POSTGRES_SOURCE_DIR/Makefile" \
        PG_CONFIG="$PG_CONFIG" PKG_CONFIG="pkg-config --define-variable=prefix=$work/prefix" with_llvm=no "$@"
}

# Creates a cluster in WORK/pg and starts it with the given extra settings
# (lines for postgresql.conf); points libpq's variables at it.
start_cluster() {
    local work=$1
    shift
    start_server "$work" pg "$@"
    export PGHOST=$work/pg/socket PGPORT=5432 PGUSER=postgres PGDATABASE=postgres
}

# Stops the cluster of WORK if it runs.
stop_cluster() {
    stop_server "$1" pg
}

# Creates a cluster in WORK/NAME and starts it with the given extra settings.
# Each server listens on the socket folder WORK/NAME/socket alone, so several
# of them can run side by side with the default port and no TCP at all.
start_server() {
    local work=$1 name=$2
    shift 2
    local dir=$work/$name
    if [ "$(id -u)" -eq 0 ]; then
        install -d -o postgres -g postgres -m 700 "$dir"
    else
        install -d -m 700 "$dir"
    fi
    as_server_user "$PG_BINDIR/initdb" -D "$dir/data" -U postgres --auth=trust \
        --no-instructions >"$work/initdb-$name.log" 2>&1 || { cat "$work/initdb-$name.log"; return 1; }
    as_server_user mkdir "$dir/socket"
    as_server_user tee -a "$dir/data/postgresql.conf" >/dev/null <<CONF
listen_addresses = ''
unix_socket_directories = '$dir/socket'
extension_destdir = '$work/destdir'
$(printf '%s\n' "$@")
CONF
    as_server_user "$PG_BINDIR/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w start >/dev/null ||
        { cat "$dir/server.log"; return 1; }
}

# Stops the server WORK/NAME if it runs.
stop_server() {
    local dir=$1/$2
    [ -f "$dir/data/postmaster.pid" ] || return 0
    as_server_user "$PG_BINDIR/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
}

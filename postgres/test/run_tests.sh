#!/usr/bin/env bash
# The extension in a real PostgreSQL 15: builds it against the library of
# BUILD_DIR, starts a throwaway server, runs the regression tests (pg_regress
# through PGXS installcheck) and the known answers, checks that the engine's
# diagnostic line never reached the server log, and stops the server whatever
# happens. Exits with 77 (skipped) when PostgreSQL 15 and its server
# development files are not installed.
#
#   run_tests.sh BUILD_DIR PYTHON
set -euo pipefail
build_dir=$(cd "$1" && pwd)
python=$2
source "$(dirname "$0")/cluster.sh"

if ! postgres_available; then
    echo "skipped: PostgreSQL 15 and its server development files are not installed" \
        "(apt-get install postgresql-15 postgresql-server-dev-15)"
    exit 77
fi

work=$(make_work_dir)
trap 'stop_cluster "$work"; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
build_extension "$build_dir" "$work"
start_cluster "$work"

failed=0
if ! extension_make "$work" installcheck; then
    cat "$work/ext/regression.diffs"
    failed=1
fi
mkdir "$work/inputs"
PSQL=$PG_BINDIR/psql "$python" "$POSTGRES_TEST_DIR/known_answers.py" \
    "$(find "$work/prefix" -name 'libquorvelin.so' | head -n 1)" "$work/inputs" || failed=1
if grep -q "file_size=" "$work/pg/server.log"; then
    echo "the engine's diagnostic line reached the server log"
    failed=1
fi
exit $failed

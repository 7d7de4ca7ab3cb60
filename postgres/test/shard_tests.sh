#!/usr/bin/env bash
# The README's table sharded over three PostgreSQL 15 servers with
# postgres_fdw, against the same rows on one server: builds the extension
# against the library of BUILD_DIR, starts three throwaway servers (each on a
# Unix socket of its own in a temporary folder, trust authentication, no
# password anywhere), stops them whatever happens, and checks that
#
# - the sharded search returns exactly the rows and scores of the unsharded
#   one, for several inputs and thresholds, and finds rows on every server;
# - the key and threshold conditions run on the shards (the remote queries
#   carry them and each shard's key index is used) and the foreign scans run
#   asynchronously;
# - a malformed fingerprint is refused with the extension's SQLSTATE
#   wherever the shard that meets it is.
#
# Server 1 is the one clients connect to: it holds the partitioned table, one
# partition of its own, and, for the comparison, the whole table unsharded;
# servers 2 and 3 each hold one partition. Exits with 77 (skipped) when
# PostgreSQL 15 and its server development files are not installed.
#
#   shard_tests.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "$1" && pwd)
source "$(dirname "$0")/cluster.sh"

if ! postgres_available; then
    echo "skipped: PostgreSQL 15 and its server development files are not installed" \
        "(apt-get install postgresql-15 postgresql-server-dev-15)"
    exit 77
fi

nodes=(node1 node2 node3)
work=$(make_work_dir)
stop_all() {
    for node in "${nodes[@]}"; do stop_server "$work" "$node" || true; done
    rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 1' INT TERM
build_extension "$build_dir" "$work"
# The tables are small; without this the planners would read them whole and
# the test could not show that each server searches through its index.
for node in "${nodes[@]}"; do start_server "$work" "$node" "enable_seqscan = off"; done

# psql on server NODE, stopping at the first error.
sql() {
    local node=$1
    shift
    "$PG_BINDIR/psql" -X -q -v ON_ERROR_STOP=1 -h "$work/$node/socket" -p 5432 -U postgres -d postgres "$@"
}

# The README's table and its key index (on server 1, the unsharded copy).
make_table() {  # NODE TABLE
    sql "$1" -c "CREATE EXTENSION quorvelin" -v table="$2" -f "$POSTGRES_TEST_DIR/files_table.sql" \
        -c "CREATE INDEX $2_keys ON $2 USING gin (qv_index_keys(fingerprint))"
}
make_table node2 files
make_table node3 files

# Server 1: the whole table as one server holds it (files_one_server), and
# the partitioned table whose partitions 2 and 3 live on the other servers.
# The foreign servers name the extension, so that postgres_fdw sends its
# functions to the shards instead of fetching every row to run them here.
make_table node1 files_one_server
sql node1 -v work="$work" <<'SQL'
CREATE EXTENSION postgres_fdw;

CREATE TABLE files (
    id bigint NOT NULL,
    path text NOT NULL,
    size bigint NOT NULL,
    band integer NOT NULL,
    fingerprint bytea NOT NULL
) PARTITION BY HASH (id);
CREATE TABLE files_1 PARTITION OF files FOR VALUES WITH (MODULUS 3, REMAINDER 0);
ALTER TABLE files_1 ALTER COLUMN fingerprint SET STORAGE PLAIN;
ALTER TABLE files_1 ADD PRIMARY KEY (id);
CREATE INDEX files_1_keys ON files_1 USING gin (qv_index_keys(fingerprint));

SELECT :'work' || '/node2/socket' AS node2_socket, :'work' || '/node3/socket' AS node3_socket \gset
CREATE SERVER node2 FOREIGN DATA WRAPPER postgres_fdw
    OPTIONS (host :'node2_socket', port '5432', dbname 'postgres', extensions 'quorvelin', async_capable 'true');
CREATE SERVER node3 FOREIGN DATA WRAPPER postgres_fdw
    OPTIONS (host :'node3_socket', port '5432', dbname 'postgres', extensions 'quorvelin', async_capable 'true');
CREATE USER MAPPING FOR postgres SERVER node2 OPTIONS (user 'postgres');
CREATE USER MAPPING FOR postgres SERVER node3 OPTIONS (user 'postgres');
CREATE FOREIGN TABLE files_2 PARTITION OF files FOR VALUES WITH (MODULUS 3, REMAINDER 1)
    SERVER node2 OPTIONS (table_name 'files');
CREATE FOREIGN TABLE files_3 PARTITION OF files FOR VALUES WITH (MODULUS 3, REMAINDER 2)
    SERVER node3 OPTIONS (table_name 'files');

-- Text-like bytes: SEED picks the text, the first LENGTH bytes are taken;
-- with RANDOM, bytes that look random (their filters are about half full,
-- so unrelated ones share many bits).
CREATE FUNCTION bytes_of(seed integer, length integer, random boolean) RETURNS bytea
LANGUAGE sql IMMUTABLE AS $$
    SELECT substring(CASE WHEN random THEN decode(string_agg(md5(seed || '/' || i), '' ORDER BY i), 'hex')
                          ELSE convert_to(string_agg(md5(seed || ':' || i), ' ' ORDER BY i), 'UTF8') END
                     FROM 1 FOR length)
    FROM generate_series(1, length / 16 + 1) AS i
$$;

-- 40 texts and 8 random inputs from 3 kB to 150 kB (bands 4 to 7), and 12
-- copies of each: cut, grown with other bytes, or with a run replaced.
CREATE TABLE inputs AS
SELECT seed, copy, length, random,
       CASE copy % 3
           WHEN 0 THEN bytes_of(seed, length * (100 - copy) / 100, random)
           WHEN 1 THEN bytes_of(seed, length, random) || bytes_of(1000 + copy, length * copy / 100, random)
           ELSE overlay(bytes_of(seed, length, random) PLACING bytes_of(2000 + copy, 64 * copy, random)
                        FROM length / 3)
       END AS data
FROM generate_series(1, 48) AS seed,
     LATERAL (SELECT 3000 + (seed * 7919) % 147000 AS length, seed > 40 AS random) AS size,
     generate_series(0, 11) AS copy;

INSERT INTO files_one_server (id, path, size, band, fingerprint)
SELECT seed * 100 + copy, format('/data/%s/%s', seed, copy), qv_input_length(f), qv_band(f), f
FROM inputs, LATERAL qv_hash_banded(data) AS f;
-- Rows reach the servers that hold their partitions through the partitioned
-- table, as an application's inserts would.
INSERT INTO files SELECT * FROM files_one_server;
SQL
for node in "${nodes[@]}"; do sql "$node" -c "VACUUM ANALYZE files" 2>/dev/null || sql "$node" -c "ANALYZE files"; done
sql node1 -c "VACUUM ANALYZE files_one_server"

failed=0
fail() {
    echo "FAILED: $*"
    failed=1
}

# Every server holds rows.
for node in "${nodes[@]}"; do
    held=$(sql "$node" -A -t -c "SELECT count(*) FROM ONLY files")
    [ "$node" = node1 ] && held=$(sql node1 -A -t -c "SELECT count(*) FROM files_1")
    echo "$node holds $held rows"
    [ "$held" -gt 0 ] || fail "$node holds no rows"
done

# The README's search on both tables: new copies of stored inputs (not
# stored themselves) at the thresholds 56, 70 and 80, with each found row's
# partition. The scores are compared too.
search='SELECT id, path, size, qv_compare_banded_at_least(fingerprint, $1, $2) AS score
FROM %s
WHERE qv_index_keys(fingerprint) && qv_index_keys($1)
  AND qv_compare_banded_at_least(fingerprint, $1, $2) IS NOT NULL
ORDER BY score DESC, id'
sql node1 -A -t -c "CREATE TABLE queries AS
    SELECT seed, qv_hash_banded(data || bytes_of(3000 + seed, 700, random)) AS query
    FROM inputs WHERE copy = 0 AND seed % 4 = 1"
# One psql session runs both prepared searches for every query and
# threshold, each into its own file.
{
    printf 'PREPARE sharded(bytea, integer) AS %s;\n' "${search//%s/files}"
    printf 'PREPARE one_server(bytea, integer) AS %s;\n' "${search//%s/files_one_server}"
    for seed in $(sql node1 -A -t -c "SELECT seed FROM queries ORDER BY seed"); do
        echo "SELECT query FROM queries WHERE seed = $seed \\gset"
        for threshold in 56 70 80; do
            for table in sharded one_server; do
                echo "\\o | cat >>$work/found-$table"
                echo "\\qecho query $seed, threshold $threshold"
                echo "EXECUTE $table(:'query', $threshold);"
            done
        done
    done
} >"$work/searches.sql"
sql node1 -A -t -F ' ' -f "$work/searches.sql"
found=$(grep -c -v '^query' "$work/found-one_server" || true)
echo "the searches found $found rows on one server"
[ "$found" -ge 20 ] || fail "the searches on one server found $found rows, too few to compare"
diff "$work/found-one_server" "$work/found-sharded" >"$work/differences" ||
    fail "the sharded search differs from the unsharded one:$(echo; head -n 40 "$work/differences")"

# Rows from every server among those found.
ids=$(grep -v '^query' "$work/found-sharded" | cut -d ' ' -f 1 | sort -u | paste -s -d ,)
partitions=$(sql node1 -A -t -c "SELECT count(DISTINCT tableoid) FROM files WHERE id IN ($ids)")
[ "$partitions" = 3 ] || fail "the rows found come from $partitions of the 3 servers"

# Where the conditions run: the remote queries carry the key and threshold
# conditions, the foreign scans are asynchronous, and every shard searched
# through its key index.
plan=$(sql node1 -A -t <<SQL
SELECT query FROM queries ORDER BY seed LIMIT 1 \gset
PREPARE sharded(bytea, integer) AS ${search//%s/files};
SET plan_cache_mode = force_generic_plan;
EXPLAIN (VERBOSE, COSTS OFF) EXECUTE sharded(:'query', 70);
SQL
)
echo "$plan"
[ "$(grep -c 'Async Foreign Scan' <<<"$plan")" = 2 ] || fail "the plan has not two asynchronous foreign scans"
remote=$(grep 'Remote SQL: ' <<<"$plan")
[ "$(grep -c -F 'public.qv_index_keys(fingerprint) && public.qv_index_keys($1::bytea)' <<<"$remote")" = 2 ] &&
    [ "$(grep -c -F 'public.qv_compare_banded_at_least(fingerprint, $1::bytea, $2::integer) IS NOT NULL' \
        <<<"$remote")" = 2 ] || fail "the remote queries do not carry both conditions"
# A shard's backend reports its index scans when it ends, which is after
# server 1's session ends, so the count may take a moment to appear.
for node in node2 node3; do
    for _ in $(seq 20); do
        scans=$(sql "$node" -A -t -c "SELECT idx_scan FROM pg_stat_user_indexes WHERE indexrelname = 'files_keys'")
        [ "$scans" -gt 0 ] && break
        sleep 0.5
    done
    [ "$scans" -gt 0 ] || fail "$node never searched through its key index"
done

# A malformed query value meets the shard's function (a parameter of a
# generic plan, so server 1 does not fold it) and comes back with the
# extension's SQLSTATE and reason.
refused=$(sql node1 2>&1 <<'SQL' || true
\set VERBOSITY verbose
PREPARE remote(bytea) AS SELECT count(*) FROM files_2 WHERE qv_index_keys(fingerprint) && qv_index_keys($1);
SET plan_cache_mode = force_generic_plan;
EXECUTE remote('\x4202');
SQL
)
echo "$refused"
grep -q '^ERROR:  22P03: invalid fingerprint in argument 1 of qv_index_keys: ' <<<"$refused" &&
    grep -q 'remote SQL command' <<<"$refused" ||
    fail "a malformed value was not refused by the shard with SQLSTATE 22P03"

exit $failed

#!/usr/bin/env bash
# The PostgreSQL extension's benchmark. Builds the library in Release and the
# extension against it, starts a throwaway PostgreSQL 15 server as the tests
# do (postgres/test/cluster.sh), then:
#
# 1. loads ROWS banded fingerprints into the README's table: real files of
#    this machine and edited copies of each (VARIANTS a file, some cut, some
#    grown), all fingerprinted in the server by qv_hash_banded;
# 2. runs the README's search for new copies of a small, a medium and a large
#    file, with parallel workers and without, and checks that both give the
#    same rows;
# 3. builds the GIN index on the fingerprints' second keys (time, size) and
#    runs the README's keyed search for QUERIES new copies of stored files,
#    without and with the sketch step (each row's sketch kept in a generated
#    column): the rows it finds by the default rule and at thresholds 56, 70
#    and 80 against those of the band scan, which scores every row that can
#    reach a threshold; candidates scored and time a query;
# 4. fingerprints 1 MiB values in the server and through the C face.
#
# Prints the plans and the figures. ROWS defaults to 1,000,000 and QUERIES to
# 100 (20 to 30 minutes on this project's machine, most of it loading).
#
#   bash bench/database/postgres_bench.sh [ROWS [QUERIES]]
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
install_missing_packages
install_postgres_packages
source postgres/test/cluster.sh
postgres_available || { echo "PostgreSQL 15 and its server development files are needed" >&2; exit 1; }

rows=${1:-1000000}
queries=${2:-100}
variants=50
bases=$(((rows + variants - 1) / variants))

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVELIN_PYTHON=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench --target quorvelin >/dev/null

work=$(make_work_dir)
trap 'stop_cluster "$work"; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
build_extension build/bench "$work"
# Nothing here needs to survive a crash; the buffers hold the whole table.
start_cluster "$work" "shared_buffers = 6GB" "max_parallel_workers_per_gather = 2" "wal_level = minimal" \
    "max_wal_senders = 0" "fsync = off" "synchronous_commit = off" "full_page_writes = off" \
    "maintenance_work_mem = 1GB"

sql() { "$PG_BINDIR/psql" -X -q -v ON_ERROR_STOP=1 "$@"; }
seconds_since() { echo "$(($(date +%s) - $1))"; }

echo "== loading $rows fingerprints: $bases files of this machine, $variants copies of each"
# Readable files of 64 bytes to 4 MiB with plain names, every n-th in name order.
# The server reads them as its own user: folders others cannot enter (such
# as /usr/share/polkit-1/rules.d) are left out.
find /usr/include /usr/share /usr/lib /usr/bin -xdev -regextype posix-extended \
    \( -type d ! -perm -o=rx -prune \) -o -type f -perm -o=r -size +63c -size -4097k \
    -regex '[[:alnum:]_./+-]+' -print 2>/dev/null | LC_ALL=C sort >"$work/all-files"
available=$(wc -l <"$work/all-files")
[ "$available" -ge "$bases" ] || { echo "only $available files found, $bases needed" >&2; exit 1; }
awk -v step=$((available / bases)) -v bases="$bases" 'NR % step == 0 && ++n <= bases' "$work/all-files" \
    >"$work/base-files"

started=$(date +%s)
sql -v list="$work/base-files" -v rows="$rows" -v variants="$variants" \
    -v files_table="$POSTGRES_TEST_DIR/files_table.sql" <<'SQL'
CREATE EXTENSION quorvelin;
CREATE EXTENSION pg_prewarm;
CREATE TABLE base (id serial PRIMARY KEY, path text NOT NULL, data bytea);
ALTER TABLE base ALTER COLUMN data SET STORAGE EXTERNAL;
COPY base (path) FROM :'list';
UPDATE base SET data = pg_read_binary_file(path);

-- Copy K of DATA, edited: up to 63 bytes at a place K picks replaced by 16
-- others, then cut or extended with its own start to about 85% to 114% of
-- its length. Copy 0 is the file itself. One expression, so that the planner
-- inlines it.
CREATE FUNCTION variant(data bytea, k integer) RETURNS bytea
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT CASE WHEN k = 0 THEN data ELSE
        substring(overlay(data PLACING decode(md5(k::text), 'hex')
                          FROM (hashint4(k) & 2147483647) % length(data) + 1 FOR k % 64)
                  FROM 1 FOR length(data) * (85 + k * 7 % 30) / 100) ||
        substring(data FROM 1 FOR greatest(length(data) * (85 + k * 7 % 30) / 100 - length(data), 0))
    END
$$;

-- Fingerprinted by parallel workers (CREATE TABLE AS may run in parallel,
-- INSERT may not), then moved into the README's table.
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
CREATE UNLOGGED TABLE made AS
SELECT (b.id - 1) * :variants + k AS id, b.path || '#' || k AS path, qv_hash_banded(variant(b.data, k)) AS fingerprint
FROM base b, generate_series(0, :variants - 1) AS k
WHERE (b.id - 1) * :variants + k < :rows;
RESET ALL;

BEGIN;
\set table files
\i :files_table
-- The README's sketch column, kept in the row beside the fingerprint.
ALTER TABLE files ADD COLUMN sketch bytea GENERATED ALWAYS AS (qv_sketch(fingerprint)) STORED,
    ALTER COLUMN sketch SET STORAGE PLAIN;
CREATE INDEX files_band ON files (band);
-- A value compressed in made would stay compressed when copied as it is;
-- made afresh, it is stored as qv_hash_banded gives it.
INSERT INTO files
SELECT id, path, qv_input_length(fingerprint), qv_band(fingerprint), fingerprint || ''::bytea FROM made;
COMMIT;
DROP TABLE made;
VACUUM ANALYZE files;
SQL
echo "loaded in $(seconds_since "$started") s"
sql -c "SELECT pg_prewarm('files')" >/dev/null
sql <<'SQL'
\pset footer off
SELECT count(*) AS rows, pg_size_pretty(pg_table_size('files')) AS table_size,
       round(avg(length(fingerprint))) AS average_fingerprint_bytes,
       round(avg(size)) AS average_input_bytes,
       count(*) FILTER (WHERE pg_column_compression(fingerprint) IS NOT NULL) AS compressed,
       count(*) FILTER (WHERE pg_column_size(sketch) <> length(sketch) + 4) AS sketches_not_inline
FROM files;
SELECT band, count(*) AS rows, round(100.0 * count(*) / sum(count(*)) OVER (), 1) AS percent
FROM files GROUP BY band ORDER BY band;
SQL

echo
echo "== the README's search at threshold 70: best of three runs, with two parallel workers and without"
# Three runs of the search, each timed from the client as a user sees it.
timed_runs() {
    for _ in 1 2 3; do
        echo "SELECT clock_timestamp() AS started \\gset"
        echo "EXECUTE search(:'query') \\g /dev/null"
        echo "INSERT INTO timings SELECT $1, extract(epoch FROM clock_timestamp() - :'started') * 1000;"
    done
}
query_of() {  # a new copy of the first stored file with an input length in [$1, $2]
    sql -A -t -c "SELECT id FROM base WHERE length(data) BETWEEN $1 AND $2 ORDER BY id LIMIT 1"
}
for range in "1000 3000" "60000 120000" "1000000 3000000"; do
    # shellcheck disable=SC2086
    base_id=$(query_of $range)
    [ -n "$base_id" ] || continue
    # The query's fingerprint is shortened in the printed plans.
    sql -v base_id="$base_id" -v copy="$variants" <<SQL | sed -E 's/(x[0-9a-f]{8})[0-9a-f]{64,}/\1.../g'
\pset footer off
SELECT path, qv_hash_banded(variant(data, :copy)) AS query FROM base WHERE id = :base_id \gset
SELECT :'path' AS "query: a new copy of", qv_input_length(:'query') AS input_bytes, qv_band(:'query') AS band,
       (SELECT count(*) FROM files WHERE band BETWEEN qv_band(:'query') - 1 AND qv_band(:'query') + 1)
           AS rows_in_bands;

PREPARE search(bytea) AS
SELECT id, path, size, qv_compare_banded_at_least(fingerprint, \$1, 70) AS score
FROM files
WHERE band BETWEEN qv_band(\$1) - 1 AND qv_band(\$1) + 1
  AND qv_compare_banded_at_least(fingerprint, \$1, 70) IS NOT NULL
ORDER BY score DESC;

CREATE TEMP TABLE timings (workers integer, ms numeric);
CREATE UNLOGGED TABLE found_parallel AS EXECUTE search(:'query');
EXPLAIN (ANALYZE, BUFFERS, COSTS OFF) EXECUTE search(:'query');
$(timed_runs 2)
SET max_parallel_workers_per_gather = 0;
CREATE UNLOGGED TABLE found_serial AS EXECUTE search(:'query');
EXPLAIN (ANALYZE, COSTS OFF) EXECUTE search(:'query');
$(timed_runs 0)

SELECT (SELECT count(*) FROM found_parallel) AS rows_found,
       (SELECT count(*) FROM (TABLE found_parallel EXCEPT TABLE found_serial) AS extra) +
       (SELECT count(*) FROM (TABLE found_serial EXCEPT TABLE found_parallel) AS missing) AS rows_differing,
       (SELECT round(min(ms)) FROM timings WHERE workers = 2) AS parallel_ms,
       (SELECT round(min(ms)) FROM timings WHERE workers = 0) AS sequential_ms;
DROP TABLE found_parallel, found_serial;
SQL
done

echo
echo "== the key index: built, then $queries searches through it against the band scan"
sql -v queries="$queries" -v copy="$variants" <<'SQL'
\pset footer off
SELECT clock_timestamp() AS started \gset
CREATE INDEX files_keys ON files USING gin (qv_index_keys_v2(fingerprint));
SELECT round(extract(epoch FROM clock_timestamp() - :'started')::numeric, 1) AS build_seconds,
       round(count(*) / extract(epoch FROM clock_timestamp() - :'started')) AS rows_a_second,
       pg_size_pretty(pg_relation_size('files_keys')) AS index_size,
       pg_size_pretty(pg_table_size('files')) AS table_size,
       round(100.0 * pg_relation_size('files_keys') / pg_table_size('files'), 1) AS index_percent_of_table
FROM files;
SELECT round(avg(cardinality(qv_index_keys_v2(fingerprint))), 1) AS keys_a_row_in_a_1_percent_sample
FROM files TABLESAMPLE SYSTEM (1);
ANALYZE files;
SELECT pg_prewarm('files_keys') >= 0 AS index_prewarmed;

-- New copies (not stored) of stored files, spread over the table as its
-- files are (most of them small).
CREATE TABLE queries AS
SELECT row_number() OVER (ORDER BY id) AS query_id, id AS base_id, path, qv_hash_banded(variant(data, :copy)) AS query
FROM base WHERE id % ((SELECT count(*) FROM base) / :queries) = 0 ORDER BY id LIMIT :queries;

-- For each query: the rows the band scan finds at 44 (every row that can
-- reach it is scored; those of the default rule and of 56, 70 and 80 are
-- among them), the rows the keyed search finds at 44, the candidates the
-- keys give and those whose sketches pass, the rows the README's keyed
-- search with the sketch step finds, and the time of the README's keyed
-- search by the default rule without and with the sketch step (second of
-- two runs each, as planned and without parallel workers) and of the band
-- scan (an index scan on the bands).
CREATE TABLE scan_found (query_id bigint, id bigint, score integer, default_match boolean);
CREATE TABLE index_found (query_id bigint, id bigint, score integer, default_match boolean);
CREATE TABLE sketch_found (query_id bigint, id bigint);
CREATE TABLE per_query (query_id bigint, band integer, candidates bigint, passing bigint, index_ms numeric,
                        sketch_ms numeric, serial_index_ms numeric, serial_sketch_ms numeric, scan_ms numeric);
DO $$
DECLARE
    q record;
    started timestamptz;
    index_ms numeric;
    sketch_ms numeric;
    serial_index_ms numeric;
    serial_sketch_ms numeric;
    planned_index_ms numeric;
    planned_sketch_ms numeric;
    scan_ms numeric;
    workers text := current_setting('max_parallel_workers_per_gather');
    candidates bigint;
    passing bigint;
BEGIN
    -- Each run planned for its query and settings, as a driver's unnamed
    -- statement is (a cached generic plan would keep its workers).
    PERFORM set_config('plan_cache_mode', 'force_custom_plan', true);
    FOR q IN SELECT query_id, query FROM queries ORDER BY query_id LOOP
        SET LOCAL enable_seqscan = on;
        -- As planned, then without parallel workers: the planner charges
        -- qv_match for every candidate, with the sketch step too, and gives
        -- the search a worker from a few hundred thousand rows.
        FOR serial IN 0 .. 1 LOOP
            PERFORM set_config('max_parallel_workers_per_gather', CASE serial WHEN 1 THEN '0' ELSE workers END, true);
            FOR pass IN 1 .. 2 LOOP
                started := clock_timestamp();
                PERFORM id, qv_compare_banded(fingerprint, q.query) AS score
                FROM files
                WHERE qv_index_keys_v2(fingerprint) && (SELECT qv_index_keys_v2(q.query))
                  AND qv_match(fingerprint, q.query)
                ORDER BY score DESC;
                index_ms := extract(epoch FROM clock_timestamp() - started) * 1000;
            END LOOP;
            FOR pass IN 1 .. 2 LOOP
                started := clock_timestamp();
                PERFORM id, qv_compare_banded(fingerprint, q.query) AS score
                FROM files
                WHERE qv_index_keys_v2(fingerprint) && (SELECT qv_index_keys_v2(q.query))
                  AND qv_sketch_may_match(sketch, (SELECT qv_sketch(q.query)))
                  AND qv_match(fingerprint, q.query)
                ORDER BY score DESC;
                sketch_ms := extract(epoch FROM clock_timestamp() - started) * 1000;
            END LOOP;
            IF serial = 0 THEN
                planned_index_ms := index_ms;
                planned_sketch_ms := sketch_ms;
            END IF;
        END LOOP;
        serial_index_ms := index_ms;
        serial_sketch_ms := sketch_ms;
        index_ms := planned_index_ms;
        sketch_ms := planned_sketch_ms;
        PERFORM set_config('max_parallel_workers_per_gather', workers, true);
        INSERT INTO sketch_found
        SELECT q.query_id, id
        FROM files
        WHERE qv_index_keys_v2(fingerprint) && (SELECT qv_index_keys_v2(q.query))
          AND qv_sketch_may_match(sketch, (SELECT qv_sketch(q.query)))
          AND qv_match(fingerprint, q.query);
        SET LOCAL enable_seqscan = off;
        INSERT INTO index_found
        SELECT q.query_id, id, qv_compare_banded_at_least(fingerprint, q.query, 44), qv_match(fingerprint, q.query)
        FROM files
        WHERE qv_index_keys_v2(fingerprint) && qv_index_keys_v2(q.query)
          AND qv_compare_banded_at_least(fingerprint, q.query, 44) IS NOT NULL;
        SELECT count(*), count(*) FILTER (WHERE qv_sketch_may_match(sketch, qv_sketch(q.query)))
        INTO candidates, passing
        FROM files WHERE qv_index_keys_v2(fingerprint) && qv_index_keys_v2(q.query);
        started := clock_timestamp();
        INSERT INTO scan_found
        SELECT q.query_id, id, qv_compare_banded_at_least(fingerprint, q.query, 44), qv_match(fingerprint, q.query)
        FROM files
        WHERE band BETWEEN qv_band(q.query) - 1 AND qv_band(q.query) + 1
          AND qv_compare_banded_at_least(fingerprint, q.query, 44) IS NOT NULL;
        scan_ms := extract(epoch FROM clock_timestamp() - started) * 1000;
        INSERT INTO per_query
        VALUES (q.query_id, qv_band(q.query), candidates, passing, index_ms, sketch_ms, serial_index_ms,
                serial_sketch_ms, scan_ms);
    END LOOP;
END
$$;

-- Share of the pairs the scan finds that the keyed search finds too; the
-- keyed search's scores are the exact ones, so it can find nothing the scan
-- does not (extra and score_differs stay 0).
-- The default rule is threshold 0 here (qv_match: 44 and 6 deviations).
SELECT CASE threshold WHEN 0 THEN 'default rule' ELSE threshold::text END AS rule,
       count(*) AS scan_pairs, count(i.id) AS found_through_keys,
       round(100.0 * count(i.id) / nullif(count(*), 0), 2) AS recall_percent,
       count(*) FILTER (WHERE i.score <> s.score) AS score_differs,
       (SELECT count(*) FROM index_found x
        WHERE (CASE threshold WHEN 0 THEN x.default_match ELSE x.score >= threshold END) AND NOT EXISTS
            (SELECT FROM scan_found y WHERE y.query_id = x.query_id AND y.id = x.id)) AS extra
FROM (VALUES (0), (56), (70), (80)) AS t (threshold)
JOIN scan_found s ON CASE threshold WHEN 0 THEN s.default_match ELSE s.score >= threshold END
LEFT JOIN index_found i ON i.query_id = s.query_id AND i.id = s.id
GROUP BY threshold ORDER BY threshold;
-- The same for the search with the sketch step, by the default rule.
SELECT 'default rule, sketch step' AS rule, count(*) AS scan_pairs, count(k.id) AS found_through_keys_and_sketches,
       round(100.0 * count(k.id) / nullif(count(*), 0), 2) AS recall_percent,
       (SELECT count(*) FROM index_found i WHERE i.default_match AND NOT EXISTS
            (SELECT FROM sketch_found x WHERE x.query_id = i.query_id AND x.id = i.id)) AS lost_to_sketches,
       (SELECT count(*) FROM sketch_found x WHERE NOT EXISTS
            (SELECT FROM scan_found y WHERE y.query_id = x.query_id AND y.id = x.id AND y.default_match)) AS extra
FROM scan_found s LEFT JOIN sketch_found k ON k.query_id = s.query_id AND k.id = s.id
WHERE s.default_match;

-- The search by the default rule: milliseconds and candidates a query, by the
-- query's band and over all.
SELECT coalesce(band::text, 'all') AS band, count(*) AS queries,
       percentile_disc(0.5) WITHIN GROUP (ORDER BY candidates) AS median_candidates,
       max(candidates) AS max_candidates,
       round(percentile_cont(0.5) WITHIN GROUP (ORDER BY index_ms)::numeric, 2) AS median_ms,
       round(percentile_cont(0.9) WITHIN GROUP (ORDER BY index_ms)::numeric, 2) AS p90_ms,
       round(max(index_ms), 2) AS max_ms,
       round(percentile_cont(0.5) WITHIN GROUP (ORDER BY scan_ms)::numeric) AS band_scan_median_ms
FROM per_query GROUP BY ROLLUP (band) ORDER BY band;
-- The same with the sketch step: the candidates scored are those whose
-- sketches pass.
SELECT coalesce(band::text, 'all') AS band, count(*) AS queries,
       percentile_disc(0.5) WITHIN GROUP (ORDER BY passing) AS median_scored,
       percentile_disc(0.9) WITHIN GROUP (ORDER BY passing) AS p90_scored,
       max(passing) AS max_scored,
       round(100.0 * sum(passing) / nullif(sum(candidates), 0), 2) AS percent_of_candidates,
       round(percentile_cont(0.5) WITHIN GROUP (ORDER BY sketch_ms)::numeric, 2) AS median_ms,
       round(percentile_cont(0.9) WITHIN GROUP (ORDER BY sketch_ms)::numeric, 2) AS p90_ms,
       round(max(sketch_ms), 2) AS max_ms
FROM per_query GROUP BY ROLLUP (band) ORDER BY band;
-- Both searches without parallel workers.
SELECT coalesce(band::text, 'all') AS band, count(*) AS queries,
       round(percentile_cont(0.5) WITHIN GROUP (ORDER BY serial_index_ms)::numeric, 2) AS keys_median_ms,
       round(percentile_cont(0.9) WITHIN GROUP (ORDER BY serial_index_ms)::numeric, 2) AS keys_p90_ms,
       round(percentile_cont(0.5) WITHIN GROUP (ORDER BY serial_sketch_ms)::numeric, 2) AS sketch_median_ms,
       round(percentile_cont(0.9) WITHIN GROUP (ORDER BY serial_sketch_ms)::numeric, 2) AS sketch_p90_ms,
       round(max(serial_sketch_ms), 2) AS sketch_max_ms
FROM per_query GROUP BY ROLLUP (band) ORDER BY band;

-- The queries that bring the most candidates.
SELECT q.path, p.band, p.candidates, round(p.index_ms, 2) AS index_ms, p.passing,
       round(p.sketch_ms, 2) AS sketch_ms
FROM per_query p JOIN queries q USING (query_id) ORDER BY p.candidates DESC LIMIT 5;
SQL
# The plan of one search with no setting, the query a parameter: the first
# (custom) plan and the generic one.
sql <<'SQL' | sed -E 's/(x[0-9a-f]{8})[0-9a-f]{64,}/\1.../g'
SELECT query FROM queries ORDER BY query_id LIMIT 1 \gset
PREPARE keyed(bytea) AS
SELECT id, path, size, qv_compare_banded(fingerprint, $1) AS score
FROM files
WHERE qv_index_keys_v2(fingerprint) && (SELECT qv_index_keys_v2($1))
  AND qv_match(fingerprint, $1)
ORDER BY score DESC;
EXPLAIN (ANALYZE, BUFFERS) EXECUTE keyed(:'query');
SET plan_cache_mode = force_generic_plan;
EXPLAIN (ANALYZE, BUFFERS) EXECUTE keyed(:'query');
RESET plan_cache_mode;
PREPARE sketched(bytea) AS
SELECT id, path, size, qv_compare_banded(fingerprint, $1) AS score
FROM files
WHERE qv_index_keys_v2(fingerprint) && (SELECT qv_index_keys_v2($1))
  AND qv_sketch_may_match(sketch, (SELECT qv_sketch($1)))
  AND qv_match(fingerprint, $1)
ORDER BY score DESC;
EXPLAIN (ANALYZE, BUFFERS) EXECUTE sketched(:'query');
SET max_parallel_workers_per_gather = 0;
EXPLAIN (ANALYZE, BUFFERS) EXECUTE sketched(:'query');
SQL

echo
echo "== fingerprinting 1 MiB values: MB/s in the server (one backend) and through the C face"
mkdir "$work/blobs"
for i in $(seq -w 1 32); do head -c 1048576 /dev/urandom >"$work/blobs/random-$i"; done
# The headers of the machine, concatenated; cat stops early when head has enough.
(find /usr/include -type f -name '*.h' -print0 | LC_ALL=C sort -z | xargs -0 cat 2>/dev/null || true) |
    head -c $((32 * 1048576)) | split -b 1048576 -d -a 2 - "$work/blobs/text-"
chmod 644 "$work"/blobs/*
libdir=$(dirname "$(find "$work/prefix" -name 'libquorvelin.so' | head -n 1)")
cc -O2 -std=c99 -o "$work/c_face_timing" bench/database/postgres_c_face_timing.c -I"$work/prefix/include" \
    -L"$libdir" -lquorvelin -Wl,-rpath,"$libdir"
sql -v blobs="$work/blobs" <<'SQL'
\pset footer off
CREATE TABLE blobs (kind text, data bytea);
ALTER TABLE blobs ALTER COLUMN data SET STORAGE EXTERNAL;
INSERT INTO blobs
SELECT split_part(name, '-', 1), pg_read_binary_file(:'blobs' || '/' || name)
FROM pg_ls_dir(:'blobs') AS name WHERE (pg_stat_file(:'blobs' || '/' || name)).size = 1048576;

-- MB/s of fingerprinting values of one kind, ROUNDS times each, timing the
-- calls alone: each value is first copied into the backend's memory (a
-- variable would otherwise hold a reference to the stored value).
CREATE FUNCTION hash_rate(which text, rounds integer, banded boolean) RETURNS numeric
LANGUAGE plpgsql AS $$
DECLARE
    stored bytea;
    input bytea;
    bytes bigint := 0;
    spent interval := '0';
    started timestamptz;
BEGIN
    FOR stored IN SELECT data FROM blobs WHERE kind = which LOOP
        input := stored || ''::bytea;
        FOR pass IN 1 .. rounds LOOP
            started := clock_timestamp();
            IF banded THEN
                PERFORM qv_hash_banded(input);
            ELSE
                PERFORM qv_hash(input);
            END IF;
            spent := spent + (clock_timestamp() - started);
            bytes := bytes + length(input);
        END LOOP;
    END LOOP;
    RETURN round(bytes / extract(epoch FROM spent) / 1e6);
END
$$;

-- The same from the table, reading the stored values included.
CREATE FUNCTION table_rate(which text) RETURNS numeric
LANGUAGE plpgsql AS $$
DECLARE
    started timestamptz := clock_timestamp();
    bytes bigint;
BEGIN
    SELECT sum(length(data)) INTO bytes FROM blobs WHERE kind = which AND qv_hash(data) IS NOT NULL;
    RETURN round(bytes / extract(epoch FROM clock_timestamp() - started) / 1e6);
END
$$;
SQL
server_rate() {  # KIND BANDED
    sql -A -t -v kind="$1" -v banded="$2" <<'SQL'
SET max_parallel_workers_per_gather = 0;
SELECT hash_rate(:'kind', 5, :banded);
SQL
}
printf '%-8s %12s %12s %6s %16s %18s\n' bytes c_face_MB/s server_MB/s ratio from_table_MB/s server_banded_MB/s
for kind in random text; do
    files=("$work/blobs/$kind"-*)
    # Interleaved, best of three each, so that a busy moment of the machine
    # weighs on both sides alike.
    c_face=0 server=0
    for _ in 1 2 3; do
        c_face=$(printf '%s\n' "$c_face" "$("$work/c_face_timing" 5 "${files[@]}")" | sort -n | tail -n 1)
        server=$(printf '%s\n' "$server" "$(server_rate "$kind" false)" | sort -n | tail -n 1)
    done
    from_table=$(sql -A -t -v kind="$kind" <<'SQL'
SET max_parallel_workers_per_gather = 0;
SELECT table_rate(:'kind');
SQL
)
    printf '%-8s %12s %12s %6s %16s %18s\n' "$kind" "$c_face" "$server" \
        "$(awk -v s="$server" -v c="$c_face" 'BEGIN { printf "%.2f", s / c }')" "$from_table" \
        "$(server_rate "$kind" true)"
done

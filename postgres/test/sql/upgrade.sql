-- An install of version 0.1 with stored fingerprints, updated in place with
-- ALTER EXTENSION: the rows it holds get a key index, and the functions are
-- then those of a new install of the current version.
CREATE EXTENSION quorvelin VERSION '0.1';
SELECT count(*) AS index_keys_functions FROM pg_proc WHERE proname = 'qv_index_keys';

CREATE TABLE stored (id integer, fingerprint bytea);
INSERT INTO stored
SELECT i, qv_hash_banded(convert_to(string_agg(md5((i / 2) || ':' || j), ' ') || repeat('x', i), 'UTF8'))
FROM generate_series(1, 6) AS i, generate_series(1, 300) AS j GROUP BY i;

ALTER EXTENSION quorvelin UPDATE;
SELECT extversion FROM pg_extension WHERE extname = 'quorvelin';
CREATE INDEX stored_keys ON stored USING gin (qv_index_keys(fingerprint));
SET enable_seqscan = off;
-- Rows made from the same text (ids 2 and 3, 4 and 5) find each other.
SELECT a.id, array_agg(b.id ORDER BY b.id) AS found
FROM stored a, stored b
WHERE qv_index_keys(b.fingerprint) && qv_index_keys(a.fingerprint)
  AND qv_compare_banded_at_least(b.fingerprint, a.fingerprint, 56) IS NOT NULL
GROUP BY a.id ORDER BY a.id;
RESET enable_seqscan;

-- Every member function as the catalogue defines it, updated and new.
CREATE FUNCTION member_functions() RETURNS TABLE (definition text, description text)
LANGUAGE sql AS $$
    SELECT pg_get_functiondef(p.oid), obj_description(p.oid, 'pg_proc')
    FROM pg_proc p
    JOIN pg_depend d ON d.classid = 'pg_proc'::regclass AND d.objid = p.oid AND d.deptype = 'e'
    WHERE d.refobjid = (SELECT oid FROM pg_extension WHERE extname = 'quorvelin')
$$;
CREATE TABLE updated AS SELECT * FROM member_functions();
DROP TABLE stored;
DROP EXTENSION quorvelin;
CREATE EXTENSION quorvelin;
SELECT extversion FROM pg_extension WHERE extname = 'quorvelin';
SELECT (SELECT count(*) FROM updated) AS functions,
       (SELECT count(*) FROM (SELECT * FROM member_functions() EXCEPT TABLE updated) AS only_new) +
       (SELECT count(*) FROM (TABLE updated EXCEPT SELECT * FROM member_functions()) AS only_updated) AS differing;

DROP TABLE updated;
DROP FUNCTION member_functions();
DROP EXTENSION quorvelin;

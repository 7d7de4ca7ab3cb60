\echo Use "ALTER EXTENSION quorvelin UPDATE TO '0.4'" to load this file. \quit

-- A new install runs the earlier scripts and then this one, so every way to
-- version 0.4 defines the same functions.

CREATE FUNCTION qv_containment(a bytea, b bytea) RETURNS integer
    AS 'MODULE_PATHNAME', 'qv_containment'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 20;
COMMENT ON FUNCTION qv_containment(bytea, bytea) IS
    'percent, 0 to 100, of the features of one of two banded fingerprints found in the other''s filter (the side with fewer bits; 0 for bands two or more apart); its significance above chance is qv_significance';

CREATE FUNCTION qv_contained(a bytea, b bytea) RETURNS boolean
    AS 'MODULE_PATHNAME', 'qv_contained_default'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 20;
COMMENT ON FUNCTION qv_contained(bytea, bytea) IS
    'whether the input of one of two banded fingerprints lies inside the other''s by the default containment rule (HF_CONTAINMENT_SHARE and HF_CONTAINMENT_SIGNIFICANCE of the C library)';

CREATE FUNCTION qv_contained(a bytea, b bytea, least_share integer, least_significance integer) RETURNS boolean
    AS 'MODULE_PATHNAME', 'qv_contained'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 20;
COMMENT ON FUNCTION qv_contained(bytea, bytea, integer, integer) IS
    'whether the input of one of two banded fingerprints lies inside the other''s: at least least_share percent of one side''s features in the other''s filter, at least least_significance standard deviations above chance';

-- Computing the keys decodes and checks the fingerprint and hashes its
-- filters: about 350 times a built-in operator (a ratio of two timings in
-- one session on a shared AMD EPYC at a load of about 5: 6 us a row against
-- 17 ns for an integer addition and comparison).
-- Declared at 20, it let the planner take a plan that computes every row's
-- keys for a cheap one.
ALTER FUNCTION qv_index_keys(bytea) COST 400;

\echo Use "CREATE EXTENSION quorvelin" to load this file. \quit

-- Every function is IMMUTABLE (the same bytes always give the same result),
-- STRICT (a NULL argument gives NULL without a call) and PARALLEL SAFE (no
-- state between calls). The costs, in units of a built-in operator, tell the
-- planner to test cheap conditions such as a band range first and to think
-- fingerprinting worth a parallel plan.

CREATE FUNCTION qv_hash(data bytea) RETURNS bytea
    AS 'MODULE_PATHNAME', 'qv_hash'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 10000;
COMMENT ON FUNCTION qv_hash(bytea) IS
    'plain fingerprint of the bytes, as hf_hash gives it (NULL for an empty value)';

CREATE FUNCTION qv_hash_banded(data bytea) RETURNS bytea
    AS 'MODULE_PATHNAME', 'qv_hash_banded'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 10000;
COMMENT ON FUNCTION qv_hash_banded(bytea) IS
    'banded fingerprint of the bytes, as hf_hash_banded gives it (NULL for an empty value)';

CREATE FUNCTION qv_compare(a bytea, b bytea) RETURNS integer
    AS 'MODULE_PATHNAME', 'qv_compare'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 100;
COMMENT ON FUNCTION qv_compare(bytea, bytea) IS
    'score from 0 to 100 of two plain fingerprints';

CREATE FUNCTION qv_compare_banded(a bytea, b bytea) RETURNS integer
    AS 'MODULE_PATHNAME', 'qv_compare_banded'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 100;
COMMENT ON FUNCTION qv_compare_banded(bytea, bytea) IS
    'score from 0 to 100 of two banded fingerprints (0 when their bands are two or more apart)';

CREATE FUNCTION qv_compare_banded_at_least(a bytea, b bytea, threshold integer) RETURNS integer
    AS 'MODULE_PATHNAME', 'qv_compare_banded_at_least'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 20;
COMMENT ON FUNCTION qv_compare_banded_at_least(bytea, bytea, integer) IS
    'score of two banded fingerprints when it is at least threshold (0 to 100), else NULL; pairs that cannot reach it are refused early';

CREATE FUNCTION qv_band(fingerprint bytea) RETURNS integer
    AS 'MODULE_PATHNAME', 'qv_band'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 10;
COMMENT ON FUNCTION qv_band(bytea) IS
    'band of a banded fingerprint: fingerprints whose bands differ by at most 1 can be similar';

CREATE FUNCTION qv_input_length(fingerprint bytea) RETURNS bigint
    AS 'MODULE_PATHNAME', 'qv_input_length'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 10;
COMMENT ON FUNCTION qv_input_length(bytea) IS
    'length in bytes of the input a banded fingerprint was made from';

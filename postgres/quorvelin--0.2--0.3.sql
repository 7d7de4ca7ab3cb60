\echo Use "ALTER EXTENSION quorvelin UPDATE TO '0.3'" to load this file. \quit

-- A new install runs the earlier scripts and then this one, so every way to
-- version 0.3 defines the same functions.

CREATE FUNCTION qv_match(a bytea, b bytea) RETURNS boolean
    AS 'MODULE_PATHNAME', 'qv_match_default'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 20;
COMMENT ON FUNCTION qv_match(bytea, bytea) IS
    'whether two banded fingerprints are a match by the rule the quorvelin tool reports by default (HF_DEFAULT_MATCH_SCORE and HF_MATCH_SIGNIFICANCE of the C library)';

CREATE FUNCTION qv_match(a bytea, b bytea, least_score integer, least_significance integer) RETURNS boolean
    AS 'MODULE_PATHNAME', 'qv_match'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 20;
COMMENT ON FUNCTION qv_match(bytea, bytea, integer, integer) IS
    'whether two banded fingerprints are a match: a score of at least least_score and filters that share at least least_significance standard deviations more bits than unrelated inputs would';

CREATE FUNCTION qv_significance(a bytea, b bytea) RETURNS integer
    AS 'MODULE_PATHNAME', 'qv_significance'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 20;
COMMENT ON FUNCTION qv_significance(bytea, bytea) IS
    'how many standard deviations more bits the filters of two banded fingerprints share than those of unrelated inputs would, rounded down; 0 for bands two or more apart';

\echo Use "ALTER EXTENSION quorvelin UPDATE TO '0.8'" to load this file. \quit

-- A new install runs the earlier scripts and then this one, so every way to
-- version 0.8 defines the same functions.

-- Sketches: a row keeps its fingerprint's 262-byte sketch beside it, and a
-- search holds each candidate's against its query's before it scores the
-- candidate, ruling out most of those that share a key by chance. The costs
-- are ratios of timings beside qv_match's 150 (13 us for a sketch, 0.12 us
-- for a test of two, 16 us for qv_match on the same rows): the planner then
-- tests the sketch first.
CREATE FUNCTION qv_sketch(fingerprint bytea) RETURNS bytea
    AS 'MODULE_PATHNAME', 'qv_sketch'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 120;
COMMENT ON FUNCTION qv_sketch(bytea) IS
    'the sketch of a banded fingerprint, which qv_sketch_may_match compares; NULL for a plain one';

CREATE FUNCTION qv_sketch_may_match(a bytea, b bytea) RETURNS boolean
    AS 'MODULE_PATHNAME', 'qv_sketch_may_match_default'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 1;
COMMENT ON FUNCTION qv_sketch_may_match(bytea, bytea) IS
    'false when two sketches rule out a match by the default rule of qv_match';

CREATE FUNCTION qv_sketch_may_match(a bytea, b bytea, least_score integer, least_significance integer)
    RETURNS boolean
    AS 'MODULE_PATHNAME', 'qv_sketch_may_match'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 1;
COMMENT ON FUNCTION qv_sketch_may_match(bytea, bytea, integer, integer) IS
    'false when two sketches rule out a match by the rule of qv_match with these numbers';

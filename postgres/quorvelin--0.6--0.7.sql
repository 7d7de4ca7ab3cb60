\echo Use "ALTER EXTENSION quorvelin UPDATE TO '0.7'" to load this file. \quit

-- A new install runs the earlier scripts and then this one, so every way to
-- version 0.7 defines the same functions.

-- What the planner needs to weigh a search: how few rows a match rule passes
-- (the support function), and what scoring a candidate costs beside
-- computing a row's keys (COST 400), measured as ratios of timings on the
-- candidates of real searches (doc/postgresql.md).
CREATE FUNCTION qv_match_support(internal) RETURNS internal
    AS 'MODULE_PATHNAME', 'qv_match_support'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
COMMENT ON FUNCTION qv_match_support(internal) IS
    'the planner''s support of qv_match: the share of rows a match rule passes';

ALTER FUNCTION qv_match(bytea, bytea) SUPPORT qv_match_support COST 150;
ALTER FUNCTION qv_match(bytea, bytea, integer, integer) SUPPORT qv_match_support COST 150;
ALTER FUNCTION qv_significance(bytea, bytea) COST 150;
ALTER FUNCTION qv_compare_banded(bytea, bytea) COST 150;
ALTER FUNCTION qv_compare_banded_at_least(bytea, bytea, integer) COST 75;

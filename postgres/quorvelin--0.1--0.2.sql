\echo Use "ALTER EXTENSION quorvelin UPDATE TO '0.2'" to load this file. \quit

-- A new install runs quorvelin--0.1.sql and then this file, so both ways to
-- version 0.2 define the same functions.

CREATE FUNCTION qv_index_keys(fingerprint bytea) RETURNS bigint[]
    AS 'MODULE_PATHNAME', 'qv_index_keys'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 20;
COMMENT ON FUNCTION qv_index_keys(bytea) IS
    'similarity index keys of a banded fingerprint: a GIN index on this expression finds the rows whose keys overlap a query''s (&&), the candidates to score';

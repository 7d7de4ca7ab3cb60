\echo Use "ALTER EXTENSION quorvelin UPDATE TO '0.5'" to load this file. \quit

-- A new install runs the earlier scripts and then this one, so every way to
-- version 0.5 defines the same functions.

-- The keys of the second scheme, chosen for the match rule down to a least
-- score of 44 with 6 deviations, the default of qv_match from this version
-- on: qv_index_keys finds about nine in ten of its pairs, these 99.4%, at the
-- price of more candidates to score (doc/postgresql.md). qv_index_keys
-- keeps giving the keys it always gave, so GIN indexes built on it stay
-- valid; an index on these keys is built beside it (doc/postgresql.md).
CREATE FUNCTION qv_index_keys_v2(fingerprint bytea) RETURNS bigint[]
    AS 'MODULE_PATHNAME', 'qv_index_keys_v2'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 400;
COMMENT ON FUNCTION qv_index_keys_v2(bytea) IS
    'the similarity index keys of a banded fingerprint for the default match rule (hf_index_keys_v2): build a GIN index on this expression and search with &&; NULL-free bigint[], empty for a plain fingerprint';

COMMENT ON FUNCTION qv_match(bytea, bytea) IS
    'whether two banded fingerprints are a match by the tool''s default rule (HF_DEFAULT_MATCH_SCORE and HF_MATCH_SIGNIFICANCE of the C library: a score of at least 44 and 6 standard deviations above chance since version 0.5, 56 before)';

\echo Use "ALTER EXTENSION quorvelin UPDATE TO '0.6'" to load this file. \quit

-- A new install runs the earlier scripts and then this one, so every way to
-- version 0.6 defines the same functions.

CREATE FUNCTION qv_hash_code(input bytea) RETURNS bytea
    AS 'MODULE_PATHNAME', 'qv_hash_code'
    LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE COST 1000;
COMMENT ON FUNCTION qv_hash_code(bytea) IS
    'the code fingerprint of an x86 ELF or PE executable (hf_hash_code): a banded fingerprint of its normalised instruction stream, compared as any banded one; NULL for an empty value and for a value with no x86 code that can be read';

-- Not STRICT: a file without code has a NULL code fingerprint, and the
-- content then decides.
CREATE FUNCTION qv_match_executables(a bytea, b bytea, a_code bytea, b_code bytea) RETURNS boolean
    AS 'MODULE_PATHNAME', 'qv_match_executables'
    LANGUAGE C IMMUTABLE PARALLEL SAFE COST 40;
COMMENT ON FUNCTION qv_match_executables(bytea, bytea, bytea, bytea) IS
    'whether two executables are a match by the executables rule (hf_match_executables): their banded fingerprints a and b score at least 32 with 16 standard deviations above chance, or their code fingerprints (qv_hash_code; NULL for none) score at least 32 with 6, both instruction streams 4096 bytes or longer; NULL when a or b is NULL';

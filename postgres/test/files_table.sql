-- The README's table of files, which the sharding test and the benchmark
-- make, named by the psql variable table. Its indexes are theirs to add.
CREATE TABLE :"table" (
    id bigint PRIMARY KEY,
    path text NOT NULL,
    size bigint NOT NULL,
    band integer NOT NULL,
    fingerprint bytea NOT NULL
);
-- The rows a search scores are read whole: keep the fingerprints in the
-- row, uncompressed.
ALTER TABLE :"table" ALTER COLUMN fingerprint SET STORAGE PLAIN;

"""The extension's results against the library's, for the same bytes.

Every `fingerprint` and `compare` record of tests/data/known_answers.txt is
computed in the server and compared with the record; banded fingerprints and
scores of the same inputs, and the index keys of those banded fingerprints,
are compared with what the C face gives in this process, through its defaults (the worker pool) where the server scans on one
thread. The inputs are written as files into INPUT_DIR, which the server
reads.

    known_answers.py LIBQUORVELIN INPUT_DIR     (libpq's variables name the server; PSQL the client)
"""

import ctypes
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python_face"))
from known_answers import make_input, records  # noqa: E402

DATABASE = "quorvelin_known_answers"

CHECK = r"""
\set ON_ERROR_STOP on
CREATE EXTENSION quorvelin;
CREATE TABLE answers (line integer, kind text, a text, b text, expected text);
COPY answers FROM STDIN;
{rows}
\.
CREATE TABLE results AS
SELECT line, kind, expected,
       CASE kind
           WHEN 'fingerprint' THEN encode(qv_hash(pg_read_binary_file(a)), 'hex')
           WHEN 'banded' THEN encode(qv_hash_banded(pg_read_binary_file(a)), 'hex')
           WHEN 'compare' THEN qv_compare(qv_hash(pg_read_binary_file(a)), qv_hash(pg_read_binary_file(b)))::text
           WHEN 'index_keys' THEN qv_index_keys(qv_hash_banded(pg_read_binary_file(a)))::text
           WHEN 'compare_banded' THEN
               qv_compare_banded(qv_hash_banded(pg_read_binary_file(a)), qv_hash_banded(pg_read_binary_file(b)))::text
       END AS actual
FROM answers;
SELECT format('line %s (%s): the server gives %s, expected %s, differing from character %s on', line, kind,
              left(actual, 16), left(expected, 16),
              (SELECT min(i) FROM generate_series(1, greatest(length(actual), length(expected))) AS i
               WHERE substr(actual, i, 1) IS DISTINCT FROM substr(expected, i, 1)))
FROM results WHERE actual IS DISTINCT FROM expected ORDER BY line, kind;
SELECT format('%s passed, %s failed', count(*) FILTER (WHERE actual = expected),
              count(*) FILTER (WHERE actual IS DISTINCT FROM expected))
FROM results;
"""


class Result(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("len", ctypes.c_size_t), ("error_code", ctypes.c_uint8)]


class CFace:
    def __init__(self, path):
        self.library = ctypes.CDLL(path)
        self.library.hf_config_new.restype = ctypes.c_void_p
        self.library.hf_config_set_diagnostics.argtypes = [ctypes.c_void_p, ctypes.c_bool]
        self.library.hf_hash_banded.restype = Result
        self.library.hf_hash_banded.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_void_p]
        self.library.hf_compare_banded.restype = ctypes.c_uint8
        self.library.hf_compare_banded.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint64]
        self.library.hf_result_free.argtypes = [Result]
        self.library.hf_index_keys.restype = ctypes.c_uint8
        self.library.hf_index_keys.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.POINTER(ctypes.c_int64),
                                               ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
        # The defaults, less the diagnostic line, which would only clutter the test's output.
        self.config = self.library.hf_config_new()
        self.library.hf_config_set_diagnostics(self.config, False)

    def hash_banded(self, data):
        result = self.library.hf_hash_banded(data, len(data), self.config)
        if result.error_code != 0:
            raise RuntimeError("hf_hash_banded failed with status %d" % result.error_code)
        fingerprint = bytes(result.data[:result.len])
        self.library.hf_result_free(result)
        return fingerprint

    # More room than any fingerprint's keys need (the header's maximum is a
    # macro, which ctypes cannot read).
    KEYS_CAPACITY = 1 << 16

    def index_keys(self, fingerprint):
        """The keys in PostgreSQL's text form of a bigint[]."""
        keys = (ctypes.c_int64 * self.KEYS_CAPACITY)()
        count = ctypes.c_size_t()
        status = self.library.hf_index_keys(fingerprint, len(fingerprint), keys, self.KEYS_CAPACITY,
                                            ctypes.byref(count))
        if status != 0:
            raise RuntimeError("hf_index_keys failed with status %d" % status)
        return "{" + ",".join(str(key) for key in keys[:count.value]) + "}"

    def compare_banded(self, a, b):
        return self.library.hf_compare_banded(a, len(a), b, len(b))


def main():
    library_path, input_dir = sys.argv[1:3]
    face = CFace(library_path)
    paths = {}
    banded_fingerprints = {}

    def input_file(recipe):
        if recipe not in paths:
            paths[recipe] = os.path.join(input_dir, "%d.bin" % len(paths))
            with open(paths[recipe], "wb") as handle:
                handle.write(make_input(recipe))
        return paths[recipe]

    def banded(recipe):
        if recipe not in banded_fingerprints:
            with open(input_file(recipe), "rb") as handle:
                banded_fingerprints[recipe] = face.hash_banded(handle.read())
        return banded_fingerprints[recipe]

    rows = []
    for line, (recipe, fingerprint) in records("fingerprint"):
        rows.append((line, "fingerprint", input_file(recipe), "", fingerprint))
        rows.append((line, "banded", input_file(recipe), "", banded(recipe).hex()))
        rows.append((line, "index_keys", input_file(recipe), "", face.index_keys(banded(recipe))))
    for line, (first, second, score) in records("compare"):
        rows.append((line, "compare", input_file(first), input_file(second), score))
        rows.append((line, "compare_banded", input_file(first), input_file(second),
                     str(face.compare_banded(banded(first), banded(second)))))

    psql = os.environ.get("PSQL", "psql")
    subprocess.run([psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", "postgres", "-c",
                    "CREATE DATABASE " + DATABASE], check=True)
    table = "\n".join("\t".join(str(field) for field in row) for row in rows)
    done = subprocess.run([psql, "-X", "-q", "-A", "-t", "-d", DATABASE], input=CHECK.format(rows=table),
                          text=True, stdout=subprocess.PIPE, check=True)
    lines = done.stdout.strip().splitlines()
    print("\n".join(lines))
    return 0 if lines and lines[-1].endswith(" 0 failed") else 1


if __name__ == "__main__":
    sys.exit(main())

"""quorvelin_tools against the C face and the tool: the same fingerprints,
scores, matches and clusters; every bad input a clear exception."""

import array
import base64
import ctypes
import io
import os
import pathlib
import random
import re
import subprocess
import tempfile
import threading
import time
import unittest

import quorvelin_tools as qt
from known_answers import make_input

TOOL = os.environ.get("QUORVELIN_CLI")
C_LIBRARY = os.environ.get("QUORVELIN_C_LIBRARY")


class Result(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("len", ctypes.c_size_t), ("error_code", ctypes.c_uint8)]


class MatchResult(ctypes.Structure):
    _fields_ = [("score", ctypes.c_uint8), ("significance", ctypes.c_uint32), ("match", ctypes.c_bool)]


class ContainmentResult(ctypes.Structure):
    _fields_ = [("share", ctypes.c_uint8), ("significance", ctypes.c_uint32), ("inside", ctypes.c_uint8),
                ("modulus", ctypes.c_uint64), ("contained", ctypes.c_bool)]


def c_face():
    library = ctypes.CDLL(C_LIBRARY)
    library.hf_hash_banded.restype = Result
    library.hf_hash_banded.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_void_p]
    library.hf_hash.restype = Result
    library.hf_hash.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_void_p]
    library.hf_result_free.argtypes = [Result]
    return library


def c_hash(library, data, banded=True):
    result = (library.hf_hash_banded if banded else library.hf_hash)(data, len(data), None)
    try:
        assert result.error_code == 0, result.error_code
        return bytes(result.data[:result.len])
    finally:
        library.hf_result_free(result)


def run_tool(*args):
    done = subprocess.run([TOOL, *args], capture_output=True, check=True)
    return done.stdout.decode()


# Sizes around the band steps and the parallel path (over 1 MiB, 256 KiB chunks).
SIZES = [1, 63, 64, 65, 600, 19_200, 19_201, 300_000, 1_500_001]


def corpus(folder):
    """Files of several sizes with near copies (edits, growth past a band step,
    a size change of more than twice), plain text and random bytes, and a
    small file the tool leaves out of match and cluster unless asked."""
    base = make_input("text:7:40000")
    files = {
        "a_base.txt": base,
        "a_edit.txt": base[:20000] + b"changed line\n" + base[20013:],
        "a_grown.txt": base + make_input("text:8:3000"),
        "a_double.txt": base + base + base,
        "b_base.bin": make_input("rand:3:9000"),
        "b_edit.bin": make_input("rand:3:9000")[:8000] + make_input("rand:4:1100"),
        "c_other.txt": make_input("text:9:12000"),
        "d_small.txt": base[:300],
    }
    for name, data in files.items():
        (folder / name).write_bytes(data)
    return files


@unittest.skipUnless(TOOL and C_LIBRARY, "needs the tool and the C library (QUORVELIN_CLI, QUORVELIN_C_LIBRARY)")
class AgreesWithTheCFaceAndTheTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.folder = pathlib.Path(cls.work.name) / "files"
        cls.folder.mkdir()
        cls.files = corpus(cls.folder)
        names = sorted(str(cls.folder / n) for n in cls.files)
        cls.text_store = pathlib.Path(cls.work.name) / "known.txt"
        cls.text_store.write_text(run_tool("hash", *names))
        cls.binary_store = pathlib.Path(cls.work.name) / "known.qvs"
        run_tool("hash", "-o", str(cls.binary_store), *names)
        cls.plain_store = pathlib.Path(cls.work.name) / "plain.txt"
        cls.plain_store.write_text(run_tool("hash", "--plain", *names))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_hash_is_hf_hash_banded_for_every_kind_of_buffer(self):
        library = c_face()
        for size in SIZES:
            data = make_input(f"text:5:{size}")
            expected = c_hash(library, data)
            padded = b"xx" + data + b"yy"
            buffers = [data, bytearray(data), memoryview(data), memoryview(padded)[2:-2], array.array("B", data)]
            for buffer in buffers:
                with self.subTest(size=size, kind=type(buffer).__name__):
                    self.assertEqual(qt.hash(buffer), expected)

    def test_hash_file_is_hash_of_the_content(self):
        for size in SIZES:
            data = make_input(f"rand:6:{size}")
            path = pathlib.Path(self.work.name) / f"in_{size}"
            path.write_bytes(data)
            for name in (path, str(path), os.fsencode(path)):
                with self.subTest(size=size, kind=type(name).__name__):
                    self.assertEqual(qt.hash_file(name), qt.hash(data))

    def test_hasher_fed_in_random_pieces_is_hash(self):
        chosen = random.Random(22)
        for size in SIZES:
            data = make_input(f"text:11:{size}")
            expected = qt.hash(data)
            for attempt in range(3):
                cuts = sorted(chosen.randrange(size + 1) for _ in range(chosen.randrange(1, 8)))
                hasher = qt.Hasher(size)
                start = 0
                for cut in cuts + [size]:
                    hasher.update(memoryview(data)[start:cut])  # empty pieces too
                    start = cut
                with self.subTest(size=size, cuts=cuts):
                    self.assertEqual(hasher.received, size)
                    self.assertEqual(hasher.digest(), expected)
                    self.assertEqual(hasher.digest(), expected)  # again, the same bytes

    def records(self, store):
        with qt.Store(store) as opened:
            return list(opened)

    def test_store_iteration_gives_the_stored_lines(self):
        lines = [line.split(" ") for line in self.text_store.read_text().splitlines()]
        expected = [(path, base64.b64decode(encoded)) for _, encoded, path in lines]
        self.assertEqual(self.records(self.text_store), expected)
        # A binary store keeps its records grouped by band.
        self.assertEqual(sorted(self.records(self.binary_store)), sorted(expected))
        with qt.Store(self.binary_store) as known:
            self.assertEqual(len(known), len(self.files))

    def test_compare_is_the_tools_compare_mixed_as_it_mixes(self):
        # Banded against banded, plain and banded mixed, plain against plain.
        for first, second in [(self.text_store, self.text_store), (self.plain_store, self.text_store),
                              (self.plain_store, self.plain_store)]:
            tool = {}
            for line in run_tool("compare", str(first), str(second)).splitlines():
                score, a, b = line.split("\t")
                tool[a, b] = int(score)
            for a, fa in self.records(first):
                for b, fb in self.records(second):
                    with self.subTest(first=first.name, second=second.name, a=a, b=b):
                        self.assertEqual(qt.compare(fa, fb), tool[a, b])
                        for threshold in sorted({0, 40, tool[a, b], min(tool[a, b] + 1, 100), 100}):
                            least = qt.compare_at_least(fa, fb, threshold)
                            self.assertEqual(least, tool[a, b] if tool[a, b] >= threshold else None)

    def test_search_is_the_tools_match(self):
        for store in (self.binary_store, self.text_store):
            # None: not given, to the tool or to search (a threshold alone lets the score decide).
            for threshold, significance, small in [(None, None, False), (45, 6, False), (60, None, False),
                                                   (0, 0, False), (30, 0, True), (56, 12, False), (None, 3, True)]:
                options = (["-t", str(threshold)] if threshold is not None else []) + \
                    (["-s", str(significance)] if significance is not None else []) + (["--small"] if small else [])
                with qt.Store(store) as known:
                    for name, data in sorted(self.files.items()):
                        query = str(self.folder / name)
                        tool = [line.split("\t") for line in run_tool("match", "-k", str(store), *options,
                                                                      query).splitlines()]
                        expected = [(int(score), path) for score, _, path in tool]
                        with self.subTest(store=store.name, options=options, query=name):
                            self.assertEqual(known.search(qt.hash(data), threshold, significance=significance,
                                                          small=small), expected)
                            self.assertEqual(known.search(fingerprint=qt.hash_file(query), threshold=threshold,
                                                          significance=significance, small=small), expected)
                        if (threshold, significance, small) == (None, None, False):
                            self.assertEqual(known.search(qt.hash(data)), expected)

    def test_match_is_the_tools_match_and_hf_match(self):
        library = c_face()
        library.hf_match.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint64,
                                     ctypes.c_uint8, ctypes.c_uint32, ctypes.POINTER(MatchResult)]
        records = dict(self.records(self.text_store))
        for threshold, significance in [(None, None), (45, 6), (60, None), (0, 0), (56, 12), (None, 3)]:
            options = (["-t", str(threshold)] if threshold is not None else []) + \
                (["-s", str(significance)] if significance is not None else [])
            for query, fq in records.items():
                if query.endswith("d_small.txt"):
                    continue  # the tool leaves small inputs out; match() scores them
                found = {}
                for line in run_tool("match", "-k", str(self.text_store), *options, query).splitlines():
                    score, _, path = line.split("\t")
                    found[path] = int(score)
                for path, fk in records.items():
                    if path.endswith("d_small.txt"):
                        continue
                    with self.subTest(options=options, query=query, known=path):
                        self.assertEqual(qt.match(fq, fk, threshold, significance=significance), found.get(path))
                        result = MatchResult()
                        self.assertEqual(library.hf_match(fq, len(fq), fk, len(fk), 0, 0, ctypes.byref(result)), 0)
                        self.assertEqual(qt.significance(fq, fk), result.significance)
                        self.assertEqual(qt.compare(fq, fk), result.score)

    def test_containment_is_hf_containment(self):
        library = c_face()
        library.hf_containment.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint64,
                                           ctypes.c_uint8, ctypes.c_uint32, ctypes.POINTER(ContainmentResult)]
        records = dict(self.records(self.text_store))
        whole = make_input("text:3:60000")
        records["part"] = qt.hash(whole[10000:40000])
        records["whole"] = qt.hash(whole)
        sides = {0: None, 1: "a", 2: "b"}
        for a_name, a in records.items():
            for b_name, b in records.items():
                result = ContainmentResult()
                self.assertEqual(library.hf_containment(a, len(a), b, len(b), 0, 0, ctypes.byref(result)), 0)
                with self.subTest(a=a_name, b=b_name):
                    self.assertEqual(qt.containment(a, b), (result.share, result.significance, sides[result.inside]))
        share, significance, inside = qt.containment(records["part"], records["whole"])
        self.assertEqual(inside, "a")
        self.assertGreaterEqual(share, 95)
        self.assertEqual(significance, qt.significance(records["part"], records["whole"]))

    def tool_cluster(self, threshold, significance, small):
        options = (["-t", str(threshold)] if threshold is not None else []) + \
            (["-s", str(significance)] if significance is not None else []) + (["--small"] if small else [])
        pairs, groups = [], []
        for line in run_tool("cluster", *options, str(self.binary_store)).splitlines():
            if line.startswith("group "):
                groups.append([])
            elif line.startswith("  "):
                groups[-1].append(line[2:])
            elif line:
                score, a, b = line.split("\t")
                pairs.append((int(score), a, b))
        return pairs, groups

    def test_cluster_is_the_tools_cluster(self):
        for threshold, significance, small in [(None, None, False), (45, 6, False), (50, None, True), (0, 0, False),
                                               (56, 10, False)]:
            expected = self.tool_cluster(threshold, significance, small)
            records = self.records(self.binary_store)
            paths = [path for path, _ in records]
            with self.subTest(threshold=threshold, significance=significance, small=small):
                with qt.Store(self.binary_store) as known:
                    self.assertEqual(qt.cluster(known, threshold, significance=significance, small=small), expected)
                    if (threshold, significance, small) == (None, None, False):
                        self.assertEqual(qt.cluster(known), expected)
                pairs, groups = qt.cluster([f for _, f in records], threshold=threshold, significance=significance,
                                           small=small)
                self.assertEqual(([(s, paths[a], paths[b]) for s, a, b in pairs],
                                  [[paths[m] for m in group] for group in groups]), expected)


class Errors(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.folder = pathlib.Path(self.work.name)
        self.fingerprint = qt.hash(make_input("text:1:5000"))

    def tearDown(self):
        self.work.cleanup()

    def assertRaisesWith(self, kind, text, call):
        with self.assertRaises(kind) as caught:
            call()
        self.assertIn(text, str(caught.exception))
        return caught.exception

    def test_bad_arguments(self):
        f = self.fingerprint
        plain = f[12:12 + (len(f) - 12) // 2]  # the finer half of a banded fingerprint is a plain one
        cases = [
            (TypeError, "bytes-like", lambda: qt.hash("text")),
            (TypeError, "bytes-like", lambda: qt.hash(None)),
            (BufferError, "contiguous", lambda: qt.hash(memoryview(b"abcdef")[::2])),
            (ValueError, "empty", lambda: qt.hash(b"")),
            (TypeError, "bytes-like", lambda: qt.compare(f, 5)),
            (ValueError, "a: fingerprint does not decode", lambda: qt.compare(b"junk", f)),
            (ValueError, "b: banded fingerprint does not decode", lambda: qt.compare(f, f[:-1])),
            (ValueError, "b: fingerprint has bytes after its end", lambda: qt.compare(f, f + b"!")),
            (ValueError, "threshold must be a whole number from 0 to 100", lambda: qt.compare_at_least(f, f, 101)),
            (ValueError, "threshold must be a whole number from 0 to 100", lambda: qt.compare_at_least(f, f, -1)),
            (TypeError, "integer", lambda: qt.compare_at_least(f, f, 5.5)),
            (OverflowError, "", lambda: qt.compare_at_least(f, f, 1 << 70)),
            (ValueError, "significance must be a whole number from 0 to 1000",
             lambda: qt.cluster([f], significance=-1)),
            (ValueError, "significance must be a whole number from 0 to 1000",
             lambda: qt.cluster([f], significance=1001)),
            (ValueError, "threshold must be a whole number from 0 to 100", lambda: qt.cluster([f], 101)),
            (ValueError, "threshold must be a whole number from 0 to 100", lambda: qt.cluster([f], 1 << 70)),
            (TypeError, "threshold must be an int or None", lambda: qt.cluster([f], "56")),
            (ValueError, "significance must be a whole number from 0 to 1000",
             lambda: qt.match(f, f, significance=-1)),
            (ValueError, "threshold must be a whole number from 0 to 100", lambda: qt.match(f, f, 101)),
            (ValueError, "b: fingerprint does not decode", lambda: qt.match(f, b"junk")),
            (ValueError, "a: fingerprint does not decode", lambda: qt.significance(b"junk", f)),
            (TypeError, "significance() takes exactly 2", lambda: qt.significance(f)),
            (ValueError, "a: a plain fingerprint records no modulus", lambda: qt.containment(plain, f)),
            (ValueError, "b: a plain fingerprint records no modulus", lambda: qt.containment(f, plain)),
            (ValueError, "b: fingerprint does not decode", lambda: qt.containment(f, b"junk")),
            (ValueError, "a: fingerprint has bytes after its end", lambda: qt.containment(f + b"!", f)),
            (TypeError, "length must be an int", lambda: qt.Hasher("10")),
            (ValueError, "at least 1", lambda: qt.Hasher(0)),
            (ValueError, "at least 1", lambda: qt.Hasher(-5)),
            (ValueError, "at least 1", lambda: qt.Hasher(-(1 << 80))),
            (OverflowError, "64 bits", lambda: qt.Hasher(1 << 64)),
            (TypeError, "source must be a Store or a sequence", lambda: qt.cluster(5)),
            (TypeError, "source must be a Store or a sequence", lambda: qt.cluster(f)),
            (TypeError, "fingerprint 1 is not bytes-like", lambda: qt.cluster([f, 3])),
            (ValueError, "fingerprint 1: ", lambda: qt.cluster([f, b"junk"])),
            (TypeError, "", lambda: qt.hash_file(3)),
            (ValueError, "null", lambda: qt.hash_file("a\0b")),
        ]
        for kind, text, call in cases:
            with self.subTest(text=text):
                self.assertRaisesWith(kind, text, call)

    def test_hasher_misuse(self):
        short = qt.Hasher(10)
        short.update(b"12345")
        self.assertRaisesWith(ValueError, "fed 5 of the 10 bytes announced", short.digest)
        short.update(b"67890")  # still usable once the rest arrives
        self.assertEqual(short.digest(), qt.hash(b"1234567890"))
        self.assertRaisesWith(ValueError, "update() after digest()", lambda: short.update(b""))

        long = qt.Hasher(10)
        long.update(b"123456")
        self.assertRaisesWith(ValueError, "fed 12 bytes, more than the 10 announced", lambda: long.update(b"789012"))
        self.assertRaisesWith(ValueError, "more than the 10 announced", long.digest)
        self.assertRaisesWith(ValueError, "more than the 10 announced", lambda: long.update(b""))
        big = qt.Hasher(100_000)
        self.assertRaisesWith(ValueError, "more than the 100000", lambda: big.update(bytes(100_001)))

    def test_file_errors(self):
        missing = self.folder / "missing"
        error = self.assertRaisesWith(FileNotFoundError, "No such file", lambda: qt.hash_file(missing))
        self.assertEqual((error.errno, error.filename), (2, str(missing)))
        error = self.assertRaisesWith(OSError, "", lambda: qt.hash_file(self.folder))
        self.assertEqual(error.filename, str(self.folder))
        empty = self.folder / "empty"
        empty.write_bytes(b"")
        self.assertRaisesWith(ValueError, "empty file", lambda: qt.hash_file(empty))
        error = self.assertRaisesWith(FileNotFoundError, "No such file", lambda: qt.Store(missing))
        self.assertEqual(error.filename, str(missing))
        self.assertRaises(IsADirectoryError, qt.Store, self.folder)
        pipe = self.folder / "pipe"
        os.mkfifo(pipe)
        error = self.assertRaisesWith(OSError, "not a regular file", lambda: qt.Store(pipe))
        self.assertEqual(error.filename, str(pipe))
        self.assertRaisesWith(OSError, "", lambda: qt.hash_file(pipe))

    def test_damaged_stores(self):
        if not TOOL:
            self.skipTest("needs the tool (QUORVELIN_CLI)")
        names = []
        for seed in (2, 3):
            path = self.folder / f"data{seed}.txt"
            path.write_bytes(make_input(f"text:{seed}:5000"))
            names.append(str(path))
        store = self.folder / "known.qvs"
        run_tool("hash", "-o", str(store), *names)
        sound = store.read_bytes()

        def written(name, content):
            path = self.folder / name
            path.write_bytes(content)
            return path

        def flipped(offset):
            content = bytearray(sound)
            content[offset] ^= 0xFF
            return written(f"flipped_{offset}.qvs", bytes(content))

        first_record = 4096 + 2 * 8  # after the header and two summaries
        cases = [
            (flipped(20), "store header damaged"),
            (written("short.qvs", sound[:-9]), "cut short"),
            (written("bad.txt", run_tool("hash", names[0]).encode() + b"qv2 !!! path\n"),
             "line 2: fingerprint is not valid base64"),
            (written("blank.txt", b"\n\n"), "holds no stored fingerprints"),
            (written("junk.txt", b"junk\n"), "line 1: not a stored fingerprint"),
        ]
        for path, reason in cases:
            with self.subTest(reason=reason):
                error = self.assertRaisesWith(ValueError, reason, lambda: qt.Store(path))
                self.assertTrue(str(error).startswith(str(path) + ": "), error)
        # A damaged record: the store opens; iteration or a search that meets it says which and why.
        with qt.Store(flipped(first_record + 100)) as opened:
            self.assertEqual(len(opened), 2)
            self.assertRaisesWith(ValueError, "damaged store: record 1: ", lambda: list(opened))
            self.assertRaisesWith(ValueError, "damaged store: record 1: ", lambda: opened.search(self.fingerprint, 0))
        # A store rewritten in place after it was opened reads as zeros where it shrank: a search says so, as
        # the tool and the server do, instead of returning paths read from zeros. Over 1 MiB, so that the store
        # is mapped rather than read into memory.
        many = []
        for seed in range(600):
            path = self.folder / f"many{seed}.txt"
            path.write_bytes(make_input(f"text:{100 + seed}:2000"))
            many.append(str(path))
        shrunk = self.folder / "shrunk.qvs"
        run_tool("hash", "-q", "-o", str(shrunk), *many)
        self.assertGreater(shrunk.stat().st_size, 1 << 20)
        with qt.Store(shrunk) as opened:
            self.assertEqual(len(opened.search(self.fingerprint, 0)), 600)
            os.truncate(shrunk, shrunk.stat().st_size // 2)
            self.assertRaisesWith(ValueError, str(shrunk) + ": changed while being read",
                                  lambda: opened.search(self.fingerprint, 0))

    def test_closed_store(self):
        if not TOOL:
            self.skipTest("needs the tool (QUORVELIN_CLI)")
        data = self.folder / "data.txt"
        data.write_bytes(make_input("text:2:5000"))
        store = self.folder / "known.txt"
        store.write_text(run_tool("hash", str(data)))
        with qt.Store(store) as opened:
            iterator = iter(opened)
        self.assertTrue(opened.closed)
        opened.close()  # twice: nothing
        for call in (lambda: len(opened), lambda: list(opened), lambda: next(iterator),
                     lambda: opened.search(self.fingerprint), lambda: qt.cluster(opened), lambda: opened.__enter__()):
            self.assertRaisesWith(ValueError, "closed Store", call)


class Threads(unittest.TestCase):
    def test_threads_hashing_in_parallel_give_the_sequential_results(self):
        inputs = [make_input(f"text:{seed}:{65536 + seed * 977}") for seed in range(16)]
        inputs.append(make_input("rand:1:1600000"))  # the parallel path inside a thread
        expected = [qt.hash(data) for data in inputs]
        found = [None] * len(inputs)
        hashers = [qt.Hasher(len(data)) for data in inputs]

        def work(first):
            for i in range(first, len(inputs), 4):
                found[i] = qt.hash(inputs[i])
                for start in range(0, len(inputs[i]), 50_000):
                    hashers[i].update(inputs[i][start:start + 50_000])

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(found, expected)
        self.assertEqual([h.digest() for h in hashers], expected)

    def test_long_calls_let_other_threads_run(self):
        # While one thread is inside a long call, this one keeps running Python
        # code. Were the call holding the GIL, this thread would stop for
        # nearly all of it (about 85% of it with quorvelin.generate_hash).
        data = make_input("rand:9:24000000")
        path = pathlib.Path(tempfile.mkdtemp()) / "large"
        path.write_bytes(data)
        hasher = qt.Hasher(len(data))
        calls = [lambda: qt.hash(data), lambda: qt.hash_file(path), lambda: hasher.update(data[:len(data) // 3])]

        def longest_stop_share(call):
            inside, ticks = [], []

            def long_call():
                inside.append(time.perf_counter())
                call()
                inside.append(time.perf_counter())

            worker = threading.Thread(target=long_call)
            worker.start()
            while worker.is_alive():
                ticks.append(time.perf_counter())
            worker.join()
            start, end = inside
            points = [start] + [t for t in ticks if start < t < end] + [end]
            return max(b - a for a, b in zip(points, points[1:])) / (end - start)

        try:
            for number, call in enumerate(calls):
                # The best of three: a busy machine may stop this thread too.
                with self.subTest(call=number):
                    self.assertLess(min(longest_stop_share(call) for _ in range(3)), 0.5)
        finally:
            path.unlink()
            path.parent.rmdir()

    def test_one_hasher_fed_from_two_threads_counts_every_byte(self):
        hasher = qt.Hasher(2 * 64 * 8192)
        piece = bytes(8192)

        def feed():
            for _ in range(64):
                hasher.update(piece)

        threads = [threading.Thread(target=feed) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(hasher.digest(), qt.hash(bytes(2 * 64 * 8192)))

    @unittest.skipUnless(TOOL, "needs the tool (QUORVELIN_CLI)")
    def test_a_store_closed_while_other_threads_search_it(self):
        with tempfile.TemporaryDirectory() as work:
            names = []
            for seed in range(40):
                path = pathlib.Path(work) / f"f{seed}.txt"
                path.write_bytes(make_input(f"text:{seed}:{4000 + seed * 100}"))
                names.append(str(path))
            store = pathlib.Path(work) / "known.qvs"
            run_tool("hash", "-o", str(store), *names)
            query = qt.hash_file(names[3])
            known = qt.Store(store)
            expected = known.search(query, 0)
            outcomes = []

            def search():
                for _ in range(50):
                    try:
                        outcomes.append(known.search(query, 0) == expected)
                    except ValueError as error:
                        outcomes.append("closed Store" in str(error))

            threads = [threading.Thread(target=search) for _ in range(3)]
            for thread in threads:
                thread.start()
            known.close()
            for thread in threads:
                thread.join()
            self.assertTrue(all(outcomes))


class StreamsTextAndWriters(unittest.TestCase):
    """What users of the peers' packages take for granted: streams of unknown length, text forms, file
    objects, a limit on searches, and stores written from Python."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.folder = pathlib.Path(self.work.name)

    def tearDown(self):
        self.work.cleanup()

    def test_a_stream_of_unknown_length_gives_the_one_call_fingerprint(self):
        cuttings = [[1], [7, 1], [4096, 65537], [300_000, 1]]
        for size in [1, 63, 64, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, 3_000_000]:
            data = make_input(f"text:{size % 97}:{size}") if size % 2 else make_input(f"rand:{size % 89}:{size}")
            expected = qt.hash(data)
            for cuts, memory_limit in zip(cuttings, [None, 100, None, 1 << 20]):
                with self.subTest(size=size, cuts=cuts, memory_limit=memory_limit):
                    h = qt.Hasher(memory_limit=memory_limit, spill_folder=self.folder)
                    at = 0
                    for k in range(len(data)):
                        if at >= len(data):
                            break
                        piece = cuts[k % len(cuts)]
                        h.update(memoryview(data)[at:at + piece])
                        at += piece
                    twin = h.copy()
                    twin.update(b"more")
                    self.assertEqual(h.digest(), expected)
                    self.assertEqual(h.digest(), expected)  # the same bytes again
                    self.assertEqual((h.length, h.received), (None, len(data)))
                    self.assertEqual(h.hexdigest(), expected.hex())
                    self.assertEqual(h.textdigest(), qt.to_text(expected))
                    self.assertEqual(twin.digest(), qt.hash(data + b"more"))
        # A spilled stream's file is unnamed: nothing is left in its folder.
        self.assertEqual(list(self.folder.iterdir()), [])

    def test_streams_of_unknown_length_refuse_clearly(self):
        self.assertRaisesRegex(ValueError, "no bytes: an empty input", qt.Hasher().digest)
        done = qt.Hasher()
        done.update(b"abc")
        done.digest()
        self.assertRaisesRegex(ValueError, r"update\(\) after digest\(\)", lambda: done.update(b"d"))
        self.assertRaisesRegex(ValueError, r"copy\(\) after digest\(\)", done.copy)
        for folder in (self.folder / "missing", pathlib.Path("/proc")):
            with self.subTest(folder=folder):
                spilling = qt.Hasher(spill_folder=folder, memory_limit=10)
                spilling.update(b"0123456789")  # within the bound: kept in memory
                with self.assertRaises(OSError) as caught:
                    spilling.update(b"x")
                self.assertIsNotNone(caught.exception.errno)
                self.assertIn(str(folder), str(caught.exception))
                self.assertRaises(OSError, spilling.digest)
        self.assertRaisesRegex(TypeError, "only without a length", lambda: qt.Hasher(5, memory_limit=10))
        self.assertRaisesRegex(ValueError, "memory_limit must be at least 1", lambda: qt.Hasher(memory_limit=0))

    def test_text_forms_go_everywhere_fingerprints_go(self):
        a = qt.hash(make_input("text:1:9000"))
        b = qt.hash(make_input("text:1:9000")[:8000])
        plain = c_hash(c_face(), make_input("text:1:9000"), banded=False)
        text = qt.to_text(a)
        line = qt.to_text(a, "dir/a name\n")
        self.assertEqual(base64.b64decode(text), a)
        self.assertEqual(line, "qv2 " + text + " dir/a name\\n")
        self.assertTrue(qt.to_text(plain, "p").startswith("qv1 "))
        self.assertEqual(qt.from_text(text), a)
        self.assertEqual(qt.from_text(line + "\n", with_path=True), (a, "dir/a name\n"))
        self.assertEqual(qt.from_text(text, with_path=True), (a, None))
        for form in (text, line):
            with self.subTest(form=form[:3]):
                self.assertEqual(qt.compare(form, b), qt.compare(a, b))
                self.assertEqual(qt.compare_at_least(b, form, 0), qt.compare(a, b))
                self.assertEqual(qt.match(form, a), 100)
                self.assertEqual(qt.significance(form, b), qt.significance(a, b))
                self.assertEqual(qt.cluster([form, b], 0)[0], qt.cluster([a, b], 0)[0])
        for bad, reason in (("!!!", "not valid base64"), ("qv2 " + text, "PATH"), ("", "")):
            with self.subTest(bad=bad):
                self.assertRaisesRegex(ValueError, "not the text form of a fingerprint.*" + reason,
                                       lambda: qt.compare(bad, a))
                self.assertRaises(ValueError, qt.from_text, bad)
        self.assertRaisesRegex(TypeError, "bytes-like object or its text form", lambda: qt.compare(a, 5))

    def test_hash_file_takes_file_objects(self):
        data = make_input("text:3:700000")
        path = self.folder / "data.bin"
        path.write_bytes(data)
        expected = qt.hash_file(path)
        with open(path, "rb") as binary:
            self.assertEqual(qt.hash_file(binary), expected)
        with open(path, "rb", buffering=0) as raw:
            self.assertEqual(qt.hash_file(raw), expected)
        self.assertEqual(qt.hash_file(io.BytesIO(data)), expected)
        with open(path, "r", encoding="latin-1") as text:
            self.assertRaisesRegex(TypeError, "binary file object", lambda: qt.hash_file(text))
        self.assertRaisesRegex(ValueError, "empty", lambda: qt.hash_file(io.BytesIO(b"")))

    @unittest.skipUnless(TOOL, "needs the tool (QUORVELIN_CLI)")
    def test_a_store_written_from_python_is_read_by_every_face(self):
        paths = []
        for seed in range(12):
            path = self.folder / f"f{seed}.txt"
            path.write_bytes(make_input(f"text:{seed % 4}:{6000 + 700 * seed}"))
            paths.append(path)
        store = self.folder / "known.qvs"
        with qt.StoreWriter(store) as writer:
            for n, path in enumerate(paths):
                fingerprint = qt.hash_file(path)
                writer.add(qt.to_text(fingerprint) if n % 2 else fingerprint, str(path))
        self.assertTrue(writer.closed)
        self.assertTrue((self.folder / "known.qvs.qvi").exists())
        # The tool reads it as a store it wrote, index and all.
        tool_lines = sorted(run_tool("hash", *map(str, paths)).splitlines())
        self.assertEqual(sorted(run_tool("convert", str(store)).splitlines()), tool_lines)
        self.assertEqual(run_tool("match", "-k", str(store), str(paths[0])),
                         run_tool("match", "--exact", "-k", str(store), str(paths[0])))
        with qt.Store(store) as opened:
            found = opened.search(qt.hash_file(paths[0]), 0)
            self.assertEqual(opened.search(qt.hash_file(paths[0]), 0, limit=3), found[:3])
            self.assertEqual(opened.search(qt.hash_file(paths[0]), 0, limit=0), [])
            self.assertRaisesRegex(ValueError, "limit", lambda: opened.search(qt.hash_file(paths[0]), limit=-1))
        # A writer whose block raises, or one never closed, leaves the old store whole and no temporary.
        before = store.read_bytes()
        with self.assertRaises(KeyError):
            with qt.StoreWriter(store) as writer:
                writer.add(qt.hash_file(paths[1]), "replacement")
                raise KeyError("interrupted")
        abandoned = qt.StoreWriter(store)
        abandoned.add(qt.hash_file(paths[1]), "abandoned")
        del abandoned
        self.assertEqual(store.read_bytes(), before)
        self.assertEqual(sorted(p.name for p in self.folder.iterdir() if p.name.startswith(".")), [])
        self.assertRaisesRegex(ValueError, "closed StoreWriter", lambda: writer.add(qt.hash_file(paths[1]), "x"))
        self.assertRaises(OSError, qt.StoreWriter, self.folder / "missing" / "x.qvs")
        self.assertRaisesRegex(ValueError, "must not be empty", lambda: qt.StoreWriter(store).add(before[:0], ""))


class PeersTable(unittest.TestCase):
    def test_every_example_of_the_peers_table_runs(self):
        """doc/python.md's table of the peers' tasks: each quorvelin_tools example in it runs as written."""
        doc = pathlib.Path(__file__).resolve().parents[2] / "doc" / "python.md"
        rows = [line for line in doc.read_text().splitlines() if line.startswith("| ") and "qt." in line]
        examples = [code for row in rows for code in re.findall(r"`([^`]*qt\.[^`]*)`", row.split(" | ")[-1])]
        self.assertGreater(len(examples), 10)
        with tempfile.TemporaryDirectory() as folder:
            here = os.getcwd()
            os.chdir(folder)
            try:
                data = make_input("text:5:20000")
                path = pathlib.Path("sample.bin")
                path.write_bytes(data)
                f = f1 = qt.hash(data)
                f2 = qt.hash(data[:19000])
                with qt.StoreWriter("known.qvs") as writer:
                    writer.add(f, str(path))
                names = {"qt": qt, "data": data, "b": data, "f": f, "f1": f1, "f2": f2, "h1": f1, "h2": f2,
                         "path": str(path), "t": qt.to_text(f), "total_length": len(data)}
                for code in examples:
                    with self.subTest(example=code):
                        h = qt.Hasher()
                        h.update(data)
                        exec(code, dict(names, h=h, binary_file=io.BytesIO(data)))
            finally:
                os.chdir(here)


class CodeFingerprints(unittest.TestCase):
    def test_hash_code_is_hf_hash_code_and_reads_files_alike(self):
        library = c_face()
        library.hf_hash_code.restype = Result
        library.hf_hash_code.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_void_p]
        path = os.path.realpath(C_LIBRARY)
        data = pathlib.Path(path).read_bytes()
        result = library.hf_hash_code(data, len(data), None)
        try:
            self.assertEqual(result.error_code, 0)
            expected = bytes(result.data[:result.len])
        finally:
            library.hf_result_free(result)
        self.assertEqual(qt.hash_code(data), expected)
        self.assertEqual(qt.hash_code(memoryview(b"xx" + data)[2:]), expected)
        for name in (path, pathlib.Path(path), os.fsencode(path)):
            with self.subTest(kind=type(name).__name__):
                self.assertEqual(qt.hash_code_file(name), expected)
        self.assertNotEqual(expected, qt.hash(data))
        self.assertEqual(qt.compare(expected, expected), 100)

    def test_hasher_with_code_gives_hash_code_in_memory_and_spilled(self):
        data = pathlib.Path(os.path.realpath(C_LIBRARY)).read_bytes()
        expected = qt.hash_code(data)
        for limit in (None, 4096):
            with self.subTest(memory_limit=limit):
                hasher = qt.Hasher(code=True, memory_limit=limit)
                for at in range(0, len(data), 70000):
                    hasher.update(data[at:at + 70000])
                twin = hasher.copy()
                self.assertEqual(hasher.code_digest(), expected)
                self.assertEqual(hasher.digest(), qt.hash(data))
                self.assertEqual(twin.code_digest(), expected)
        text = qt.Hasher(code=True)
        text.update(b"plain text, no program" * 100)
        self.assertIsNone(text.code_digest())
        self.assertEqual(text.digest(), qt.hash(b"plain text, no program" * 100))
        with self.assertRaisesRegex(ValueError, "code=True only without a length"):
            qt.Hasher(10, code=True)
        without = qt.Hasher()
        without.update(data)
        with self.assertRaisesRegex(ValueError, r"code_digest\(\) needs a Hasher\(code=True\)"):
            without.code_digest()

    def test_no_code_is_a_clear_value_error(self):
        arm = bytearray(pathlib.Path(os.path.realpath(C_LIBRARY)).read_bytes()[:4096])
        arm[18:20] = (183).to_bytes(2, "little")
        for data, reason in ((b"", "neither an ELF nor a PE file"), (b"plain text", "neither an ELF nor a PE file"),
                             (b"\x7fELF\x02\x01", "ELF header truncated"), (bytes(arm), "machine 183")):
            with self.subTest(reason=reason):
                with self.assertRaisesRegex(ValueError, "no code fingerprint: .*" + reason):
                    qt.hash_code(data)
        with tempfile.TemporaryDirectory() as work:
            text = pathlib.Path(work) / "text"
            text.write_bytes(b"plain text")
            with self.assertRaisesRegex(ValueError, re.escape(str(text)) + ": no code fingerprint"):
                qt.hash_code_file(text)
            with self.assertRaises(FileNotFoundError) as caught:
                qt.hash_code_file(pathlib.Path(work) / "missing")
            self.assertEqual(caught.exception.filename, str(pathlib.Path(work) / "missing"))
        self.assertRaises(TypeError, qt.hash_code, "text")


class ExecutablesMatchResult(ctypes.Structure):
    _fields_ = [("content", MatchResult), ("code", MatchResult), ("match", ctypes.c_bool)]


class ExecutablesRule(unittest.TestCase):
    """Any banded fingerprint stands for a code fingerprint here: its length
    is the instruction stream's."""

    def setUp(self):
        text = make_input("text:4:90000")
        self.text = qt.hash(text)
        self.edited = qt.hash(text[:40000] + make_input("text:9:900") + text[41000:])
        self.random_a = qt.hash(make_input("rand:1:90000"))
        self.random_b = qt.hash(make_input("rand:2:90000"))
        self.short = qt.hash(make_input("text:6:4000"))

    def test_agrees_with_hf_match_executables(self):
        library = c_face()
        library.hf_match_executables.argtypes = [ctypes.c_char_p, ctypes.c_uint64] * 4 + [
            ctypes.POINTER(ExecutablesMatchResult)]
        cases = [(self.text, self.edited, None, None), (self.random_a, self.random_b, None, None),
                 (self.random_a, self.random_b, self.text, self.edited),
                 (self.random_a, self.random_b, self.text, None),
                 (self.random_a, self.random_b, self.random_a, self.random_b),
                 (self.random_a, self.random_b, self.short, self.short)]
        found = []
        for a, b, a_code, b_code in cases:
            out = ExecutablesMatchResult()
            self.assertEqual(library.hf_match_executables(a, len(a), b, len(b), a_code, len(a_code or b""), b_code,
                                                          len(b_code or b""), ctypes.byref(out)), 0)
            code_score = out.code.score if a_code is not None and b_code is not None else None
            self.assertEqual(qt.match_executables(a, b, a_code, b_code), (out.match, out.content.score, code_score))
            found.append(out.match)
        self.assertEqual(found, [True, False, True, False, False, False])
        self.assertEqual(qt.match_executables(self.random_a, self.random_b, a_code=qt.to_text(self.text),
                                              b_code=self.edited)[0], True)

    def test_bad_arguments_are_value_errors(self):
        with self.assertRaisesRegex(ValueError, "a_code: not a code fingerprint"):
            qt.match_executables(self.text, self.text, b"\x48" + bytes(100), None)
        with self.assertRaisesRegex(ValueError, "b_code: code fingerprint has bytes after its end"):
            qt.match_executables(self.text, self.text, self.text, self.text + b"x")
        plain = c_hash(c_face(), make_input("text:4:90000"), banded=False)
        with self.assertRaisesRegex(ValueError, "a: the executables rule takes banded fingerprints"):
            qt.match_executables(plain, self.text)
        self.assertRaises(TypeError, qt.match_executables, self.text, self.text, 5)

    def test_stores_carry_code_fingerprints_and_search_by_them(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "known.qvs")
            with qt.StoreWriter(path) as writer:
                writer.add(self.random_a, "exe-a", code=self.text)
                writer.add(self.random_b, "exe-b", code=self.edited)
                writer.add(self.short, "notes")
                plain = c_hash(c_face(), make_input("text:4:9000"), banded=False)
                with self.assertRaisesRegex(ValueError, "code: a plain fingerprint cannot carry"):
                    writer.add(plain, "plain", code=self.text)
            expected = {"exe-a": self.text, "exe-b": self.edited, "notes": None}
            with qt.Store(path) as known:
                # A binary store holds its records by band.
                self.assertEqual({p: known.code(i) for i, (p, _) in enumerate(known)}, expected)
                self.assertRaises(IndexError, known.code, 3)
                self.assertRaises(TypeError, known.code, "0")
                self.assertEqual([p for _, p in known.search(self.random_a, code=self.text)], ["exe-a", "exe-b"])
                self.assertEqual([p for _, p in known.search(self.random_a)], ["exe-a"])
                self.assertEqual([p for _, p in known.search(self.random_a, 60, code=self.text)], ["exe-a"])
                scores = dict((p, score) for score, p in known.search(self.random_a, code=self.text))
                self.assertEqual(scores["exe-b"], qt.compare(self.random_a, self.random_b))
            if TOOL:
                text = run_tool("convert", path)
                self.assertEqual(sorted(line.split(" ")[0] for line in text.splitlines()), ["qv2", "qv3", "qv3"])
                text_path = os.path.join(work, "known.qv")
                pathlib.Path(text_path).write_text(text)
                with qt.Store(text_path) as known:
                    self.assertEqual({p: known.code(i) for i, (p, _) in enumerate(known)}, expected)


class Module(unittest.TestCase):
    def test_names_and_docs(self):
        self.assertEqual(qt.__all__, ["hash", "hash_file", "hash_code", "hash_code_file", "Hasher", "compare", "compare_at_least", "match",
                                      "match_executables", "significance", "containment", "Store", "StoreWriter",
                                      "to_text", "from_text", "cluster", "Client", "ServerError"])
        self.assertRegex(qt.__version__, r"^\d+\.\d+\.\d+$")
        for name in qt.__all__:
            with self.subTest(name=name):
                self.assertIn("Example:", getattr(qt, name).__doc__)


if __name__ == "__main__":
    unittest.main()

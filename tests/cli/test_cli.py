"""End-to-end tests of the quorvelin command-line tool on small fixture trees."""

import base64
import csv
import ctypes
import io
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

TOOL = os.environ["QUORVELIN_CLI"]
C_LIBRARY = os.environ.get("QUORVELIN_C_LIBRARY")

# Names that break naive tools: blanks, line breaks, backslashes, a byte
# that is not UTF-8, a leading dash, non-ASCII text.
HOSTILE_NAMES = [b"plain.txt", b"with space.txt", b"new\nline.txt", b"tab\there.txt", b"back\\slash.txt",
                 b"bad\xffbyte.txt", b"-dash.txt", "caf\u00e9.txt".encode()]


def text(seed, size):
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta", b"iota", b"kappa",
             b"lambda", b"mu", b"nu", b"xi", b"omicron", b"pi", b"rho", b"sigma", b"tau", b"upsilon"]
    state = seed * 2654435761 % 2**32 or 1
    out = bytearray()
    while len(out) < size:
        state = state * 1103515245 + 12345 & 0x7FFFFFFF
        out += words[state % len(words)] + (b"\n" if state % 11 == 0 else b" ")
    return bytes(out[:size])


def run(*args, stdin=None, env=None):
    done = subprocess.run([TOOL.encode()] + [a if isinstance(a, bytes) else a.encode() for a in args],
                          input=stdin, capture_output=True, env=env, timeout=600)
    return done.returncode, done.stdout, done.stderr


def unescape(path):
    """The inverse of the tool's path escaping."""
    raw, i = bytearray(), 0
    data = path.encode()
    while i < len(data):
        if data[i:i + 1] == b"\\":
            kind = data[i + 1:i + 2]
            if kind == b"x":
                raw.append(int(data[i + 2:i + 4], 16))
                i += 4
                continue
            raw += {b"\\": b"\\", b"n": b"\n", b"t": b"\t", b"r": b"\r"}[kind]
            i += 2
        else:
            raw.append(data[i])
            i += 1
    return bytes(raw)


def parse_stored(output, tag="qv2"):
    records = []
    for line in output.decode().splitlines():
        found, fingerprint, path = line.split(" ", 2)
        assert found == tag, line
        records.append((unescape(path), base64.b64decode(fingerprint)))
    return records


class Fixture(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quorvelin_cli_").encode()
        self.tree = os.path.join(self.root, b"tree")
        os.makedirs(os.path.join(self.tree, b"sub"))
        self.files = []
        for n, name in enumerate(HOSTILE_NAMES):
            self.files.append(self.write(os.path.join(self.tree, name), text(n + 1, 3000 + 500 * n)))
        base = text(100, 20000)
        self.files.append(self.write(os.path.join(self.tree, b"sub", b"original.txt"), base))
        self.files.append(self.write(os.path.join(self.tree, b"sub", b"edited.txt"),
                                     base[:9000] + b"an inserted sentence " + base[9000:19000]))
        self.files.sort()

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, path, data):
        with open(path, "wb") as handle:
            handle.write(data)
        return path


class Hashing(Fixture):
    def test_round_trip_keeps_every_name(self):
        status, out, err = run("hash", "-r", self.tree)
        self.assertEqual(status, 0, err)
        records = parse_stored(out)
        self.assertEqual(sorted(path for path, _ in records), self.files)
        # match against the output finds each file as itself, with 100
        known = self.write(os.path.join(self.root, b"known.qv"), out)
        status, out, err = run("match", "-k", known, "-t", "100", "-r", self.tree)
        self.assertEqual(status, 0, err)
        for line in out.decode().splitlines():
            score, inp, match = line.split("\t")
            if unescape(inp) == unescape(match):
                self.assertEqual(score, "100")
        inputs = {unescape(line.split("\t")[1]) for line in out.decode().splitlines()}
        self.assertEqual(inputs, set(self.files))

    def test_fingerprints_equal_the_c_face(self):
        if not C_LIBRARY:
            self.skipTest("no C library given")

        class Result(ctypes.Structure):
            _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("len", ctypes.c_size_t),
                        ("error_code", ctypes.c_uint8)]

        library = ctypes.CDLL(C_LIBRARY)
        for function in (library.hf_hash, library.hf_hash_banded):
            function.restype = Result
            function.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_void_p]
        library.hf_result_free.argtypes = [Result]
        big = self.write(os.path.join(self.root, b"big.bin"), text(7, 3 * 1024 * 1024))
        # Banded by default, plain (as hf_hash makes) on request.
        for options, tag, function in (((), "qv2", library.hf_hash_banded), (("--plain",), "qv1", library.hf_hash)):
            status, out, err = run("hash", *options, big, *self.files)
            self.assertEqual(status, 0, err)
            for path, fingerprint in parse_stored(out, tag):
                with open(path, "rb") as handle:
                    data = handle.read()
                result = function(data, len(data), None)
                self.assertEqual(bytes(result.data[:result.len]), fingerprint, path)
                library.hf_result_free(result)

    def test_output_order_is_input_order_for_any_thread_count(self):
        many = [self.write(os.path.join(self.root, b"f%03d" % n), text(n, 1000 + 37 * n)) for n in range(60)]
        outputs = []
        for jobs in ("1", "4"):
            status, out, err = run("hash", "-j", jobs, *reversed(many))
            self.assertEqual(status, 0, err)
            outputs.append(out)
        self.assertEqual(outputs[0], outputs[1])
        self.assertEqual([path for path, _ in parse_stored(outputs[0])], list(reversed(many)))

    def test_walked_tree_gives_the_same_output_for_any_thread_count(self):
        # Files are hashed while the walk goes on; what the walk finds wrong
        # (a FIFO, a dangling link, an unreadable file or folder) and what
        # reading finds (an empty file) must still come out in walk order.
        tree = os.path.join(self.root, b"walked")
        for n in range(150):
            folder = os.path.join(tree, b"d%d" % (n % 7), b"e%d" % (n % 3))
            os.makedirs(folder, exist_ok=True)
            self.write(os.path.join(folder, b"f%03d.txt" % n), text(n, 200 + 97 * n))
        self.write(os.path.join(tree, b"d1", b"empty"), b"")
        os.mkfifo(os.path.join(tree, b"d2", b"fifo"))
        os.symlink(b"../d0/e0/f000.txt", os.path.join(tree, b"d3", b"link"))
        os.symlink(b"missing", os.path.join(tree, b"d3", b"dangling"))
        os.symlink(tree, os.path.join(tree, b"d4", b"loop"))
        unreadable = [os.path.join(tree, b"d5", b"e1", b"locked.txt"), os.path.join(tree, b"d6", b"locked")]
        self.write(unreadable[0], text(3, 4000))
        os.mkdir(unreadable[1])
        self.write(os.path.join(unreadable[1], b"inside.txt"), text(4, 4000))
        for path in unreadable:
            os.chmod(path, 0)
        try:
            runs = {(tuple(follow), jobs): run("hash", "-r", "-j", jobs, *follow, tree)
                    for follow in ([], ["-L"]) for jobs in ("1", "2", "4")}
        finally:
            for path in unreadable:
                os.chmod(path, 0o700)
        for follow in ([], ["-L"]):
            results = {jobs: runs[tuple(follow), jobs] for jobs in ("1", "2", "4")}
            with self.subTest(follow=follow):
                for jobs in ("2", "4"):
                    self.assertEqual(results[jobs], results["1"], jobs)
                status, out, err = results["1"]
                self.assertEqual(status, 0 if os.geteuid() == 0 and not follow else 1, err)
                messages = err.decode(errors="replace")
                self.assertIn("d1/empty: empty file, skipped", messages)
                self.assertIn("d2/fifo: a FIFO, skipped", messages)
                if follow:
                    self.assertIn("d3/dangling: No such file or directory", messages)
                if os.geteuid() != 0:  # root reads any file
                    self.assertIn("locked.txt: Permission denied", messages)
                    self.assertIn("d6/locked: Permission denied", messages)
                self.assertEqual(len(parse_stored(out)), 150 + (1 if follow else 0) + (2 if os.geteuid() == 0 else 0))

    def test_standard_input_and_output_file(self):
        data = text(3, 5000)
        target = os.path.join(self.root, b"out.qv")
        status, out, err = run("hash", "-o", target, "-", stdin=data)
        self.assertEqual((status, out), (0, b""), err)
        with open(target, "rb") as handle:
            (path, fingerprint), = parse_stored(handle.read())
        self.assertEqual(path, b"-")
        status, out, _ = run("hash", self.write(os.path.join(self.root, b"same"), data))
        self.assertEqual(parse_stored(out)[0][1], fingerprint)

    def test_diagnostic_lines_only_with_verbose(self):
        _, _, quiet_err = run("hash", self.files[0])
        self.assertEqual(quiet_err, b"")
        _, _, verbose_err = run("hash", "-v", self.files[0])
        self.assertRegex(verbose_err.decode(), r"^DEBUG: file_size=\d+, target_features=1200, min_modulus=16")

    def test_csv_and_jsonl(self):
        _, out, _ = run("hash", "--format", "csv", *self.files)
        rows = list(csv.DictReader(io.StringIO(out.decode())))
        self.assertEqual([unescape(row["path"]) for row in rows], self.files)
        _, out, _ = run("hash", "--format", "jsonl", *self.files)
        self.assertEqual([unescape(json.loads(line)["path"]) for line in out.decode().splitlines()], self.files)
        _, out, _ = run("compare", "-f", "jsonl", self.files[0], self.files[0])
        self.assertEqual(json.loads(out)["score"], 100)


class Comparing(Fixture):
    def stored(self):
        _, out, _ = run("hash", *self.files)
        return self.write(os.path.join(self.root, b"all.qv"), out)

    def test_compare_files_and_stored_fingerprints_agree(self):
        original, edited = (f for f in self.files if f.endswith(b"original.txt") or f.endswith(b"edited.txt"))
        _, by_files, _ = run("compare", original, edited)
        score = int(by_files.split(b"\t")[0])
        self.assertGreaterEqual(score, 70)
        _, one, _ = run("hash", original)
        stored_original = self.write(os.path.join(self.root, b"o.qv"), one)
        _, mixed, _ = run("compare", stored_original, edited)
        self.assertEqual(int(mixed.split(b"\t")[0]), score)
        _, as_data, _ = run("compare", "--data", stored_original, edited)
        self.assertNotEqual(as_data.split(b"\t")[1], b"")

    def test_cluster_with_pruning_equals_full_comparison(self):
        stored = self.stored()
        _, every_pair, _ = run("compare", stored, stored)
        with open(stored, "rb") as handle:
            paths = [path for path, _ in parse_stored(handle.read())]
        scores = {}
        for line in every_pair.decode().splitlines():
            score, a, b = line.split("\t")
            scores[(unescape(a), unescape(b))] = int(score)
        for threshold in (0, 30, 50, 70, 85, 100):
            _, out, err = run("cluster", "-t", str(threshold), "-f", "csv", stored)
            pairs = {(unescape(row["a"]), unescape(row["b"])): int(row["value"])
                     for row in csv.DictReader(io.StringIO(out.decode())) if row["record"] == "pair"}
            expected = {(a, b): scores[(a, b)] for i, a in enumerate(paths) for b in paths[i + 1:]
                        if scores[(a, b)] >= threshold}
            self.assertEqual(pairs, expected, threshold)

    def test_cluster_groups_largest_first(self):
        _, out, _ = run("cluster", "-t", "70", "-r", self.tree)
        self.assertIn("group 1: 2 files", out.decode())
        self.assertIn("original.txt", out.decode().split("group 1")[1])


class Banding(Fixture):
    def test_plain_stores_compare_with_banded_records_by_their_better_half(self):
        original, edited = (f for f in self.files if f.endswith(b"original.txt") or f.endswith(b"edited.txt"))
        _, plain, _ = run("hash", "--plain", original)
        _, banded, _ = run("hash", edited)
        plain_store = self.write(os.path.join(self.root, b"plain.qv"), plain)
        banded_store = self.write(os.path.join(self.root, b"banded.qv"), banded)
        _, mixed, err = run("compare", plain_store, banded_store)
        self.assertEqual(err, b"")
        (plain_path, plain_bytes), = parse_stored(plain, "qv1")
        (_, banded_bytes), = parse_stored(banded)
        half = (len(banded_bytes) - 12) // 2
        halves = banded_bytes[12:12 + half], banded_bytes[12 + half:]
        if C_LIBRARY:
            library = ctypes.CDLL(C_LIBRARY)
            library.hf_compare.argtypes = [ctypes.c_char_p, ctypes.c_uint64] * 2
            best = max(library.hf_compare(plain_bytes, len(plain_bytes), h, len(h)) for h in halves)
            self.assertEqual(int(mixed.split(b"\t")[0]), best)
        # Plain against plain is the plain score.
        _, both_plain, _ = run("compare", "--plain", original, edited)
        _, stored_plain, _ = run("compare", plain_store, "--plain", edited)
        self.assertEqual(both_plain.split(b"\t")[0], stored_plain.split(b"\t")[0])

    def test_sizes_far_apart_score_0(self):
        base = text(5, 60000)
        a = self.write(os.path.join(self.root, b"a"), base)
        b = self.write(os.path.join(self.root, b"b"), base[:15000])  # two bands below
        _, out, _ = run("compare", a, b)
        self.assertEqual(out.split(b"\t")[0], b"0")

    def test_small_inputs_are_left_out_unless_asked_for(self):
        small = [self.write(os.path.join(self.root, b"small%d" % n), b"#define X %d\n" % n) for n in range(3)]
        status, out, err = run("cluster", *small)
        self.assertEqual((status, out), (0, b""), err)
        self.assertIn(b"3 inputs under 512 bytes left out", err)
        _, out, err = run("cluster", "-q", *small)
        self.assertEqual((out, err), (b"", b""))
        status, out, err = run("cluster", "--small", "-t", "56", *small)
        self.assertEqual(status, 0, err)
        self.assertEqual(len([line for line in out.splitlines() if line.count(b"\t") == 2]), 3)
        _, out, err = run("compare", small[0], self.files[0])
        self.assertRegex(out, rb"^\d+\t")
        self.assertIn(b"small0: under 512 bytes", err)
        # A store of many small records is noted once, with its count.
        _, lines, _ = run("hash", *small)
        store = self.write(os.path.join(self.root, b"small.qv"), lines)
        status, out, err = run("compare", store, store)
        self.assertEqual((status, len(out.splitlines())), (0, 9), err)
        self.assertEqual(err.count(b"under 512 bytes"), 2, err)
        self.assertIn(b"small.qv: 3 records under 512 bytes", err)


class MatchRule(Fixture):
    """The default rule asks for more common filter bits than chance gives,
    which half-full filters of random bytes written as text and a planted
    full filter never have, while their scores alone reach the threshold."""

    def hex_files(self, count):
        import random
        rng = random.Random(25)
        folder = os.path.join(self.root, b"hex")
        os.mkdir(folder)
        paths = []
        for n in range(count):
            data = rng.randbytes(10000).hex().encode()
            lines = b"".join(data[i:i + 60] + b"\n" for i in range(0, len(data), 60))
            paths.append(self.write(os.path.join(folder, b"%d.hex" % n), lines))
        return paths

    def cluster_pairs(self, *args):
        status, out, err = run("cluster", "-f", "csv", *args)
        self.assertEqual(status, 0, err)
        return {(unescape(row["a"]), unescape(row["b"])): int(row["value"])
                for row in csv.DictReader(io.StringIO(out.decode())) if row["record"] == "pair"}

    def test_random_bytes_as_text_are_reported_by_the_score_alone_only(self):
        hex_files = self.hex_files(12)
        near = [f for f in self.files if f.endswith((b"original.txt", b"edited.txt"))]
        by_default = self.cluster_pairs(*hex_files, *near)
        self.assertEqual(set(by_default), {tuple(near)})
        # The score alone: a threshold given alone, or a significance of 0.
        alone = self.cluster_pairs("-t", "45", *hex_files, *near)
        self.assertEqual(alone, self.cluster_pairs("-t", "45", "-s", "0", *hex_files, *near))
        self.assertGreater(len([pair for pair in alone if pair[0] in hex_files]), 0)
        self.assertEqual(self.cluster_pairs("-t", "45", "-s", "6", *hex_files, *near), by_default)

    def test_a_planted_full_filter_matches_nothing(self):
        hex_files = self.hex_files(8)
        _, line, _ = run("hash", hex_files[0])
        (path, fingerprint), = parse_stored(line)
        record = bytearray(fingerprint)
        half = (len(record) - 12) // 2
        for start in (12, 12 + half):  # each half's filter follows its 4-byte header
            record[start + 4:start + 4 + 1024] = b"\xff" * 1024
        planted = self.write(os.path.join(self.root, b"planted.qv"),
                             b"qv2 " + base64.b64encode(bytes(record)) + b" planted\n")
        status, out, err = run("match", "-k", planted, *hex_files[1:])
        self.assertEqual((status, out), (0, b""), err)
        status, out, err = run("match", "-k", planted, "-t", "45", *hex_files[1:])
        self.assertEqual(status, 0, err)
        self.assertEqual(len(out.splitlines()), len(hex_files) - 1)

    def test_pruned_search_equals_the_rule_on_every_pair(self):
        if not C_LIBRARY:
            self.skipTest("no C library given")

        class Verdict(ctypes.Structure):
            _fields_ = [("score", ctypes.c_uint8), ("significance", ctypes.c_uint32), ("match", ctypes.c_bool)]

        library = ctypes.CDLL(C_LIBRARY)
        library.hf_match.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint64,
                                     ctypes.c_uint8, ctypes.c_uint32, ctypes.POINTER(Verdict)]
        inputs = self.files + self.hex_files(4)
        _, lines, _ = run("hash", *inputs)
        records = parse_stored(lines)
        stored = self.write(os.path.join(self.root, b"all.qv"), lines)
        for threshold, significance in ((0, 0), (20, 6), (45, 6), (45, 20), (70, 6), (30, 60)):
            expected = {}
            for i, (a, first) in enumerate(records):
                for b, second in records[i + 1:]:
                    verdict = Verdict()
                    self.assertEqual(library.hf_match(first, len(first), second, len(second), threshold,
                                                      significance, ctypes.byref(verdict)), 0)
                    if verdict.match:
                        expected[(a, b)] = verdict.score
            found = self.cluster_pairs("-t", str(threshold), "-s", str(significance), stored)
            self.assertEqual(found, expected, (threshold, significance))

    def test_significance_is_for_match_and_cluster(self):
        for args in (("hash", "-s", "6", self.files[0]), ("compare", "-s", "6", *self.files[:2]),
                     ("cluster", "-s", "1001", self.files[0]), ("cluster", "-s", "x", self.files[0])):
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertEqual((status, out), (2, b""), err)


class Stores(Fixture):
    """Binary stores give the answers text stores give."""

    def stores(self):
        _, lines, _ = run("hash", "-r", self.tree)
        text_store = self.write(os.path.join(self.root, b"all.qv"), lines)
        binary_store = os.path.join(self.root, b"all.qvs")
        status, out, err = run("hash", "-r", "-o", binary_store, self.tree)
        self.assertEqual((status, out), (0, b""), err)
        return text_store, binary_store

    def test_match_cluster_and_convert_agree_with_text_stores(self):
        text_store, binary_store = self.stores()
        with open(binary_store, "rb") as handle:
            self.assertEqual(handle.read(8), b"QVSTORE\n")
        for command in (["match", "-t", "30", "-k"], ["cluster", "-t", "30"]):
            _, from_text, _ = run(*command, text_store, *([self.tree, "-r"] if command[0] == "match" else []))
            _, from_binary, err = run(*command, binary_store, *([self.tree, "-r"] if command[0] == "match" else []))
            self.assertEqual(err, b"")
            # A store lists its records by band: the same lines, maybe in another order.
            self.assertEqual(sorted(from_text.splitlines()), sorted(from_binary.splitlines()), command)
            self.assertTrue(from_text)
        _, back, _ = run("convert", binary_store)
        with open(text_store, "rb") as handle:
            self.assertEqual(sorted(back.splitlines()), sorted(handle.read().splitlines()))
        status, out, err = run("convert", "-o", os.path.join(self.root, b"again.qvs"), text_store)
        self.assertEqual(status, 0, err)
        with open(binary_store, "rb") as one, open(os.path.join(self.root, b"again.qvs"), "rb") as two:
            self.assertEqual(one.read(), two.read())

    def test_damage_is_named_by_file_and_record(self):
        _, binary_store = self.stores()
        with open(binary_store, "rb") as handle:
            data = bytearray(handle.read())
        damaged = os.path.join(self.root, b"damaged.qvs")
        count = int.from_bytes(data[16:24], "little")
        data[4096 + 8 * count + 2216 + 100] ^= 1  # a filter bit of the second record
        self.write(damaged, bytes(data))
        status, out, err = run("cluster", "-t", "0", damaged)
        self.assertEqual(status, 1)
        self.assertEqual(err.decode().splitlines(), ["quorvelin: %s: record 2: checksum mismatch (the store is damaged)"
                                                     % damaged.decode()])
        self.assertTrue(out)  # the other records are still clustered
        cut = self.write(os.path.join(self.root, b"cut.qvs"), bytes(data[:5000]))
        status, out, err = run("match", "-k", cut, self.files[0])
        self.assertEqual((status, out), (1, b""))
        self.assertIn(b"cut.qvs: store cut short", err)

    def test_store_format_only_where_records_are_written(self):
        status, _, err = run("cluster", "-f", "store", self.tree)
        self.assertEqual(status, 2)
        self.assertIn(b"-f store is for hash and convert", err)


def instructions(seed, size, changed=()):
    """x86-64 code of about size bytes from a few instruction forms; the
    instructions numbered in changed are written as another form, and call
    targets move with seed as a relinked release's do."""
    forms = [b"\x01\xd8", b"\x53", b"\x5b", b"\x31\xd1", b"\x48\x89\xc7", b"\x48\x83\xc4\x08",
             b"\x0f\xaf\xc1", b"\x48\x8b\x45\xf8", b"\x85\xc0", b"\xc3"]
    state, out, n = 12345, bytearray(), 0
    while len(out) < size:
        state = state * 1103515245 + 12345 & 0x7FFFFFFF
        kind = state >> 8
        if n in changed:
            kind += 1
        if kind % 7 == 0:
            out += b"\xe8" + struct.pack("<i", (kind >> 4) % 5000 + 64 * seed)  # call, its target relinked
        elif kind % 11 == 0:
            out += b"\xb8" + struct.pack("<I", kind % 977)  # mov eax, a small constant
        else:
            out += forms[kind % len(forms)]
        n += 1
    return bytes(out)


def elf64(code, data):
    """An x86-64 executable: one loaded segment over the file, one .text
    section over code, then data outside any section."""
    code_at = 0x100
    sections_at = (code_at + len(code) + len(data) + 7) & ~7
    image = bytearray(sections_at + 2 * 64)
    image[0:7] = b"\x7fELF\x02\x01\x01"
    struct.pack_into("<HHIQQQ", image, 16, 2, 62, 1, 0x401000, 64, sections_at)
    struct.pack_into("<HHHHH", image, 54, 56, 1, 64, 2, 0)
    struct.pack_into("<IIQQQQQQ", image, 64, 1, 5, 0, 0x401000, 0x401000, len(image), len(image), 0x1000)
    struct.pack_into("<IIQQQQ", image, sections_at + 64, 0, 1, 6, 0x401000 + code_at, code_at, len(code))
    image[code_at:code_at + len(code)] = code
    image[code_at + len(code):code_at + len(code) + len(data)] = data
    return bytes(image)


class Executables(Fixture):
    """Two releases of a program whose content has little in common (each
    carries other data) but whose code is nearly the same, and a program
    with other code."""

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.root, b"programs")
        os.makedirs(self.folder)
        self.old = self.write(os.path.join(self.folder, b"tool-1.0"), elf64(instructions(1, 12000), os.urandom(200000)))
        self.new = self.write(os.path.join(self.folder, b"tool-1.1"),
                              elf64(instructions(2, 12000, changed=range(0, 4000, 97)), os.urandom(210000)))
        self.other = self.write(os.path.join(self.folder, b"other"),
                                elf64(instructions(3, 12000, changed=range(0, 4000, 2)), os.urandom(200000)))
        self.notes = self.write(os.path.join(self.folder, b"notes.txt"), text(5, 20000))

    def hashed(self, *options):
        status, out, err = run("hash", *options, self.old, self.new, self.other, self.notes)
        self.assertEqual(status, 0, err)
        return out

    def test_hash_adds_the_code_fingerprint_of_executables_only(self):
        lines = self.hashed("--code").decode().splitlines()
        tags = [line.split(" ", 1)[0] for line in lines]
        self.assertEqual(tags, ["qv3", "qv3", "qv3", "qv2"])
        # The content fingerprint is the one hash writes without --code (as earlier versions did), and with
        # --no-code.
        plain_lines = self.hashed().decode().splitlines()
        self.assertEqual(self.hashed("--no-code").decode().splitlines(), plain_lines)
        self.assertEqual([line.split(" ", 1)[0] for line in plain_lines], ["qv2"] * 4)
        for line, without in zip(lines, plain_lines):
            parts = line.split(" ")
            if parts[0] == "qv3":
                self.assertEqual(" ".join(["qv2", parts[1]] + parts[3:]), without)
            else:
                self.assertEqual(line, without)
        if C_LIBRARY:
            class Result(ctypes.Structure):
                _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("len", ctypes.c_size_t),
                            ("error_code", ctypes.c_uint8)]

            library = ctypes.CDLL(C_LIBRARY)
            library.hf_hash_code.restype = Result
            library.hf_hash_code.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_void_p]
            library.hf_result_free.argtypes = [Result]
            for line, path in zip(lines[:3], (self.old, self.new, self.other)):
                with open(path, "rb") as handle:
                    data = handle.read()
                result = library.hf_hash_code(data, len(data), None)
                self.assertEqual(bytes(result.data[:result.len]), base64.b64decode(line.split(" ")[2]))
                library.hf_result_free(result)

    def test_jsonl_carries_the_code_fingerprint_where_there_is_one(self):
        status, out, err = run("hash", "--code", "-f", "jsonl", self.old, self.notes)
        self.assertEqual(status, 0, err)
        first, second = [json.loads(line) for line in out.decode().splitlines()]
        self.assertEqual(sorted(first), ["code", "fingerprint", "path"])
        self.assertEqual(sorted(second), ["fingerprint", "path"])

    def test_unreadable_code_is_a_note_only_with_verbose(self):
        broken = bytearray(elf64(instructions(1, 12000), b""))
        struct.pack_into("<Q", broken, 40, 1 << 40)  # the section headers lie past the end
        path = self.write(os.path.join(self.root, b"broken"), bytes(broken))
        for options, noted in (((), False), (("-v",), True)):
            status, out, err = run("hash", "--code", *options, path)
            self.assertEqual(status, 0, err)
            self.assertTrue(out.startswith(b"qv2 "), out)
            self.assertEqual(b"no code fingerprint" in err, noted, err)

    def test_releases_match_by_code_in_text_and_binary_stores(self):
        known = self.write(os.path.join(self.root, b"known.qv"), self.hashed("--code"))
        status, _, err = run("convert", "-o", os.path.join(self.root, b"known.qvs"), known)
        self.assertEqual(status, 0, err)
        status, _, err = run("index", os.path.join(self.root, b"known.qvs"))
        self.assertEqual(status, 0, err)
        for store in (known, os.path.join(self.root, b"known.qvs")):
            found = {}
            for options in ((), ("--no-code",), ("--exact",), ("-t", "44", "-s", "6")):
                status, out, err = run("match", *options, "-k", store, self.old)
                self.assertEqual(status, 0, err)
                found[options] = sorted(unescape(line.split("\t")[2]) for line in out.decode().splitlines())
            self.assertEqual(found[()], sorted([self.old, self.new]), store)
            self.assertEqual(found[("--exact",)], found[()])
            self.assertEqual(found[("--no-code",)], [self.old])
            self.assertEqual(found[("-t", "44", "-s", "6")], [self.old])
            status, out, err = run("cluster", "-f", "csv", store)
            self.assertEqual(status, 0, err)
            pairs = [sorted([unescape(row["a"]), unescape(row["b"])])
                     for row in csv.DictReader(io.StringIO(out.decode())) if row["record"] == "pair"]
            self.assertEqual(pairs, [sorted([self.old, self.new])], out)
        # Files given directly are fingerprinted with their code too.
        status, out, err = run("match", "-k", known, "--data", self.new)
        self.assertEqual(status, 0, err)
        self.assertEqual(len(out.decode().splitlines()), 2)

    def test_code_score_is_a_last_column_only_when_asked_for(self):
        stored = self.hashed("--code")
        known = self.write(os.path.join(self.root, b"known.qv"), stored)
        code = {unescape(line.split(" ")[3]): base64.b64decode(line.split(" ")[2])
                for line in stored.decode().splitlines() if line.startswith("qv3 ")}
        library = None
        if C_LIBRARY:
            library = ctypes.CDLL(C_LIBRARY)
            library.hf_compare_banded.restype = ctypes.c_uint8
            library.hf_compare_banded.argtypes = [ctypes.c_char_p, ctypes.c_uint64] * 2

        def code_score(a, b):
            if a not in code or b not in code:
                return "-"
            if library is None:
                return None
            return str(library.hf_compare_banded(code[a], len(code[a]), code[b], len(code[b])))

        _, plain_out, _ = run("match", "-k", known, "-t", "0", self.old, self.notes)
        status, out, err = run("match", "--code-score", "-k", known, "-t", "0", self.old, self.notes)
        self.assertEqual(status, 0, err)
        rows = [line.split("\t") for line in out.decode().splitlines()]
        # The columns of a run without the option come first, unchanged.
        self.assertEqual(["\t".join(row[:3]) for row in rows], plain_out.decode().splitlines())
        self.assertIn("-", [row[3] for row in rows])
        for row in rows:
            expected = code_score(unescape(row[1]), unescape(row[2]))
            if expected is not None:
                self.assertEqual(row[3], expected, row)
        status, out, err = run("cluster", "--code-score", "-f", "csv", known)
        self.assertEqual(status, 0, err)
        table = list(csv.DictReader(io.StringIO(out.decode())))
        self.assertEqual(list(table[0]), ["record", "value", "a", "b", "code_score"])
        pairs = [row for row in table if row["record"] == "pair"]
        self.assertEqual(len(pairs), 1)
        self.assertNotEqual(pairs[0]["code_score"], "")
        self.assertTrue(all(row["code_score"] == "" for row in table if row["record"] == "group"))
        status, out, err = run("match", "--code-score", "-f", "jsonl", "-k", known, self.notes)
        self.assertEqual(status, 0, err)
        self.assertEqual([json.loads(line)["code_score"] for line in out.decode().splitlines()], [None])
        for options in (("--no-code",), ("--containment",)):
            status, _, err = run("match", "--code-score", *options, "-k", known, self.old)
            self.assertEqual(status, 2, err)
        status, _, err = run("hash", "--code-score", self.old)
        self.assertEqual(status, 2, err)

    def test_convert_keeps_or_leaves_out_the_code_fingerprints(self):
        known = self.write(os.path.join(self.root, b"known.qv"), self.hashed("--code"))
        binary = os.path.join(self.root, b"known.qvs")
        status, _, err = run("convert", "-o", binary, known)
        self.assertEqual(status, 0, err)
        # A binary store holds its records by band.
        status, out, err = run("convert", binary)
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(out.splitlines()), sorted(self.hashed("--code").splitlines()))
        with open(binary, "rb") as handle:
            self.assertEqual(struct.unpack_from("<I", handle.read(12), 8)[0], 3)
        status, _, err = run("convert", "--no-code", "-o", binary, known)
        self.assertEqual(status, 0, err)
        with open(binary, "rb") as handle:
            self.assertEqual(struct.unpack_from("<I", handle.read(12), 8)[0], 2)
        status, out, err = run("convert", binary)
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(out.splitlines()), sorted(self.hashed("--no-code").splitlines()))

    def test_no_code_is_refused_where_it_means_nothing(self):
        for options, command in ((("--no-code",), ("compare", self.old, self.new)), (("--no-code",), ("index", self.old)),
                                 (("--code",), ("convert", self.old)), (("--code",), ("compare", self.old, self.new)),
                                 (("--code", "--no-code"), ("hash", self.old))):
            status, _, err = run(command[0], *options, *command[1:])
            self.assertEqual(status, 2, err)
            self.assertIn(options[0].encode(), err)


class FileLists(Fixture):
    """--files-from gives the paths a command line would, whatever bytes the names hold."""

    def listed(self, paths, separator, name=b"list"):
        # Empty entries (a blank line, a doubled or trailing separator) are passed over.
        return self.write(os.path.join(self.root, name),
                          separator + separator.join(paths[:2]) + separator * 2 + separator.join(paths[2:]) + separator)

    def test_every_command_reads_lists_as_its_command_line(self):
        _, stored, _ = run("hash", *self.files)
        known = self.write(os.path.join(self.root, b"known.qv"), stored)
        safe = [f for f in self.files if b"\n" not in f]
        cases = [(("hash",), self.files), (("cluster", "-t", "0"), self.files),
                 (("match", "-k", known, "-t", "0"), self.files), (("convert",), [known, known]),
                 (("compare",), self.files[:2])]
        for command, paths in cases:
            with self.subTest(command=command[0]):
                status, expected, err = run(*command, *paths)
                self.assertEqual(status, 0, err)
                self.assertTrue(expected)
                by_nul = self.listed(paths, b"\0")
                status, out, err = run(*command, "-0", "--files-from", by_nul)
                self.assertEqual((status, out, err), (0, expected, b""))
                with open(by_nul, "rb") as handle:
                    status, out, err = run(*command, "--null", "--files-from", "-", stdin=handle.read())
                self.assertEqual((status, out, err), (0, expected, b""))
                # One path a line, split between the command line and two lists, keeps the order.
                lines = [p for p in paths if p in safe]
                first = self.listed(lines[:1], b"\n", b"first")
                rest = self.listed(lines[1:], b"\n", b"rest")
                status, out, err = run(*command, "--files-from", first, "--files-from", rest)
                self.assertEqual(status, 0, err)
                status, by_lines, err = run(*command, *lines)
                self.assertEqual(out, by_lines)

    def test_listed_names_are_never_options_or_standard_input(self):
        self.write(os.path.join(self.root, b"-"), text(9, 4000))  # a file named "-" in the working folder
        listed = self.write(os.path.join(self.root, b"list"), b"-\n--version\n-dash.txt\n")
        done = subprocess.run([TOOL.encode(), b"hash", b"--files-from", listed], cwd=self.root, input=b"",
                              capture_output=True, timeout=600)
        self.assertEqual(done.returncode, 1)
        self.assertEqual([path for path, _ in parse_stored(done.stdout)], [b"./-"])
        self.assertEqual(done.stderr.decode().splitlines(),
                         ["quorvelin: --version: No such file or directory",
                          "quorvelin: -dash.txt: No such file or directory"])

    def test_list_problems(self):
        missing = os.path.join(self.root, b"no-such-list")
        listed = self.write(os.path.join(self.root, b"list"), self.files[0] + b"\n" + missing + b"\n")
        cases = [
            # A list that cannot be read ends the run before anything is done.
            (("hash", "-o", os.path.join(self.root, b"out.qv"), "--files-from", missing), 1,
             b"no-such-list: No such file or directory"),
            # A listed file that cannot be read fails as on the command line.
            (("hash", "--files-from", listed), 1, b"no-such-list: No such file or directory"),
            (("hash", "-0", self.files[0]), 2, b"-0 is for --files-from"),
            (("hash", "--files-from", "-", "-"), 2, b"standard input cannot be both"),
            (("hash", "--files-from", "-", "--files-from", "-"), 2, b"standard input can hold one list"),
            (("compare", self.files[0], "--files-from", listed), 2, b"compare takes two paths"),
            (("hash", "--files-from", listed, "-o", listed), 2, b"is the same file as the input"),
        ]
        for args, expected_status, message in cases:
            with self.subTest(args=args):
                status, out, err = run(*args, stdin=b"")
                self.assertEqual(status, expected_status, err)
                self.assertIn(message, err)
        self.assertFalse(os.path.exists(os.path.join(self.root, b"out.qv")))
        # An empty list is an empty run.
        self.assertEqual(run("cluster", "--files-from", "-", stdin=b""), (0, b"", b""))


class Progress(Fixture):
    def test_bar_on_a_terminal_and_never_with_quiet(self):
        script = shutil.which("script")
        if script is None:
            self.skipTest("no 'script' to give the tool a terminal")
        big = self.write(os.path.join(self.root, b"big"), os.urandom(4 * 1024 * 1024))
        fifo = os.path.join(self.root, b"slow").decode()
        os.mkfifo(fifo)
        for quiet, expect_bar in ((False, True), (True, False)):
            # The last input arrives through a FIFO after a second and a half, so that the run lasts longer than
            # the bar's delay however fast the machine hashes.
            command = ("(sleep 1.5; head -c 100000 /dev/urandom > " + fifo + ") & " +
                       " ".join([TOOL, "hash", "-j", "1"] + (["-q"] if quiet else []) + [big.decode()] * 4 + [fifo]))
            log = os.path.join(self.root, b"terminal.log")
            subprocess.run([script, "-qec", command + " > /dev/null", log], check=True, capture_output=True,
                           timeout=600)
            with open(log, "rb") as handle:
                screen = handle.read().decode(errors="replace")
            self.assertEqual("files" in screen and "left" in screen, expect_bar, screen[-300:])


class Errors(Fixture):
    def test_bad_inputs_are_reported_and_skipped(self):
        empty = self.write(os.path.join(self.root, b"empty"), b"")
        missing = os.path.join(self.root, b"vanished")
        status, out, err = run("hash", self.files[0], missing, self.tree, empty, self.files[1])
        self.assertEqual(status, 1)
        self.assertEqual([path for path, _ in parse_stored(out)], self.files[:2])
        messages = err.decode(errors="replace").splitlines()
        self.assertEqual(len(messages), 3, messages)
        self.assertIn("vanished: No such file or directory", messages[0])
        self.assertIn("is a directory (use -r", messages[1])
        self.assertIn("empty file, skipped", messages[2])

    def test_quiet_levels_never_hide_errors(self):
        empty = self.write(os.path.join(self.root, b"empty"), b"")
        small = self.write(os.path.join(self.root, b"small"), b"#define SMALL 1\n")
        missing = os.path.join(self.root, b"vanished")
        error = b"vanished: No such file or directory"
        skip = b"empty: empty file, skipped"
        note = b"1 input under 512 bytes left out"
        for quiet, shown in (((), (error, skip, note)), (("-q",), (error, skip)), (("-qq",), (error,)),
                             (("-q", "--quiet"), (error,))):
            with self.subTest(quiet=quiet):
                status, out, err = run("cluster", *quiet, self.files[0], empty, small, missing)
                self.assertEqual((status, out), (1, b""))
                self.assertEqual([m for m in (error, skip, note) if m in err], list(shown), err)
                self.assertEqual(len(err.splitlines()), len(shown), err)

    def test_empty_inputs_are_skipped_without_failing(self):
        empty = self.write(os.path.join(self.root, b"empty"), b"")
        for args, stdin in ((("hash", self.files[0], empty), None), (("hash", self.files[0], "-"), b""),
                            (("cluster", self.files[0], empty), None),
                            (("match", "-k", self.write(os.path.join(self.root, b"k.qv"), run("hash", self.files[0])[1]),
                              "-t", "100", self.files[0], empty), None)):
            with self.subTest(args=args[0], stdin=stdin is not None):
                status, out, err = run(*args, stdin=stdin)
                self.assertEqual(status, 0, err)
                self.assertIn(b": empty file, skipped", err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertEqual(run(*args[:-1], "-qq", args[-1], stdin=stdin)[1:], (out, b""))

    def test_malformed_stored_lines_name_file_and_line(self):
        _, good, _ = run("hash", self.files[0])
        fingerprint = good.split(b" ")[1]
        # A plain fingerprint whose profile no input gives: 131 bytes.
        long_profile = base64.b64encode(bytes([72, 1, 131, 0]) + bytes(1024 + 131))
        broken = self.write(os.path.join(self.root, b"broken.qv"), b"\n".join([
            good.rstrip(b"\n"),
            b"qv1 !!!notbase64 x",
            b"qv2 " + fingerprint[:100] + b" truncated",
            b"qv4 " + fingerprint + b" wrongtag",
            b"qv2 " + fingerprint,
            b"qv2 " + fingerprint + b" bad\\qescape",
            b"qv1 " + fingerprint + b" banded-under-the-plain-tag",
            b"qv1 " + long_profile + b" forged",
            b"qv3 " + fingerprint + b" " + fingerprint,
        ]) + b"\n")
        status, out, err = run("match", "-k", broken, "-t", "100", self.files[0])
        self.assertEqual(status, 1)
        self.assertEqual(len(out.splitlines()), 1)
        lines = err.decode().splitlines()
        self.assertEqual([line.split(": ")[1].rsplit(":", 1)[1] for line in lines],
                         ["2", "3", "4", "5", "6", "7", "8", "9"])
        self.assertIn("not valid base64", lines[0])
        self.assertIn("too short", lines[1])
        self.assertIn("not a stored fingerprint", lines[2])
        self.assertIn("InvalidMagic", lines[5])
        self.assertIn("entropy profile of 131 bytes", lines[6])
        self.assertIn("no path after the code fingerprint", lines[7])

    def test_usage_errors_exit_2(self):
        for args in [(), ("frobnicate",), ("match", "-t", "101", "-k", "x", "y"), ("cluster", "-t", "-1", "y"),
                     ("hash", "--no-such-option", "y"), ("compare", "only-one"), ("match", "y"), ("hash",),
                     ("hash", "-j", "0", "y")]:
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertEqual(status, 2, err)
                self.assertEqual(out, b"")
                self.assertTrue(err.startswith(b"quorvelin: "))

    def test_help_and_version(self):
        status, out, _ = run("match", "--help")
        self.assertEqual(status, 0)
        self.assertRegex(out, rb"The default is -t \d+ -s \d+")
        status, out, _ = run("--version")
        self.assertEqual(status, 0)
        self.assertRegex(out.decode(), r"^quorvelin \d+\.\d+\.\d+\n$")

    def test_links_inside_folders_only_with_follow(self):
        os.symlink(self.files[0], os.path.join(self.tree, b"sub", b"link"))
        os.symlink(self.tree, os.path.join(self.tree, b"sub", b"loop"))
        _, plain, _ = run("hash", "-r", self.tree)
        self.assertEqual(len(parse_stored(plain)), len(self.files))
        status, followed, err = run("hash", "-r", "-L", self.tree)
        self.assertEqual(status, 0, err)
        self.assertEqual(len(parse_stored(followed)), len(self.files) + 1)


if __name__ == "__main__":
    unittest.main()

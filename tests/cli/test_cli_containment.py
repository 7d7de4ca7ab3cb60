"""End-to-end tests of match --containment: parts found inside wholes across sizes."""

import csv
import io
import json
import os
import random
import shutil
import tempfile
import unittest

from test_cli import run, text


class Containment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="quorvelin_containment_")
        noise = random.Random(7)
        small = text(1, 20000)
        whole = text(2, 200000)
        cls.paths = {}
        for name, data in [("small.txt", small),
                           ("whole.txt", whole),
                           ("container.bin", noise.randbytes(1 << 20) + small + noise.randbytes(1 << 20)),
                           ("prefix.txt", whole[:100000]),
                           ("unrelated.bin", noise.randbytes(300000))]:
            cls.paths[name] = os.path.join(cls.root, name)
            with open(cls.paths[name], "wb") as f:
                f.write(data)
        cls.known = os.path.join(cls.root, "known.qv")
        code, out, err = run("hash", cls.paths["small.txt"], cls.paths["whole.txt"])
        assert code == 0, err
        with open(cls.known, "wb") as f:
            f.write(out)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def match(self, *args):
        code, out, err = run("match", "-q", "-k", self.known, *args)
        self.assertEqual(code, 0, err)
        return out.decode()

    def held(self, *args):
        """The containment lines of a text run: (input, known, side) -> share."""
        found = {}
        for line in self.match("--containment", *args).splitlines():
            fields = line.split("\t")
            if len(fields) == 4:
                found[(os.path.basename(fields[1]), os.path.basename(fields[2]), fields[3])] = int(fields[0])
        return found

    def test_pairs(self):
        cases = [
            ("a 20 KB text inside 2 MB of random bytes", "container.bin", ("known", "small.txt", "holds")),
            ("the first half of a file", "prefix.txt", ("known", "whole.txt", "inside")),
            ("unrelated random data", "unrelated.bin", None),
        ]
        for what, name, expected in cases:
            with self.subTest(what):
                found = self.held(self.paths[name])
                if expected is None:
                    self.assertEqual(found, {})
                    continue
                key = (name, expected[1], expected[2])
                self.assertEqual(list(found), [key])
                self.assertGreaterEqual(found[key], 90)

    def test_piped_input(self):
        with open(self.paths["container.bin"], "rb") as f:
            code, out, err = run("match", "-q", "--containment", "-k", self.known, "-", stdin=f.read())
        self.assertEqual(code, 0, err)
        self.assertRegex(out.decode(), r"^\d+\t-\t.*small\.txt\tholds\n$")

    def test_stored_input_compared_where_bands_meet(self):
        code, out, err = run("hash", self.paths["prefix.txt"], self.paths["container.bin"])
        self.assertEqual(code, 0, err)
        stored = os.path.join(self.root, "inputs.qv")
        with open(stored, "wb") as f:
            f.write(out)
        found = self.held(stored)
        # The container's band is far from the small file's: only the bytes
        # could find it.
        self.assertEqual(list(found), [("prefix.txt", "whole.txt", "inside")])

    def test_plain_known_records_noted(self):
        code, out, err = run("hash", "--plain", self.paths["small.txt"])
        self.assertEqual(code, 0, err)
        plain = os.path.join(self.root, "plain.qv")
        with open(plain, "wb") as f:
            f.write(out)
        code, out, err = run("match", "--containment", "-k", plain, self.paths["container.bin"])
        self.assertEqual(code, 0, err)
        self.assertEqual(out, b"")
        self.assertIn(b"1 known record is plain", err)

    def test_formats(self):
        inputs = [self.paths["prefix.txt"], self.paths["container.bin"]]
        rows = list(csv.DictReader(io.StringIO(self.match("--containment", "-f", "csv", *inputs))))
        self.assertEqual(list(rows[0]), ["score", "input", "known", "share", "significance", "side"])
        kinds = sorted((os.path.basename(r["input"]), r["score"] != "", r["share"] != "", r["side"]) for r in rows)
        self.assertEqual(kinds, [("container.bin", False, True, "holds"),
                                 ("prefix.txt", False, True, "inside"),
                                 ("prefix.txt", True, False, "")])
        objects = [json.loads(line) for line in self.match("--containment", "-f", "jsonl", *inputs).splitlines()]
        self.assertEqual(sorted(list(o) for o in objects),
                         [["input", "known", "share", "significance", "side"]] * 2 + [["score", "input", "known"]])
        for o in objects:
            if "share" in o:
                self.assertGreaterEqual(o["significance"], 12)

    def test_score_rows_unchanged(self):
        """The score's rows are those of a run without --containment, with
        csv's new columns left empty."""
        inputs = [self.paths["prefix.txt"], self.paths["container.bin"]]
        score_row = {"text": lambda line: line.count("\t") == 2,
                     "csv": lambda line: not line.startswith(","),
                     "jsonl": lambda line: "\"share\"" not in line}
        for fmt, is_score in score_row.items():
            with self.subTest(fmt):
                plain = self.match("-f", fmt, *inputs).splitlines()
                scored = [line for line in self.match("--containment", "-f", fmt, *inputs).splitlines()
                          if is_score(line)]
                if fmt == "csv":
                    self.assertEqual(plain[0], "score,input,known")
                    plain = [line + ",,," for line in plain[1:]]
                    scored = scored[1:]
                self.assertTrue(plain)
                self.assertEqual(plain, scored)

    def test_only_for_match(self):
        code, _, err = run("cluster", "--containment", self.paths["small.txt"])
        self.assertEqual(code, 2)
        self.assertIn(b"--containment is for match", err)


if __name__ == "__main__":
    unittest.main()

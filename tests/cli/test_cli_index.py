"""The similarity index beside a binary store: written with the store and by
`quorvelin index`, used by match and cluster, and never trusted when it does
not belong to its store or is damaged."""

import os
import shutil
import tempfile
import unittest

from test_cli import run, text


class Index(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quorvelin_index_").encode()
        tree = os.path.join(self.root, b"tree")
        os.makedirs(tree)
        # Families of near-copies (a few words changed, a line inserted, the
        # end cut) of several sizes, and unrelated texts beside them.
        for family in range(6):
            base = text(200 + family, 6000 * (family + 1))
            copies = [base, base[:len(base) // 2] + b" changed words here " + base[len(base) // 2 + 20:],
                      base[:len(base) // 3] + b"an inserted line\n" + base[len(base) // 3:], base[:-300]]
            for n, data in enumerate(copies):
                self.write(os.path.join(tree, b"f%d-%d.txt" % (family, n)), data)
        for n in range(10):
            self.write(os.path.join(tree, b"other-%d.txt" % n), text(900 + n, 3000 + 2000 * n))
        self.tree = tree
        self.store = os.path.join(self.root, b"all.qvs")
        self.index = self.store + b".qvi"
        status, _, err = run("hash", "-q", "-r", tree, "-o", self.store)
        self.assertEqual(status, 0, err)
        self.queries = sorted(os.path.join(tree, name) for name in os.listdir(tree))

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, path, data):
        with open(path, "wb") as f:
            f.write(data)
        return path

    def search(self, *extra):
        match = run("match", "-k", self.store, *extra, *self.queries)
        cluster = run("cluster", *extra, self.store)
        return match, cluster

    def assert_same_as_exact(self, expected_message=None):
        (m_status, m_out, m_err), (c_status, c_out, c_err) = self.search()
        (_, exact_match, _), (_, exact_cluster, _) = self.search("--exact")
        self.assertEqual(m_out, exact_match)
        self.assertEqual(c_out, exact_cluster)
        self.assertEqual((m_status, c_status), (0, 0))
        if expected_message is not None:
            for err in (m_err, c_err):
                self.assertIn(self.index + b": " + expected_message, err)
                self.assertIn(b"searching every record instead", err)
                self.assertEqual(err.count(b".qvi"), 1, err)
        return m_out, c_out

    def test_store_gets_its_index_and_search_equals_the_full_scan(self):
        self.assertTrue(os.path.exists(self.index))
        match, cluster = self.assert_same_as_exact()
        # The fixture's every family is found whole: 4 copies, 6 families.
        self.assertIn(b"group 6: 4 files", cluster)
        self.assertGreater(match.count(b"\n"), 6 * 16 - 1)
        # The index command writes the same bytes again; convert writes one too.
        with open(self.index, "rb") as f:
            written = f.read()
        os.remove(self.index)
        self.assertEqual(run("index", self.store)[0], 0)
        with open(self.index, "rb") as f:
            self.assertEqual(f.read(), written)
        again = os.path.join(self.root, b"again.qvs")
        self.assertEqual(run("convert", "-o", again, self.store)[0], 0)
        self.assertTrue(os.path.exists(again + b".qvi"))

    def test_stale_damaged_and_cut_indexes_are_reported_and_not_used(self):
        with open(self.index, "rb") as f:
            good = f.read()
        # The store written again (one file fewer) keeps the old index.
        os.remove(self.queries.pop(0))
        self.assertEqual(run("hash", "-q", "-r", self.tree, "-o", self.store)[0], 0)
        self.write(self.index, good)
        self.assert_same_as_exact(b"made for another version of the store")
        self.assertEqual(run("index", self.store)[0], 0)
        with open(self.index, "rb") as f:
            good = f.read()
        cases = [
            ("header", lambda d: d[:20] + bytes([d[20] ^ 1]) + d[21:], b"index header damaged"),
            ("cut", lambda d: d[:len(d) - 9], b"index cut short or extended"),
            ("entries", lambda d: d[:len(d) // 2] + bytes([d[len(d) // 2] ^ 0x40]) + d[len(d) // 2 + 1:],
             b"index block"),
            ("not an index", lambda d: b"x" * len(d), b"not an index"),
        ]
        for name, damage, message in cases:
            with self.subTest(name):
                self.write(self.index, damage(good))
                if name == "entries":
                    # Found when a search reads that block (the whole cluster
                    # reads every block); the candidates the index gave
                    # before are not scored twice.
                    (_, m_out, _), (_, c_out, c_err) = self.search()
                    (_, exact_match, _), (_, exact_cluster, _) = self.search("--exact")
                    self.assertEqual(c_out, exact_cluster)
                    self.assertEqual(m_out, exact_match)
                    self.assertIn(self.index + b": index block", c_err)
                    self.assertIn(b"damaged (checksum mismatch); searching every record instead", c_err)
                else:
                    self.assert_same_as_exact(message)

    def test_exact_and_low_thresholds_leave_the_index_alone(self):
        self.write(self.index, b"garbage")
        for args in (("--exact",), ("--exact", "-t", "70")):
            status, _, err = run("cluster", *args, self.store)
            self.assertEqual((status, err.count(b".qvi")), (0, 0), err)
        # Below the thresholds the keys were chosen for, every record is scored.
        self.write(self.index, b"garbage")
        status, out, err = run("cluster", "-t", "40", self.store)
        self.assertEqual((status, err.count(b".qvi")), (0, 0), err)
        self.assertEqual(out, run("cluster", "--exact", "-t", "40", self.store)[1])

    def test_index_command_errors(self):
        text_store = os.path.join(self.root, b"lines.qv")
        status, out, _ = run("hash", "-q", self.queries[0])
        self.write(text_store, out)
        missing = os.path.join(self.root, b"missing.qvs")
        status, _, err = run("index", text_store, missing, self.store)
        self.assertEqual(status, 1)
        self.assertIn(text_store + b": not a binary store", err)
        self.assertIn(missing + b": ", err)
        self.assertFalse(os.path.exists(text_store + b".qvi"))
        self.assertTrue(os.path.exists(self.index))
        for args in (("index", "-t", "70", self.store), ("index", "-o", b"x", self.store),
                     ("hash", "--exact", self.queries[0]), ("index",)):
            status, _, err = run(*args)
            self.assertEqual(status, 2, args)


if __name__ == "__main__":
    unittest.main()

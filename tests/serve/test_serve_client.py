"""quorvelin_tools.Client against a server this test starts on a free port of 127.0.0.1 and stops: every call
gives what the API gives, and every refusal is a ServerError with the server's status and reason."""

import io
import os
import shutil
import tempfile
import unittest

import quorvelin_tools as qt

from serve_support import Server, make_store, text

READER = "reader-token-0123456789"
WRITER = "writer-token-0123456789"


class ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="client")
        cls.store, cls.files = make_store(cls.folder, 8)
        tokens = os.path.join(cls.folder, "tokens")
        with open(tokens, "w") as f:
            f.write("read %s\nwrite %s\n" % (READER, WRITER))
        os.chmod(tokens, 0o600)
        cls.server = Server("-k", cls.store, "--token-file", tokens, "--max-body", "1000000")
        cls.url = "http://127.0.0.1:%d" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        try:
            assert cls.server.stop() == 0
        finally:
            shutil.rmtree(cls.folder)

    def data(self, index):
        with open(self.files[index], "rb") as f:
            return f.read()

    def test_each_call_gives_the_server_s_answer(self):
        client = qt.Client(self.url + "/", token=WRITER)
        data = self.data(3)
        fingerprint = qt.hash(data)
        # The server's fingerprint is the package's own, in base64.
        hashed = client.hash(data, name="three.txt")
        self.assertEqual(qt.from_text(hashed["fingerprint"]), fingerprint)
        self.assertEqual(hashed["line"], qt.to_text(fingerprint, "three.txt"))
        # A file object goes in chunks, as it is read.
        self.assertEqual(client.hash(io.BytesIO(data))["fingerprint"], hashed["fingerprint"])

        for query in ({"data": data}, {"data": io.BytesIO(data)}, {"fingerprint": fingerprint},
                      {"fingerprint": hashed["fingerprint"]}, {"fingerprint": hashed["line"]}):
            with self.subTest(query=type(next(iter(query.values()))).__name__):
                answer = client.similar(**query, limit=2)
                self.assertEqual(answer["results"][0], {"id": 3, "path": self.files[3], "score": 100})
                self.assertLessEqual(len(answer["results"]), 2)
        everything = client.similar(data, threshold=0, limit=10000)["results"]
        self.assertEqual(len(everything), len(self.files))
        contained = client.similar(data[:len(data) * 3 // 5], containment=True)["results"][0]
        self.assertEqual((contained["id"], contained["containment"]["side"]), (3, "inside"))

        other = qt.hash(self.data(5))
        self.assertEqual(client.compare(fingerprint, other), qt.compare(fingerprint, other))
        self.assertEqual(client.compare(hashed["fingerprint"], fingerprint), 100)

        added = client.add(qt.hash(text(4242, 20000)), "added/by-client.txt")
        self.assertEqual(added, {"added": "added/by-client.txt", "id": len(self.files)})
        from_file = client.add(data=io.BytesIO(text(4343, 20000)), path="added/file.txt")
        self.assertEqual(client.get(from_file["id"])["path"], "added/file.txt")
        item = client.get(3)
        self.assertEqual((item["path"], qt.from_text(item["fingerprint"])), (self.files[3], fingerprint))
        self.assertEqual(client.health(), {"status": "ok"})
        self.assertGreaterEqual(client.stats()["added"], 2)

    def test_items_carry_metadata_are_deleted_and_go_in_bulk(self):
        client = qt.Client(self.url, token=WRITER)
        digest = "ab" * 32
        added = client.add(qt.hash(text(5151, 20000)), "meta/a.txt", sha256=digest, tags={"case": 17})
        item = client.get(added["id"])
        self.assertEqual((item["sha256"], item["tags"]), (digest, {"case": 17}))
        again = client.add(qt.hash(text(5252, 20000)), "meta/other.txt", sha256=digest.upper())
        self.assertEqual(again, {"added": "meta/other.txt", "id": added["id"], "existed": True})
        from_file = client.add(data=text(5353, 20000), path="meta/file.txt", tags={"k": "v"})
        self.assertEqual(client.get(from_file["id"])["tags"], {"k": "v"})

        fingerprints = [qt.hash(self.data(k)) for k in range(3)]
        lines = list(client.bulk_add([{"fingerprint": fingerprints[0], "path": "bulk/0"},
                                      {"fingerprint": fingerprints[0], "path": "bulk/0"},
                                      {"fingerprint": "@@@", "path": "bulk/bad"},
                                      {"fingerprint": fingerprints[1], "path": "bulk/1", "tags": {"n": 1}}]))
        self.assertEqual([(line["line"], line["status"]) for line in lines], [(1, 201), (2, 200), (3, 400), (4, 201)])
        self.assertEqual(lines[0]["id"], lines[1]["id"])
        self.assertEqual(client.get(lines[3]["id"])["tags"], {"n": 1})

        answered = list(client.bulk_similar(fingerprints + ["@@@"], threshold=90))
        self.assertEqual([line["line"] for line in answered], [1, 2, 3, 4])
        for k, line in enumerate(answered[:3]):
            self.assertEqual(line["results"], client.similar(fingerprint=fingerprints[k], threshold=90)["results"])
        self.assertEqual(answered[3]["status"], 400)

        self.assertEqual(client.delete(lines[0]["id"]), {"deleted": lines[0]["id"]})
        with self.assertRaises(qt.ServerError) as caught:
            client.get(lines[0]["id"])
        self.assertEqual(caught.exception.status, 404)

        seen = []
        page = client.items(limit=4)
        while True:
            seen += [item["id"] for item in page["items"]]
            if "next" not in page:
                break
            page = client.items(after=page["next"], limit=4)
        self.assertEqual(seen, sorted(set(seen)))
        self.assertEqual(len(seen), page["total"])
        self.assertNotIn(lines[0]["id"], seen)
        self.assertIn(lines[3]["id"], seen)

    def test_refusals_are_server_errors_with_the_server_s_reason(self):
        writer = qt.Client(self.url, token=WRITER)
        cases = [
            # what, call, status, words in the message
            ("no token", lambda: qt.Client(self.url).stats(), 401, "token"),
            ("a wrong token", lambda: qt.Client(self.url, token="nope-0123456789abcdef").stats(), 401, "token"),
            ("a read token adding", lambda: qt.Client(self.url, token=READER).add(qt.hash(self.data(1)), "x"), 403,
             "write token"),
            ("no such item", lambda: writer.get(999), 404, "no item"),
            ("a read token deleting", lambda: qt.Client(self.url, token=READER).delete(1), 403, "write token"),
            ("deleting an unknown item", lambda: writer.delete(999999), 404, "no item"),
            ("tags over the bound", lambda: writer.add(qt.hash(self.data(1)), "x", tags={"k": "v" * 5000}), 413,
             "tags"),
            ("bulk with a read token", lambda: qt.Client(self.url, token=READER).bulk_add([]), 403, "write token"),
            ("a threshold out of range", lambda: writer.similar(self.data(1), threshold=101), 400, "threshold"),
            ("a fingerprint that is not one", lambda: writer.compare("@@@", "@@@"), 400, "base64"),
            ("an empty file", lambda: writer.hash(b""), 400, "empty"),
            ("a file over the limit", lambda: writer.hash(io.BytesIO(b"z" * 1000001)), 413, "limit"),
            ("a stored line with no path", lambda: writer.add(qt.hash(self.data(1))), 400, "path"),
        ]
        for what, call, status, words in cases:
            with self.subTest(what):
                with self.assertRaises(qt.ServerError) as caught:
                    call()
                self.assertEqual(caught.exception.status, status)
                self.assertIn(words, caught.exception.message)
                self.assertIn(str(status), str(caught.exception))
        # Read tokens read.
        self.assertEqual(qt.Client(self.url, token=READER).get(0)["path"], self.files[0])

    def test_misuse_is_refused_before_a_request(self):
        client = qt.Client(self.url, token=WRITER)
        for call in (lambda: client.similar(), lambda: client.similar(b"x", fingerprint="y"),
                     lambda: client.add(), lambda: client.add(data=b"x")):
            with self.subTest():
                self.assertRaises(TypeError, call)
        self.assertRaises(ValueError, qt.Client, "127.0.0.1:8080")

    def test_a_server_that_is_not_there_is_an_os_error(self):
        with self.assertRaises(OSError):
            qt.Client("http://127.0.0.1:9", timeout=5).health()


if __name__ == "__main__":
    unittest.main()

"""Items over real HTTP on 127.0.0.1: their SHA-256 and tags, adds of an item already present, deletion, the
cursor over them, bulk search and add as JSON lines, and their ids across kill -9, SIGHUP, journals of earlier
versions and convert."""

import hashlib
import json
import os
import shutil
import signal
import tempfile
import threading
import time
import unittest

from serve_support import Server, make_store, run, text

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
AS_JSON = {"Content-Type": "application/json"}
AS_LINES = {"Content-Type": "application/x-ndjson"}


def lines_of(values):
    return b"".join(json.dumps(value).encode() + b"\n" for value in values)


class ItemsTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="items")
        self.store, self.files = make_store(self.folder, 6)
        self.journal = self.store + ".journal"

    def tearDown(self):
        shutil.rmtree(self.folder)

    def fingerprint(self, seed):
        path = os.path.join(self.folder, "q%d.txt" % seed)
        with open(path, "wb") as f:
            f.write(text(seed, 15000))
        status, out, err = run("hash", path)
        self.assertEqual(status, 0, err)
        return out.decode().split(" ")[1]

    def bulk(self, server, route, values, headers=AS_LINES):
        """The status, the Transfer-Encoding and the answer's lines of a bulk request."""
        connection = server.connection()
        try:
            connection.request("POST", route, body=values if isinstance(values, bytes) else lines_of(values),
                               headers=headers)
            response = connection.getresponse()
            data = response.read()
            if response.getheader("Content-Type", "").startswith("application/x-ndjson"):
                data = [json.loads(line) for line in data.splitlines()]
            else:
                data = json.loads(data)
            return response.status, response.getheader("Transfer-Encoding"), data
        finally:
            connection.close()

    def ids_listed(self, server, limit=2):
        """Every item's id and path, walked page by page with the cursor, and the total the first page gave."""
        listed = []
        status, page = server.request("GET", "/v1/items?limit=%d" % limit)
        self.assertEqual(status, 200, page)
        total = page["total"]
        while True:
            listed += [(item["id"], item["path"]) for item in page["items"]]
            if "next" not in page:
                break
            self.assertEqual(page["next"], page["items"][-1]["id"])
            status, page = server.request("GET", "/v1/items?limit=%d&after=%d" % (limit, page["next"]))
            self.assertEqual(status, 200, page)
        return listed, total

    def similar_ids(self, server, fingerprint):
        status, answer = server.post_json("/v1/similar?threshold=100", {"fingerprint": fingerprint})
        self.assertEqual(status, 200, answer)
        return [result["id"] for result in answer["results"]]


class Metadata(ItemsTest):
    def test_sha256_and_tags_come_back_and_the_same_item_keeps_its_id(self):
        data = text(4040, 20000)
        digest = hashlib.sha256(data).hexdigest()
        with Server("-k", self.store) as server:
            status, added = server.request("POST", "/v1/items?path=up/a.bin&tags=" + "%7B%22case%22%3A17%7D", data)
            self.assertEqual(status, 201, added)
            self.assertEqual(added["id"], 6)
            status, item = server.request("GET", "/v1/items/6")
            self.assertEqual((item["sha256"], item["tags"]), (digest, {"case": 17}))
            _, found = server.request("POST", "/v1/similar?threshold=100", data)
            self.assertEqual(found["results"], [{"id": 6, "path": "up/a.bin", "score": 100, "sha256": digest,
                                                 "tags": {"case": 17}}])

            fingerprint = self.fingerprint(5)
            # (what, body, status, id): the same SHA-256 is the same item whatever else differs; without one,
            # the same fingerprint and path are.
            cases = [
                ("the same bytes under another path", {"fingerprint": item["fingerprint"], "path": "other",
                                                       "sha256": digest.upper()}, 200, 6),
                ("a new fingerprint and path", {"fingerprint": fingerprint, "path": "p/one"}, 201, 7),
                ("the same fingerprint and path", {"fingerprint": fingerprint, "path": "p/one"}, 200, 7),
                ("the same fingerprint, another path", {"fingerprint": fingerprint, "path": "p/two"}, 201, 8),
                ("the same fingerprint and path, a SHA-256", {"fingerprint": fingerprint, "path": "p/one",
                                                             "sha256": "0" * 64}, 201, 9),
                ("that SHA-256 again", {"fingerprint": fingerprint, "path": "p/three", "sha256": "0" * 64}, 200, 9),
            ]
            for what, body, expected, expected_id in cases:
                with self.subTest(what):
                    status, answer = server.post_json("/v1/items", body)
                    self.assertEqual((status, answer["id"]), (expected, expected_id), answer)
                    self.assertEqual(answer.get("existed", False), expected == 200)
            self.assertEqual(server.request("GET", "/v1/stats")[1]["added"], 4)

    def test_the_same_item_added_at_once_by_many_clients_is_added_once(self):
        fingerprint = self.fingerprint(8)
        answers = []
        with Server("-k", self.store) as server:
            def add(k):
                body = {"fingerprint": fingerprint, "path": "race/%d" % (k % 2), "sha256": "e" * 64}
                if k % 3 == 0:
                    status, _, lines = self.bulk(server, "/v1/bulk/items", [body])
                    answers.append((lines[0]["status"], lines[0]["id"]))
                else:
                    status, answer = server.post_json("/v1/items", body)
                    answers.append((status, answer["id"]))
            threads = [threading.Thread(target=add, args=(k,)) for k in range(24)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(sorted(answers), [(200, 6)] * 23 + [(201, 6)])
            self.assertEqual(server.request("GET", "/v1/stats")[1]["added"], 1)

    def test_bad_items_are_refused_and_nothing_is_stored(self):
        fingerprint = self.fingerprint(6)
        with Server("-k", self.store) as server:
            status, _ = server.post_json("/v1/items", {"fingerprint": fingerprint, "path": "kept"})
            self.assertEqual(status, 201)
            size = os.path.getsize(self.journal)
            cases = [
                # what, method, path, body, headers, status, words
                ("tags over 4096 bytes", "POST", "/v1/items",
                 {"fingerprint": fingerprint, "path": "x", "tags": {"k": "v" * 4100}}, AS_JSON, 413, "4096"),
                ("tags over 4096 bytes on a file", "POST", "/v1/items?path=x&tags=" + "%7B%22k%22%3A%22" + "v" * 4100
                 + "%22%7D", text(1, 9000), {}, 413, "4096"),
                ("tags not an object", "POST", "/v1/items", {"fingerprint": fingerprint, "path": "x", "tags": [1]},
                 AS_JSON, 400, "object"),
                ("tags not JSON on a file", "POST", "/v1/items?path=x&tags=%7B", text(1, 9000), {}, 400, "tags"),
                ("a SHA-256 of 63 digits", "POST", "/v1/items", {"fingerprint": fingerprint, "path": "x",
                                                                 "sha256": "a" * 63}, AS_JSON, 400, "sha256"),
                ("a SHA-256 not hexadecimal", "POST", "/v1/items", {"fingerprint": fingerprint, "path": "x",
                                                                    "sha256": "g" * 64}, AS_JSON, 400, "sha256"),
                ("deleting an unknown id", "DELETE", "/v1/items/999", None, {}, 404, "no item"),
                ("deleting an id past 2^53", "DELETE", "/v1/items/9007199254740993", None, {}, 404, "no item"),
                ("deleting what is not an id", "DELETE", "/v1/items/x", None, {}, 404, "no item"),
                ("a cursor that is not an id", "GET", "/v1/items?after=-1", None, {}, 400, "after"),
                ("a page over 10,000", "GET", "/v1/items?limit=10001", None, {}, 400, "limit"),
                ("PUT on an item", "PUT", "/v1/items/1", None, {}, 405, "GET, DELETE"),
            ]
            for what, method, path, body, headers, expected, words in cases:
                with self.subTest(what):
                    sent = json.dumps(body).encode() if isinstance(body, dict) else body
                    status, answer = server.request(method, path, sent, headers)
                    self.assertEqual(status, expected, answer)
                    self.assertIn(words, answer["error"])
            self.assertEqual(os.path.getsize(self.journal), size)
            stats = server.request("GET", "/v1/stats")[1]
            self.assertEqual((stats["records"], stats["added"], stats["deleted"], stats["server_errors"]),
                             (7, 1, 0, 0))


class Deletion(ItemsTest):
    def test_deleted_items_stay_deleted_across_kill_reload_and_convert(self):
        first, second = self.fingerprint(1), self.fingerprint(2)
        with Server("-k", self.store) as server:
            for fingerprint, path in ((first, "a/first"), (second, "a/second")):
                status, answer = server.post_json("/v1/items", {"fingerprint": fingerprint, "path": path})
                self.assertEqual(status, 201, answer)
            self.assertEqual(self.similar_ids(server, first), [6])
            # An added item and a stored one, each deleted once; the second time is 404.
            for item in (6, 2):
                status, answer = server.request("DELETE", "/v1/items/%d" % item)
                self.assertEqual((status, answer), (200, {"deleted": item}))
                status, answer = server.request("DELETE", "/v1/items/%d" % item)
                self.assertEqual(status, 404, answer)
                self.assertEqual(server.request("GET", "/v1/items/%d" % item)[0], 404)
            self.assertEqual(self.similar_ids(server, first), [])
            _, stored_copy = server.request("POST", "/v1/similar?threshold=100", open(self.files[2], "rb").read())
            self.assertEqual(stored_copy["results"], [])
            listed, total = self.ids_listed(server)
            self.assertEqual([item for item, _ in listed], [0, 1, 3, 4, 5, 7])
            self.assertEqual(total, 6)
            # Added again, what was deleted is a new item.
            status, answer = server.post_json("/v1/items", {"fingerprint": first, "path": "a/first"})
            self.assertEqual((status, answer["id"]), (201, 8))
            server.stop(signal.SIGKILL)
        with Server("-k", self.store) as server:
            self.assertEqual(self.ids_listed(server), (listed + [(8, "a/first")], 7))
            self.assertEqual(self.similar_ids(server, first), [8])
            self.assertEqual(server.request("GET", "/v1/items/6")[0], 404)
            server.process.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 30
            while server.log().count("serving") < 2 and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(self.ids_listed(server), (listed + [(8, "a/first")], 7))
            self.assertEqual(server.stop(), 0)
        # convert leaves out what was deleted, of the store and of the journal.
        folded = os.path.join(self.folder, "folded.qvs")
        status, _, err = run("convert", "-o", folded, self.store)
        self.assertEqual(status, 0, err)
        self.assertIn(b"2 added records folded in, 1 deleted records left out", err)
        status, out, err = run("convert", folded)
        self.assertEqual(status, 0, err)
        paths = [line.split(" ", 2)[2] for line in out.decode().splitlines()]
        self.assertEqual(sorted(paths), sorted([self.files[k] for k in (0, 1, 3, 4, 5)] + ["a/second", "a/first"]))
        self.assertIn(b"not written", err)


class Ids(ItemsTest):
    def test_a_journal_of_an_earlier_version_keeps_its_ids_and_new_ones_follow(self):
        shutil.copy(os.path.join(SOURCE, "fuzz", "corpus", "journal", "two-entries"), self.journal)
        with Server("-k", self.store) as server:
            old = [(6, "added one"), (7, "added\\ntwo")]
            self.assertEqual(self.ids_listed(server)[0][6:], old)
            status, answer = server.post_json("/v1/items", {"fingerprint": self.fingerprint(3), "path": "new"})
            self.assertEqual((status, answer["id"]), (201, 8))
            self.assertEqual(server.request("DELETE", "/v1/items/7")[0], 200)
            server.stop(signal.SIGKILL)
        with Server("-k", self.store) as server:
            self.assertEqual(self.ids_listed(server)[0][6:], [(6, "added one"), (8, "new")])
            self.assertEqual(server.stop(), 0)

    def test_stores_grown_over_the_journal_s_ids_are_refused(self):
        with Server("-k", self.store) as server:
            status, answer = server.post_json("/v1/items", {"fingerprint": self.fingerprint(4), "path": "added"})
            self.assertEqual((status, answer["id"]), (201, 6))
            # A larger store replaces the first: its record 6 would take the added item's id.
            bigger, _ = make_store(os.path.join(self.folder, "big"), 9)
            os.replace(bigger, self.store)
            server.process.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 30
            while "still serving the stores loaded before" not in server.log() and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertIn("fold the journal", server.log())
            self.assertEqual(server.request("GET", "/v1/items/6")[1]["path"], "added")
            self.assertEqual(server.request("GET", "/v1/stats")[1]["stored"], 6)
            self.assertEqual(server.stop(), 0)
        status, _, err = run("serve", "-k", self.store, "--listen", "127.0.0.1:0")
        self.assertEqual(status, 1)
        self.assertIn(b"fold the journal", err)


class Folding(ItemsTest):
    def items_read(self, server):
        """Every item as GET /v1/items/ID answers it, by id."""
        return {item: server.request("GET", "/v1/items/%d" % item)[1] for item, _ in self.ids_listed(server, 100)[0]}

    def test_convert_keeps_ids_metadata_and_deletions_and_ids_are_never_given_again(self):
        data = text(4040, 20000)
        digest = hashlib.sha256(data).hexdigest()
        with Server("-k", self.store) as server:
            status, added = server.request("POST", "/v1/items?path=up/a.bin&tags=%7B%22case%22%3A17%7D", data)
            self.assertEqual((status, added["id"]), (201, 6))
            for seed, path, expected in ((1, "a/first", 7), (2, "a/second", 8)):
                status, answer = server.post_json("/v1/items", {"fingerprint": self.fingerprint(seed), "path": path})
                self.assertEqual((status, answer["id"]), (201, expected))
            # The last id given and a stored record's are deleted.
            for item in (8, 2):
                self.assertEqual(server.request("DELETE", "/v1/items/%d" % item)[0], 200)
            before = self.items_read(server)
            self.assertEqual(server.stop(), 0)
        self.assertEqual(sorted(before), [0, 1, 3, 4, 5, 6, 7])

        # A text store numbers its records in its order: it cannot keep the journal's ids.
        status, _, err = run("convert", "-o", os.path.join(self.folder, "folded.qv"), self.store)
        self.assertEqual(status, 1)
        self.assertIn(b"only a binary store", err)
        folded = os.path.join(self.folder, "folded.qvs")
        status, _, err = run("convert", "-o", folded, self.store)
        self.assertEqual(status, 0, err)

        with Server("-k", folded) as server:
            self.assertEqual(self.items_read(server), before)
            self.assertEqual(server.request("GET", "/v1/stats")[1]["records"], 7)
            for item in (2, 8):
                self.assertEqual(server.request("GET", "/v1/items/%d" % item)[0], 404)
            _, found = server.request("POST", "/v1/similar?threshold=100", data)
            self.assertEqual(found["results"], [{"id": 6, "path": "up/a.bin", "score": 100, "sha256": digest,
                                                 "tags": {"case": 17}}])
            # The same bytes are the folded item; new ones take an id none ever had, 8 included.
            status, answer = server.request("POST", "/v1/items?path=elsewhere", data)
            self.assertEqual((status, answer["id"], answer.get("existed")), (200, 6, True))
            status, answer = server.post_json("/v1/items", {"fingerprint": self.fingerprint(3), "path": "new"})
            self.assertEqual((status, answer["id"]), (201, 9))
            self.assertEqual(server.request("DELETE", "/v1/items/6")[0], 200)
            status, answer = server.request("POST", "/v1/items?path=again", data)
            self.assertEqual((status, answer["id"]), (201, 10))
            after = self.items_read(server)
            self.assertEqual(server.stop(), 0)

        # Beside another store, whose records would be numbered with ids given before (8 among them), it is refused.
        status, _, err = run("serve", "-k", folded, "-k", self.store, "--listen", "127.0.0.1:0")
        self.assertEqual(status, 1)
        self.assertIn(b"serve a store that keeps ids alone", err)

        # A store that keeps ids, folded again with its own journal, keeps them too.
        refolded = os.path.join(self.folder, "refolded.qvs")
        status, _, err = run("convert", "-o", refolded, folded)
        self.assertEqual(status, 0, err)
        with Server("-k", refolded) as server:
            self.assertEqual(self.items_read(server), after)
            self.assertEqual(server.request("GET", "/v1/items/6")[0], 404)
            status, answer = server.post_json("/v1/items", {"fingerprint": self.fingerprint(4), "path": "newer"})
            self.assertEqual((status, answer["id"]), (201, 11))
            self.assertEqual(server.stop(), 0)


class Bulk(ItemsTest):
    def test_bulk_search_answers_each_line_as_one_search_does(self):
        queries = [self.fingerprint(k) for k in range(3)]
        stored = open(os.path.join(self.files[1]), "rb").read()
        with Server("-k", self.store, "--max-body", "200000") as server:
            _, hashed = server.request("POST", "/v1/hash", stored)
            sent = b"".join([
                lines_of([{"fingerprint": hashed["fingerprint"]}, {"fingerprint": queries[0]}]),
                b"\n  \n",                   # blank lines are passed over, but counted
                b"{\"fingerprint\": 3\n",    # malformed
                lines_of([{"fingerprint": "@@@"}, {"path": "x"}, {"fingerprint": queries[1]}]),
                json.dumps({"fingerprint": queries[2]}).encode(),  # the last line without its end
            ])
            status, framing, answered = self.bulk(server, "/v1/bulk/similar?threshold=0&limit=3", sent)
            self.assertEqual((status, framing), (200, "chunked"))
            self.assertEqual([line["line"] for line in answered], [1, 2, 5, 6, 7, 8, 9])
            self.assertEqual([line.get("status") for line in answered], [None, None, 400, 400, 400, None, None])
            self.assertIn("malformed JSON", answered[2]["error"])
            self.assertIn("fingerprint", answered[4]["error"])
            for line, fingerprint in zip([answered[0], answered[1], answered[5], answered[6]],
                                         [hashed["fingerprint"]] + queries):
                _, one = server.post_json("/v1/similar?threshold=0&limit=3", {"fingerprint": fingerprint})
                self.assertEqual((line["results"], line["total"]), (one["results"], one["total"]))
            self.assertEqual(answered[0]["results"][0]["id"], 1)

            # Refused as a whole: not JSON lines, past --max-body, a parameter out of range.
            cases = [(b"{}\n", {"Content-Type": "text/plain"}, 415), (b"{}\n" * 70000, AS_LINES, 413),
                     (b"{}\n", AS_LINES, 400)]
            for body, headers, expected in cases:
                with self.subTest(expected=expected):
                    route = "/v1/bulk/similar" + ("?limit=x" if expected == 400 else "")
                    status, _, answer = self.bulk(server, route, body, headers)
                    self.assertEqual(status, expected, answer)
            self.assertEqual(server.request("GET", "/v1/stats")[1]["server_errors"], 0)

    def test_bulk_add_answers_each_line_and_stores_only_the_good_ones(self):
        fingerprints = [self.fingerprint(k) for k in range(4)]
        tokens = os.path.join(self.folder, "tokens")
        with open(tokens, "w") as f:
            f.write("read reader-token-0123456789\nwrite writer-token-0123456789\n")
        os.chmod(tokens, 0o600)
        writer = dict(AS_LINES, Authorization="Bearer writer-token-0123456789")
        reader = dict(AS_LINES, Authorization="Bearer reader-token-0123456789")
        items = [
            {"fingerprint": fingerprints[0], "path": "b/0", "tags": {"batch": 1}},
            {"fingerprint": fingerprints[0], "path": "b/0"},                       # the line before: 200
            {"fingerprint": fingerprints[1], "path": "b/1", "tags": {"k": "v" * 5000}},  # 413
            {"fingerprint": fingerprints[1]},                                      # no path: 400
            {"fingerprint": fingerprints[2], "path": "b/2", "sha256": "1" * 64},
            {"fingerprint": fingerprints[3], "path": "b/3", "sha256": "1" * 64},   # that SHA-256: 200
        ]
        with Server("-k", self.store, "--token-file", tokens) as server:
            status, _, answer = self.bulk(server, "/v1/bulk/items", items, reader)
            self.assertEqual(status, 403, answer)
            self.assertEqual(os.path.getsize(self.journal), 8)
            status, _, answered = self.bulk(server, "/v1/bulk/items", items, writer)
            self.assertEqual(status, 200)
            self.assertEqual([(line["line"], line["status"], line.get("id")) for line in answered],
                             [(1, 201, 6), (2, 200, 6), (3, 413, None), (4, 400, None), (5, 201, 7), (6, 200, 7)])
            # Sent again, every good line finds its item.
            _, _, again = self.bulk(server, "/v1/bulk/items", items, writer)
            self.assertEqual([line.get("id") for line in again], [6, 6, None, None, 7, 7])
            self.assertEqual(server.request("GET", "/v1/stats", headers=writer)[1]["added"], 2)
            server.stop(signal.SIGKILL)
        with Server("-k", self.store, "--token-file", tokens) as server:
            status, item = server.request("GET", "/v1/items/6", headers=writer)
            self.assertEqual((status, item["path"], item["tags"]), (200, "b/0", {"batch": 1}))
            self.assertEqual(server.request("GET", "/v1/items/7", headers=writer)[1]["sha256"], "1" * 64)
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()

"""The server's JSON API through real HTTP on 127.0.0.1: every endpoint, the
refusals, clients that misbehave, the journal across kill -9, the token and
SIGHUP."""

import base64
import http.client
import hashlib
import json
import os
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import unittest

from serve_support import CURL_BOUNDARY, Server, make_store, multipart, run, text


class ServeTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="serve")
        self.store, self.files = make_store(self.folder, 12)

    def tearDown(self):
        shutil.rmtree(self.folder)

    def stored_line(self, path):
        status, out, err = run("hash", path)
        self.assertEqual(status, 0, err)
        return out.decode().rstrip("\n")


class Endpoints(ServeTest):
    def test_every_endpoint(self):
        with Server("-k", self.store) as server:
            line = self.stored_line(self.files[3])
            fingerprint = line.split(" ")[1]
            with open(self.files[3], "rb") as f:
                data = f.read()

            # hash: the same fingerprint as the tool's, in both forms.
            status, answer = server.request("POST", "/v1/hash?name=" + "x.txt", data)
            self.assertEqual(status, 200, answer)
            self.assertEqual(answer["fingerprint"], fingerprint)
            self.assertEqual(answer["line"], "qv2 %s x.txt" % fingerprint)
            self.assertEqual(answer["length"], len(data))

            # similar, from raw bytes and from a fingerprint, base64 or a stored line.
            raw_status, raw = server.request("POST", "/v1/similar?limit=3", data)
            self.assertEqual(raw_status, 200, raw)
            self.assertEqual(raw["fingerprint"], fingerprint)
            self.assertLessEqual(len(raw["results"]), 3)
            self.assertEqual(raw["results"][0], {"id": 3, "path": self.files[3], "score": 100})
            for given in (fingerprint, line):
                status, answer = server.post_json("/v1/similar?limit=3", {"fingerprint": given})
                self.assertEqual(status, 200, answer)
                self.assertEqual(answer["results"], raw["results"])
            scores = [r["score"] for r in raw["results"]]
            self.assertEqual(scores, sorted(scores, reverse=True))

            # The threshold as match applies it.
            status, answer = server.request("POST", "/v1/similar?threshold=0&limit=10000", data)
            self.assertEqual(len(answer["results"]), len(self.files))
            self.assertEqual((answer["offset"], answer["total"]), (0, len(self.files)))
            # Pages: limit results from offset on, together the whole list in its order, each
            # with the total; past the end, none.
            pages = []
            for offset in range(0, len(self.files) + 3, 3):
                status, page = server.request("POST", "/v1/similar?threshold=0&limit=3&offset=%d" % offset, data)
                self.assertEqual(status, 200, page)
                self.assertEqual((page["offset"], page["total"]), (offset, len(self.files)))
                pages += page["results"]
            self.assertEqual(pages, answer["results"])
            self.assertGreaterEqual(raw["total"], len(raw["results"]))
            status, out, _ = run("match", "-t", "0", "-k", self.store, self.files[3])
            self.assertEqual(len(out.splitlines()), len(self.files))

            # compare: the score the tool gives.
            other = self.stored_line(self.files[5]).split(" ")[1]
            status, answer = server.post_json("/v1/compare", {"a": fingerprint, "b": other})
            self.assertEqual(status, 200, answer)
            _, out, _ = run("compare", self.files[3], self.files[5])
            self.assertEqual(answer["score"], int(out.split(b"\t")[0]))

            # items: added, found by searches, shown by id.
            extra = os.path.join(self.folder, "extra.txt")
            with open(extra, "wb") as f:
                f.write(text(999, 20000))
            extra_fp = self.stored_line(extra).split(" ")[1]
            status, answer = server.post_json("/v1/items", {"fingerprint": extra_fp, "path": "added/extra.txt"})
            self.assertEqual(status, 201, answer)
            self.assertEqual(answer, {"added": "added/extra.txt", "id": len(self.files)})
            status, answer = server.post_json("/v1/similar", {"fingerprint": extra_fp})
            self.assertEqual(answer["results"][0], {"id": len(self.files), "path": "added/extra.txt", "score": 100})
            status, answer = server.request("GET", "/v1/items/%d" % len(self.files))
            self.assertEqual((status, answer["path"], answer["fingerprint"]), (200, "added/extra.txt", extra_fp))
            status, answer = server.request("GET", "/v1/items/0")
            self.assertEqual(answer["path"], self.files[0])

            status, answer = server.request("GET", "/v1/health")
            self.assertEqual((status, answer), (200, {"status": "ok"}))
            status, answer = server.request("GET", "/v1/stats")
            self.assertEqual(status, 200)
            self.assertEqual((answer["records"], answer["stored"], answer["added"], answer["index"]),
                             (len(self.files) + 1, len(self.files), 1, False))
            self.assertGreaterEqual(answer["requests"], 8)
            self.assertGreater(answer["latency_ms"]["p99"], 0)

            status, page = server.request("GET", "/")
            self.assertEqual(status, 200)
            self.assertIn(b"<title>", page)
            for asset in ("/page.js", "/page.css"):
                self.assertEqual(server.request("GET", asset)[0], 200)
            self.assertEqual(server.stop(), 0)

    def test_containment(self):
        with Server("-k", self.store) as server:
            with open(self.files[3], "rb") as f:
                data = f.read()
            cases = [
                ("a part of a stored file", data[:len(data) * 3 // 5], "inside"),
                ("a stored file with more appended", data + data[:len(data) // 2][::-1], "holds"),
                ("unrelated bytes", bytes(range(256)) * 40, None),
            ]
            for what, query, side in cases:
                with self.subTest(what):
                    status, answer = server.request("POST", "/v1/similar?containment=1", query)
                    self.assertEqual(status, 200, answer)
                    if side is None:
                        self.assertEqual(answer["results"], [])
                        continue
                    first = answer["results"][0]
                    self.assertEqual((first["id"], first["path"], first["containment"]["side"]),
                                     (3, self.files[3], side))
                    self.assertGreaterEqual(first["containment"]["share"], 90)
                    self.assertGreaterEqual(first["containment"]["significance"], 12)
                    self.assertNotIn("score", first)
            status, answer = server.request("POST", "/v1/similar?containment=1&limit=1", data)
            self.assertEqual(len(answer["results"]), 1)
            status, answer = server.request("POST", "/v1/similar?containment=2", data)
            self.assertEqual(status, 400, answer)
            self.assertIn("containment", answer["error"])

    def test_refusals(self):
        big_json = json.dumps({"fingerprint": "A" * (2 << 20)}).encode()
        with Server("-k", self.store, "--max-body", "100000") as server:
            line = self.stored_line(self.files[0])
            json_type = {"Content-Type": "application/json"}
            cases = [
                # method, path, body, headers, status, words in the reason
                ("POST", "/v1/similar", b"{not json", json_type, 400, "malformed JSON"),
                ("POST", "/v1/similar", b"[1, 2]", json_type, 400, '"fingerprint"'),
                ("POST", "/v1/similar", b'{"fingerprint": 7}', json_type, 400, "string"),
                ("POST", "/v1/similar", b'{"fingerprint": "@@@"}', json_type, 400, "base64"),
                ("POST", "/v1/similar", json.dumps({"fingerprint": base64.b64encode(b"B\x01junk").decode()}).encode(),
                 json_type, 400, "decode"),
                ("POST", "/v1/similar?threshold=101", b"x" * 1000, {}, 400, "threshold"),
                ("POST", "/v1/similar?limit=ten", b"x" * 1000, {}, 400, "limit"),
                ("POST", "/v1/similar?offset=-1", b"x" * 1000, {}, 400, "offset"),
                ("POST", "/v1/similar", b"", {}, 400, "empty"),
                ("POST", "/v1/hash", b"x" * 100001, {}, 413, "limit"),
                ("POST", "/v1/similar", big_json, json_type, 413, "JSON"),
                ("POST", "/v1/compare", b"{}", {}, 415, "JSON"),
                ("POST", "/v1/compare", json.dumps({"a": line.split(" ")[1]}).encode(), json_type, 400, '"b"'),
                ("POST", "/v1/items", json.dumps({"fingerprint": line.split(" ")[1]}).encode(), json_type, 400,
                 '"path"'),
                ("POST", "/v1/items", json.dumps({"fingerprint": line.split(" ")[1], "path": "a\\q"}).encode(),
                 json_type, 400, "escape"),
                ("GET", "/v1/similar", None, {}, 405, "POST"),
                ("DELETE", "/v1/items", None, {}, 405, "POST"),
                ("POST", "/v1/stats", b"{}", json_type, 405, "GET"),
                ("GET", "/v1/items/999", None, {}, 404, "no item"),
                ("GET", "/v1/nothing", None, {}, 404, "no such"),
                ("POST", "/v1/nothing", b"{}", json_type, 404, "no such"),
                # A number past a double's range is the client's fault.
                ("POST", "/v1/similar", b'{"fingerprint": 1e999999}', json_type, 400, "malformed JSON"),
                ("POST", "/v1/compare", b'{"a": -1e999999, "b": 1}', json_type, 400, "malformed JSON"),
            ]
            for method, path, body, headers, expected, words in cases:
                with self.subTest(method=method, path=path, body=(body or b"")[:40]):
                    status, answer = server.request(method, path, body, headers)
                    self.assertEqual(status, expected, answer)
                    self.assertIn(words, answer["error"])
            status, answer = server.request("GET", "/v1/similar")
            # Chunked without a length: taken (see Uploads), within the limit.
            status, answer = server.post_framed("/v1/similar", "chunked", b"5\r\nhello\r\n0\r\n\r\n")
            self.assertEqual(status, 200, answer)
            self.assertEqual(server.request("GET", "/v1/health")[0], 200)
            self.assertEqual(server.request("GET", "/v1/stats")[1]["server_errors"], 0)
            self.assertEqual(server.stop(), 0)

    def test_ambiguous_body_framing_is_refused(self):
        # A proxy in front may frame the body by the other header and pass
        # what this server reads as a body on as a request of its own.
        heads = [
            b"Content-Length: 5\r\nContent-Length: 40\r\n",
            b"Content-Length: 5\r\nContent-Length: 5, 40\r\n",
            b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
            b"Content-Length: +5\r\n",
        ]
        with Server("-k", self.store) as server:
            for head in heads:
                with self.subTest(head=head):
                    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as client:
                        client.sendall(b"POST /v1/hash HTTP/1.1\r\nHost: 127.0.0.1\r\n" + head + b"\r\n" +
                                       b"hello" + b"GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                        answer = read_all(client)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer[:200])
                    # Nothing after the refusal is taken for a request.
                    self.assertEqual(answer.count(b"HTTP/1.1 "), 1, answer[:200])
            self.assertEqual(server.stop(), 0)

    def test_a_body_on_a_route_that_takes_none_is_refused_before_it_is_read(self):
        size = 64 << 20
        routes = [("POST", "/v1/items/0", 405), ("PUT", "/v1/similar", 405), ("GET", "/v1/stats", 413),
                  ("POST", "/v1/nothing", 404)]
        with Server("-k", self.store) as server:
            before = peak_memory(server.process.pid)
            answers = {}

            def send(method, path):
                try:
                    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as client:
                        client.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
                                        % (method, path, size)).encode())
                        piece = b"z" * (1 << 20)
                        try:
                            for _ in range(size // len(piece)):
                                client.sendall(piece)
                        except OSError:
                            pass  # the server closed the connection, as it should
                        answers[path] = read_all(client)
                except OSError as error:
                    answers[path] = repr(error).encode()

            threads = [threading.Thread(target=send, args=(method, path)) for method, path, _ in routes]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            for _, path, status in routes:
                self.assertTrue(answers[path].startswith(b"HTTP/1.1 %d " % status), answers[path][:200])
            # The stores are tiny: growth of a few bodies' size means they were held.
            self.assertLess(peak_memory(server.process.pid) - before, 32 << 20)
            self.assertEqual(server.request("GET", "/v1/health")[0], 200)
            self.assertEqual(server.stop(), 0)

    def test_client_gone_mid_upload_and_silent_client(self):
        with Server("-k", self.store) as server:
            for _ in range(20):
                with socket.create_connection(("127.0.0.1", server.port)) as client:
                    client.sendall(b"POST /v1/similar HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n")
                    client.sendall(b"y" * 100000)
            # A client that says nothing holds a thread only until the read times out;
            # meanwhile others are answered.
            silent = socket.create_connection(("127.0.0.1", server.port))
            status, answer = server.request("POST", "/v1/similar", text(1, 10000))
            self.assertEqual(status, 200, answer)
            silent.close()
            self.assertEqual(server.stop(), 0)


class Uploads(ServeTest):
    """Files as the common clients send them: raw with a length, in chunks, as the file part of a multipart body."""

    def forms(self, data, name):
        """(what, body, headers, chunked) for each way a client sends data as a file called name."""
        body, headers = multipart([("file", name, data)])
        with_field, field_headers = multipart([("note", None, b"sent by a form"), ("upload", name, data)],
                                              boundary="----WebKitFormBoundary7MA4YWxkTrZu0gW")
        pieces = [data[k:k + 4096] for k in range(0, len(data), 4096)]
        return [
            ("raw", data, {}, False),
            ("multipart as curl -F sends it", body, headers, False),
            ("multipart from a browser's form, a field first", with_field, field_headers, False),
            ("chunked", pieces, {}, True),
            ("multipart in chunks", [body[k:k + 1000] for k in range(0, len(body), 1000)], headers, True),
        ]

    def send(self, server, method, path, body, headers, chunked):
        if chunked:
            return server.request_chunked(method, path, body, headers)
        return server.request(method, path, body, headers)

    def test_every_form_gives_the_tool_s_fingerprint_on_every_route_that_takes_a_file(self):
        with open(self.files[4], "rb") as f:
            data = f.read()
        fingerprint = self.stored_line(self.files[4]).split(" ")[1]
        with Server("-k", self.store) as server:
            for what, body, headers, chunked in self.forms(data, "sample 4.bin"):
                with self.subTest(what):
                    status, answer = self.send(server, "POST", "/v1/hash", body, headers, chunked)
                    self.assertEqual(status, 200, answer)
                    self.assertEqual((answer["fingerprint"], answer["length"]), (fingerprint, len(data)))
                    # The part's file name names the fingerprint, unless the query names it.
                    named = "sample 4.bin" if "multipart" in what else "upload"
                    self.assertEqual(answer["line"], "qv2 %s %s" % (fingerprint, named))
                    status, answer = self.send(server, "POST", "/v1/hash?name=given", body, headers, chunked)
                    self.assertEqual(answer["line"], "qv2 %s given" % fingerprint)

                    status, answer = self.send(server, "POST", "/v1/similar?limit=1", body, headers, chunked)
                    self.assertEqual(status, 200, answer)
                    self.assertEqual(answer["results"], [{"id": 4, "path": self.files[4], "score": 100}])
            # Added as a file: the part's file name is its path, or the query's path. The same bytes in any
            # form are one item, found again by their SHA-256.
            ids = set()
            for n, (what, body, headers, chunked) in enumerate(self.forms(data, "cases/17/dropper.exe")):
                with self.subTest("added, " + what):
                    path = "" if "multipart" in what else "?path=cases/raw%20x.bin"
                    status, answer = self.send(server, "POST", "/v1/items" + path, body, headers, chunked)
                    self.assertEqual(status, 201 if n == 0 else 200, answer)
                    expected = "cases/17/dropper.exe" if "multipart" in what else "cases/raw x.bin"
                    self.assertEqual(answer["added"], expected)
                    ids.add(answer["id"])
                    status, item = server.request("GET", "/v1/items/%d" % answer["id"])
                    self.assertEqual((item["fingerprint"], item["sha256"]), (fingerprint, hashlib.sha256(data).hexdigest()))
            self.assertEqual(len(ids), 1)
            stats = server.request("GET", "/v1/stats")[1]
            self.assertEqual((stats["added"], stats["client_errors"], stats["server_errors"]), (1, 0, 0))
            self.assertEqual(server.stop(), 0)

    def test_curl_itself(self):
        curl = shutil.which("curl")
        if curl is None:
            self.skipTest("no curl")
        fingerprint = self.stored_line(self.files[2]).split(" ")[1]
        with Server("-k", self.store) as server:
            url = "http://127.0.0.1:%d/v1/hash" % server.port
            for args in (["-F", "file=@" + self.files[2]], ["-F", "comment=x", "-F", "upload=@" + self.files[2]],
                         ["-H", "Transfer-Encoding: chunked", "--data-binary", "@" + self.files[2]],
                         ["--data-binary", "@" + self.files[2]]):
                with self.subTest(args=args[:-1]):
                    done = subprocess.run([curl, "-sS", *args, url], capture_output=True, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(json.loads(done.stdout)["fingerprint"], fingerprint, done.stdout[:200])
            self.assertEqual(server.stop(), 0)

    def test_files_past_the_memory_spool_and_past_the_limit(self):
        # Past 1 MiB an upload of unknown length goes on into a temporary file.
        big = os.path.join(self.folder, "big.txt")
        with open(big, "wb") as f:
            f.write(text(77, 3 << 20))
        with open(big, "rb") as f:
            data = f.read()
        fingerprint = self.stored_line(big).split(" ")[1]
        limit = len(data) + 10
        with Server("-k", self.store, "--max-body", str(limit)) as server:
            for what, body, headers, chunked in self.forms(data, "big.txt"):
                with self.subTest(what):
                    status, answer = self.send(server, "POST", "/v1/hash", body, headers, chunked)
                    self.assertEqual(status, 200, answer)
                    self.assertEqual(answer["fingerprint"], fingerprint)
            over = data + b"x" * 11
            for what, body, headers, chunked in self.forms(over, "over.bin"):
                with self.subTest("over the limit, " + what):
                    try:
                        status, answer = self.send(server, "POST", "/v1/hash", body, headers, chunked)
                    except (BrokenPipeError, ConnectionResetError):
                        continue  # refused before the whole body was sent; the server goes on below
                    self.assertEqual(status, 413, answer)
                    self.assertIn("limit", answer["error"])
                    self.assertEqual(server.request("GET", "/v1/health")[0], 200)
            self.assertEqual(server.request("GET", "/v1/stats")[1]["server_errors"], 0)
            self.assertEqual(server.stop(), 0)

    def test_an_upload_that_cannot_be_kept_is_a_server_error_told_with_its_reason(self):
        # Past 1 MiB a chunked upload goes into a temporary file, here in a folder that is not there.
        data = text(31, 3 << 20)
        saved = os.environ.get("TMPDIR")
        os.environ["TMPDIR"] = os.path.join(self.folder, "no such folder")
        try:
            server = Server("-k", self.store)
        finally:
            if saved is None:
                del os.environ["TMPDIR"]
            else:
                os.environ["TMPDIR"] = saved
        with server:
            pieces = [data[k:k + 65536] for k in range(0, len(data), 65536)]
            try:
                status, answer = server.request_chunked("POST", "/v1/hash", pieces)
            except (BrokenPipeError, ConnectionResetError):
                status, answer = None, None  # answered before the whole body was sent
            if status is not None:
                self.assertEqual(status, 500, answer)
                self.assertIn("temporary file", answer["error"])
            self.assertIn("POST /v1/hash", server.log())
            self.assertIn("no such folder", server.log())
            # Small uploads need no file, and the server goes on.
            status, answer = server.request_chunked("POST", "/v1/hash", [data[:5000]])
            self.assertEqual(status, 200, answer)
            stats = server.request("GET", "/v1/stats")[1]
            self.assertEqual((stats["server_errors"], stats["client_errors"]), (1, 0))
            self.assertEqual(server.stop(), 0)

    def test_malformed_bodies_are_refused_and_the_server_goes_on(self):
        data = text(5, 9000)
        good, headers = multipart([("file", "a.bin", data)])
        boundary = CURL_BOUNDARY.encode()
        two_files, _ = multipart([("file", "a.bin", data), ("other", "b.bin", data)])
        field_only, _ = multipart([("name", None, b"no file here")])
        cases = [
            # what, body, headers, words in the reason
            ("no boundary", good, {"Content-Type": "multipart/form-data"}, "boundary"),
            ("an empty boundary", good, {"Content-Type": "multipart/form-data; boundary="}, "boundary"),
            ("another boundary than the body's", good, {"Content-Type": "multipart/form-data; boundary=zzz"},
             "malformed multipart"),
            ("no file part", field_only, headers, "no file"),
            ("cut short", good[:len(good) // 2], headers, "malformed multipart"),
            ("no closing boundary", good[:good.rindex(b"--" + boundary + b"--")], headers, "malformed multipart"),
            ("two files", two_files, headers, "more than one file"),
            ("an empty file", multipart([("file", "e.bin", b"")])[0], headers, "empty"),
            ("not multipart at all", b"just bytes\r\n", headers, "malformed multipart"),
        ]
        with Server("-k", self.store) as server:
            for what, body, case_headers, words in cases:
                for route in ("/v1/hash", "/v1/similar", "/v1/items"):
                    with self.subTest(what, route=route):
                        status, answer = server.request("POST", route, body, case_headers)
                        self.assertEqual(status, 400, answer)
                        self.assertIn(words, answer["error"])
                        self.assertEqual(server.request("GET", "/v1/health")[0], 200)
            # A transfer coding the server cannot frame, and a raw file added without a path.
            status, answer = server.post_framed("/v1/hash", "gzip, chunked", b"5\r\nhello\r\n0\r\n\r\n")
            self.assertEqual(status, 400)
            self.assertIn("chunked", json.loads(answer)["error"])
            status, answer = server.request("POST", "/v1/items", data)
            self.assertEqual(status, 400, answer)
            self.assertIn("path", answer["error"])
            stats = server.request("GET", "/v1/stats")[1]
            self.assertEqual((stats["added"], stats["server_errors"]), (0, 0))
            self.assertEqual(server.stop(), 0)


def read_all(client):
    """What the server sends until it closes the connection (or 30 s pass)."""
    data = b""
    try:
        while True:
            piece = client.recv(65536)
            if not piece:
                return data
            data += piece
    except OSError:
        return data


def peak_memory(pid):
    """The most memory the process has held (VmHWM), in bytes."""
    with open("/proc/%d/status" % pid, encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM in /proc/%d/status" % pid)


class Clients(ServeTest):
    def test_slow_and_idle_clients_do_not_silence_the_server(self):
        slow_count, idle_count = 12, 40
        with Server("-k", self.store, "-j", "1") as server:
            answers = {}

            def trickle(k):
                # A head a byte a second: each byte well inside any read timeout.
                head = b"GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"s" * 40
                with socket.create_connection(("127.0.0.1", server.port), timeout=30) as client:
                    for byte in head:
                        try:
                            client.sendall(bytes([byte]))
                        except OSError:
                            break
                        if select.select([client], [], [], 1.0)[0]:
                            break  # the server answered or closed
                    answers[k] = read_all(client)

            slow = [threading.Thread(target=trickle, args=(k,)) for k in range(slow_count)]
            for thread in slow:
                thread.start()
            idle = [socket.create_connection(("127.0.0.1", server.port), timeout=30) for _ in range(idle_count)]
            threading.Event().wait(2)
            connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=8)
            connection.request("POST", "/v1/similar", body=text(1, 10000))
            response = connection.getresponse()
            self.assertEqual(response.status, 200, response.read()[:200])
            connection.close()
            for thread in slow:
                thread.join()
            for client in idle:
                client.close()
            # The whole head has a deadline, whatever the pace of its bytes.
            for k in range(slow_count):
                self.assertTrue(answers[k].startswith(b"HTTP/1.1 408 "), answers[k][:200])
            self.assertGreaterEqual(server.request("GET", "/v1/stats")[1]["client_errors"], slow_count)
            self.assertEqual(server.stop(), 0)

    def test_kept_alive_and_pipelined_requests_are_all_answered(self):
        with Server("-k", self.store) as server:
            connection = server.connection()
            for k in range(5):
                connection.request("POST", "/v1/similar", body=text(k + 1, 9000))
                response = connection.getresponse()
                self.assertEqual(response.status, 200, response.read()[:200])
                response.read()
            connection.close()
            # Sent in one write: the second head is already there when the first is answered.
            with socket.create_connection(("127.0.0.1", server.port), timeout=30) as client:
                client.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                               b"POST /v1/hash HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 700\r\n\r\n" +
                               text(9, 700) +
                               b"GET /v1/stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                answers = read_all(client)
            self.assertEqual(answers.count(b"HTTP/1.1 200 OK"), 3, answers[:300])
            self.assertEqual(server.stop(), 0)

    def test_a_burst_of_connects_finds_room_in_the_listen_queue(self):
        with Server("-k", self.store) as server:
            listening = subprocess.run(["ss", "-ltnH", "sport = :%d" % server.port], capture_output=True,
                                       text=True, check=True).stdout.split()
            # For a listening socket ss shows the backlog as Send-Q, the third column.
            self.assertGreaterEqual(int(listening[2]), 512, listening)
            clients = [socket.create_connection(("127.0.0.1", server.port), timeout=30) for _ in range(300)]
            for client in clients:
                client.sendall(b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            for client in clients:
                self.assertTrue(read_all(client).startswith(b"HTTP/1.1 200 "))
                client.close()
            self.assertEqual(server.stop(), 0)


class Index(ServeTest):
    def test_the_index_beside_a_binary_store_is_used_and_a_damaged_one_is_not(self):
        binary = os.path.join(self.folder, "store.qvs")
        status, _, err = run("hash", "-o", binary, *self.files)
        self.assertEqual(status, 0, err)
        self.assertTrue(os.path.exists(binary + ".qvi"))
        with open(self.files[2], "rb") as f:
            data = f.read()
        answers = {}
        for name, store in (("text", self.store), ("indexed", binary)):
            with Server("-k", store) as server:
                stats = server.request("GET", "/v1/stats")[1]
                self.assertEqual(stats["index"], name == "indexed")
                answers[name] = server.request("POST", "/v1/similar?threshold=56", data)[1]["results"]
                self.assertEqual(server.stop(), 0)
        self.assertEqual(answers["indexed"], answers["text"])
        self.assertEqual(answers["indexed"][0]["path"], self.files[2])
        with open(binary + ".qvi", "r+b") as f:
            f.seek(200)
            f.write(b"\xff" * 64)
        with Server("-k", binary) as server:
            _, answer = server.request("POST", "/v1/similar?threshold=56", data)
            self.assertEqual(answer["results"], answers["text"])
            self.assertIn(".qvi", server.log())
            self.assertFalse(server.request("GET", "/v1/stats")[1]["index"])
            self.assertEqual(server.stop(), 0)

    def test_an_index_cut_while_served_gives_way_to_the_scan(self):
        # Enough records for an index of over 1 MiB, which is mapped rather than read into memory: a cut then
        # reads as zeros.
        files = os.path.join(self.folder, "many")
        os.makedirs(files)
        for i in range(5000):
            with open(os.path.join(files, "m%04d.txt" % i), "wb") as out:
                out.write(text(20000 + i, 1200))
        binary = os.path.join(self.folder, "many.qvs")
        status, _, err = run("hash", "-q", "-r", "-o", binary, files, *self.files)
        self.assertEqual(status, 0, err)
        self.assertGreater(os.path.getsize(binary + ".qvi"), 1 << 20)
        with open(self.files[2], "rb") as f:
            data = f.read()
        for cut in (0, os.path.getsize(binary + ".qvi") // 2):
            with self.subTest(cut=cut):
                self.assertEqual(run("index", binary)[0], 0)
                with Server("-k", binary) as server:
                    before = server.request("POST", "/v1/similar?threshold=56", data)[1]["results"]
                    self.assertEqual(before[0]["path"], self.files[2])
                    os.truncate(binary + ".qvi", cut)
                    for _ in range(2):
                        status, answer = server.request("POST", "/v1/similar?threshold=56", data)
                        self.assertEqual((status, answer["results"]), (200, before))
                    self.assertIn(".qvi", server.log())
                    self.assertFalse(server.request("GET", "/v1/stats")[1]["index"])
                    self.assertEqual(server.stop(), 0)


class Concurrency(ServeTest):
    def test_adds_and_searches_side_by_side(self):
        added = [(os.path.join(self.folder, "new%02d.txt" % i)) for i in range(24)]
        for i, path in enumerate(added):
            with open(path, "wb") as f:
                f.write(text(5000 + i, 12000 + 500 * i))
        _, out, _ = run("hash", *added)
        fingerprints = [line.split(" ")[1] for line in out.decode().splitlines()]
        failures = []
        with Server("-k", self.store, "-j", "2") as server:
            def add(indexes):
                for i in indexes:
                    status, answer = server.post_json("/v1/items", {"fingerprint": fingerprints[i],
                                                                    "path": "new%02d" % i})
                    if status != 201:
                        failures.append(answer)

            def search(seed):
                for k in range(15):
                    status, answer = server.request("POST", "/v1/similar", text(seed * 100 + k, 9000))
                    if status != 200:
                        failures.append(answer)

            threads = [threading.Thread(target=add, args=(range(i, 24, 4),)) for i in range(4)]
            threads += [threading.Thread(target=search, args=(s,)) for s in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(failures, [])
            for i, fingerprint in enumerate(fingerprints):
                _, answer = server.post_json("/v1/similar", {"fingerprint": fingerprint})
                self.assertIn({"path": "new%02d" % i, "score": 100},
                              [{"path": r["path"], "score": r["score"]} for r in answer["results"]])
            self.assertEqual(server.request("GET", "/v1/stats")[1]["added"], 24)
            self.assertEqual(server.stop(), 0)


class Journal(ServeTest):
    def add(self, server, index):
        path = os.path.join(self.folder, "j%02d.txt" % index)
        with open(path, "wb") as f:
            f.write(text(7000 + index, 15000))
        fingerprint = self.stored_line(path).split(" ")[1]
        status, answer = server.post_json("/v1/items", {"fingerprint": fingerprint, "path": "j%02d" % index})
        self.assertEqual(status, 201, answer)
        return fingerprint

    def found(self, server, fingerprint, name):
        _, answer = server.post_json("/v1/similar", {"fingerprint": fingerprint})
        return {"path": name, "score": 100} in [{"path": r["path"], "score": r["score"]} for r in answer["results"]]

    def test_kill_between_adds_loses_nothing_and_a_torn_tail_is_cut(self):
        journal = self.store + ".journal"
        acknowledged = {}
        with Server("-k", self.store) as server:
            for i in range(6):
                acknowledged["j%02d" % i] = self.add(server, i)
            server.stop(signal.SIGKILL)
        with Server("-k", self.store) as server:
            for name, fingerprint in acknowledged.items():
                self.assertTrue(self.found(server, fingerprint, name), name)
            acknowledged["j06"] = self.add(server, 6)
            server.stop(signal.SIGKILL)
        whole = os.path.getsize(journal)
        # An entry cut short by a crash while it was written, in each way it can be.
        for torn in (b"\x05", struct.pack("<I", 500) + b"\x00" * 20, struct.pack("<IQ", 3, 1) + b"qv2"):
            with self.subTest(torn=torn):
                with open(journal, "ab") as f:
                    f.write(torn)
                with Server("-k", self.store) as server:
                    self.assertIn("torn", server.log())
                    self.assertEqual(os.path.getsize(journal), whole)
                    for name, fingerprint in acknowledged.items():
                        self.assertTrue(self.found(server, fingerprint, name), name)
                    self.assertEqual(server.request("GET", "/v1/stats")[1]["added"], 7)
                    self.assertEqual(server.stop(), 0)

        # convert folds the journal into a store.
        folded = os.path.join(self.folder, "folded.qvs")
        status, _, err = run("convert", "-o", folded, self.store)
        self.assertEqual(status, 0, err)
        self.assertIn(b"7 added records folded in", err)
        _, out, _ = run("convert", folded)
        names = [line.split(" ", 2)[2] for line in out.decode().splitlines()]
        self.assertEqual(names, self.files + sorted(acknowledged))

    def test_a_second_server_on_the_journal_is_refused(self):
        with Server("-k", self.store) as first:
            status, _, err = run("serve", "-k", self.store, "--listen", "127.0.0.1:0", timeout=60)
            self.assertEqual(status, 1, err)
            self.assertIn(b"another server", err)
            self.assertNotIn(b"listening", err)
            fingerprint = self.add(first, 0)
            self.assertTrue(self.found(first, fingerprint, "j00"))
            self.assertEqual(first.stop(), 0)

    def test_damage_before_the_last_entry_refuses_to_start(self):
        journal = self.store + ".journal"
        with Server("-k", self.store) as server:
            self.add(server, 0)
            self.add(server, 1)
        with open(journal, "r+b") as f:
            f.seek(30)
            f.write(b"!")
        with open(journal, "rb") as f:
            before = f.read()
        status, _, err = run("serve", "-k", self.store, "--listen", "127.0.0.1:0")
        self.assertEqual(status, 1)
        self.assertIn(b"entry 1", err)
        self.assertIn(b"damaged", err)
        with open(journal, "rb") as f:
            self.assertEqual(f.read(), before)


class Security(ServeTest):
    def token_file(self, mode):
        path = os.path.join(self.folder, "token")
        with open(path, "w") as f:
            f.write("s3cret-token-0123456789\n")
        os.chmod(path, mode)
        return path

    def test_beyond_the_loopback_a_token_is_required(self):
        for listen in ("0.0.0.0:0", "[::]:0", "192.0.2.1:0"):
            with self.subTest(listen=listen):
                status, _, err = run("serve", "-k", self.store, "--listen", listen)
                self.assertEqual(status, 2)
                self.assertIn(b"--token-file", err)
        status, _, err = run("serve", "-k", self.store, "--listen", "0.0.0.0:0",
                             "--token-file", self.token_file(0o644))
        self.assertEqual(status, 2)
        self.assertIn(b"chmod 600", err)
        status, _, err = run("serve", "-k", self.store, "--listen", "nowhere:80")
        self.assertEqual(status, 2)

    def test_a_port_in_use_is_refused(self):
        other, _ = make_store(self.folder, 3, name="other.qv", seed=2)
        with Server("-k", self.store) as first:
            status, _, err = run("serve", "-k", other, "--listen", "127.0.0.1:%d" % first.port, timeout=60)
            self.assertEqual(status, 1, err)
            self.assertIn(b"Address already in use", err)
            self.assertEqual(first.request("GET", "/v1/stats")[1]["stores"], [self.store])
            self.assertEqual(first.stop(), 0)

    def test_without_a_token_only_this_machine_s_names_are_served(self):
        # A web page whose name is made to resolve to 127.0.0.1 sends its own name as the Host.
        with Server("-k", self.store) as server:
            port = server.port
            cases = [
                ("localhost", 200), ("localhost:%d" % port, 200), ("LocalHost:%d" % port, 200),
                ("127.0.0.1", 200), ("127.0.0.1:%d" % port, 200), ("[::1]:%d" % port, 200),
                ("evil.example", 421), ("evil.example:%d" % port, 421), ("127.0.0.1.evil.example:%d" % port, 421),
                ("localhost:%d" % (port + 1), 421), ("", 421),
            ]
            for host, expected in cases:
                with self.subTest(host=host):
                    status, answer = server.request("GET", "/v1/stats", headers={"Host": host})
                    self.assertEqual(status, expected, answer)
                    if expected != 200:
                        self.assertIn("Host", answer["error"])
            fingerprint = self.stored_line(self.files[0]).split(" ")[1]
            status, _ = server.post_json("/v1/items", {"fingerprint": fingerprint, "path": "planted"},
                                         headers={"Host": "evil.example:%d" % port})
            self.assertEqual(status, 421)
            self.assertEqual(server.request("GET", "/v1/stats")[1]["added"], 0)
            self.assertEqual(server.stop(), 0)
        # Behind a proxy a token is required, and the proxy's name is served.
        with Server("-k", self.store, "--token-file", self.token_file(0o600)) as server:
            status, _ = server.request("GET", "/v1/stats", headers={
                "Host": "samples.example.org", "Authorization": "Bearer s3cret-token-0123456789"})
            self.assertEqual(status, 200)
            self.assertEqual(server.stop(), 0)

    def test_token_on_every_request_but_health(self):
        with Server("-k", self.store, "--token-file", self.token_file(0o600)) as server:
            self.assertEqual(server.request("GET", "/v1/health")[0], 200)
            for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "s3cret-token-0123456789"},
                            {"Authorization": "Bearer s3cret-token-012345678"}):
                with self.subTest(headers=headers):
                    status, answer = server.request("GET", "/v1/stats", headers=headers)
                    self.assertEqual(status, 401)
                    self.assertIn("token", answer["error"])
            # The page loads without it (it holds no data, and sends the token itself).
            self.assertEqual(server.request("GET", "/", headers={})[0], 200)
            status, _ = server.request("GET", "/v1/stats",
                                       headers={"Authorization": "Bearer s3cret-token-0123456789"})
            self.assertEqual(status, 200)


class Access(ServeTest):
    READER = "reader-token-0123456789"
    WRITER = "writer-token-0123456789"
    LEGACY = "s3cret-token-0123456789"

    def tokens(self, text):
        path = os.path.join(self.folder, "tokens")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)
        return path

    def test_read_tokens_are_refused_on_writes_only(self):
        path = self.tokens("# who may do what\nread %s\nwrite %s\n\n%s\n" % (self.READER, self.WRITER, self.LEGACY))
        fingerprint = self.stored_line(self.files[1]).split(" ")[1]
        with open(self.files[1], "rb") as f:
            data = f.read()
        with Server("-k", self.store, "--token-file", path) as server:
            def as_(token):
                return {"Authorization": "Bearer " + token} if token else {}
            reads = [("GET", "/v1/stats", None, {}), ("GET", "/v1/items/1", None, {}),
                     ("POST", "/v1/similar", data, {}), ("POST", "/v1/hash", data, {}),
                     ("POST", "/v1/compare", json.dumps({"a": fingerprint, "b": fingerprint}).encode(),
                      {"Content-Type": "application/json"})]
            def add_as(path):
                return ("POST", "/v1/items", json.dumps({"fingerprint": fingerprint, "path": path}).encode(),
                        {"Content-Type": "application/json"})
            add = add_as("p")
            cases = [(token, request, 200) for token in (self.READER, self.WRITER, self.LEGACY) for request in reads]
            cases += [(self.READER, add, 403), (self.WRITER, add, 201), (self.LEGACY, add_as("q"), 201),
                      (None, add, 401), ("wrong-token-0123456789", add, 401), (self.READER + "x", reads[0], 401),
                      (None, reads[0], 401)]
            for token, (method, route, body, headers), expected in cases:
                with self.subTest(token=token, route=route, method=method):
                    status, answer = server.request(method, route, body, dict(headers, **as_(token)))
                    self.assertEqual(status, expected, answer)
                    if expected == 403:
                        self.assertIn("write token", answer["error"])
            # A file added as a multipart upload is a write too, refused before its body is read.
            body, headers = multipart([("file", "x.bin", data)])
            status, answer = server.request("POST", "/v1/items", body, dict(headers, **as_(self.READER)))
            self.assertEqual(status, 403, answer)
            self.assertEqual(server.request("GET", "/v1/stats", headers=as_(self.READER))[1]["added"], 2)
            self.assertEqual(server.stop(), 0)

    def test_token_files_that_cannot_be_read_rightly_are_refused(self):
        for text_, words in (("admin %s\n" % self.WRITER, b"line 1"), ("read short\n", b"at least 16"),
                             ("# nothing\n", b"no token")):
            with self.subTest(text=text_):
                status, _, err = run("serve", "-k", self.store, "--listen", "127.0.0.1:0",
                                     "--token-file", self.tokens(text_))
                self.assertEqual(status, 2, err)
                self.assertIn(words, err)

    def test_cors_is_off_by_default_and_then_for_one_origin_only(self):
        origin = "https://samples.example.org"
        preflight = {"Origin": origin, "Access-Control-Request-Method": "POST",
                     "Access-Control-Request-Headers": "authorization, content-type"}
        with Server("-k", self.store) as server:
            connection = server.connection()
            connection.request("OPTIONS", "/v1/similar", headers=preflight)
            response = connection.getresponse()
            response.read()
            self.assertEqual(response.status, 405)
            self.assertIsNone(response.getheader("Access-Control-Allow-Origin"))
            connection.request("GET", "/v1/stats", headers={"Origin": origin})
            response = connection.getresponse()
            response.read()
            self.assertIsNone(response.getheader("Access-Control-Allow-Origin"))
            connection.close()
            self.assertEqual(server.stop(), 0)
        path = self.tokens("read %s\n" % self.READER)
        with Server("-k", self.store, "--token-file", path, "--cors-origin", origin) as server:
            cases = [
                # method, path, headers, status, Allow-Origin sent
                ("OPTIONS", "/v1/similar", preflight, 204, True),
                ("OPTIONS", "/v1/items/3", dict(preflight, **{"Access-Control-Request-Method": "GET"}), 204, True),
                ("OPTIONS", "/v1/similar", dict(preflight, Origin="https://evil.example"), 403, False),
                ("OPTIONS", "/v1/similar", dict(preflight, Origin=origin + ":8443"), 403, False),
                ("OPTIONS", "/v1/nothing", preflight, 404, True),
                ("GET", "/v1/stats", {"Origin": origin, "Authorization": "Bearer " + self.READER}, 200, True),
                ("GET", "/v1/stats", {"Origin": origin}, 401, True),
                ("GET", "/v1/stats", {"Origin": "https://evil.example", "Authorization": "Bearer " + self.READER},
                 200, False),
                ("GET", "/v1/stats", {"Authorization": "Bearer " + self.READER}, 200, False),
            ]
            for method, route, headers, expected, allowed in cases:
                with self.subTest(method=method, route=route, origin=headers.get("Origin")):
                    connection = server.connection()
                    connection.request(method, route, headers=headers)
                    response = connection.getresponse()
                    response.read()
                    connection.close()
                    self.assertEqual(response.status, expected)
                    self.assertEqual(response.getheader("Access-Control-Allow-Origin"), origin if allowed else None)
                    self.assertIn("Origin", response.getheader("Vary", ""))
                    if method == "OPTIONS" and expected == 204:
                        self.assertIn(headers["Access-Control-Request-Method"],
                                      response.getheader("Access-Control-Allow-Methods"))
                        self.assertIn("Authorization", response.getheader("Access-Control-Allow-Headers"))
            self.assertEqual(server.stop(), 0)
        for given in ("*", "https://a.example/", "samples.example.org", "https://"):
            with self.subTest(origin=given):
                status, _, err = run("serve", "-k", self.store, "--listen", "127.0.0.1:0", "--cors-origin", given)
                self.assertEqual(status, 2, err)
                self.assertIn(b"--cors-origin", err)


class Reload(ServeTest):
    def test_sighup_swaps_the_stores_without_dropping_requests(self):
        _, more = make_store(self.folder, 5, name="more.qv", seed=1)
        with Server("-k", self.store) as server:
            stop = threading.Event()
            failures = []

            def search():
                while not stop.is_set():
                    status, answer = server.request("POST", "/v1/similar", text(3, 9000))
                    if status != 200:
                        failures.append(answer)

            searchers = [threading.Thread(target=search) for _ in range(2)]
            for thread in searchers:
                thread.start()
            # Replaced as hash -o does it: a new file renamed over the old.
            status, _, err = run("hash", "-o", self.store, *(self.files[:4] + more))
            self.assertEqual(status, 0, err)
            server.process.send_signal(signal.SIGHUP)
            deadline = 0
            while server.request("GET", "/v1/stats")[1]["stored"] != 9 and deadline < 500:
                threading.Event().wait(0.02)
                deadline += 1
            stop.set()
            for thread in searchers:
                thread.join()
            self.assertEqual(failures, [])
            self.assertEqual(server.request("GET", "/v1/stats")[1]["stored"], 9)
            with open(more[2], "rb") as f:
                _, answer = server.request("POST", "/v1/similar", f.read())
            self.assertEqual(answer["results"][0]["path"], more[2])
            # A store that cannot be read keeps the ones served.
            with open(self.store, "w") as f:
                f.write("nothing stored here\n")
            server.process.send_signal(signal.SIGHUP)
            deadline = 0
            while "still serving" not in server.log() and deadline < 500:
                threading.Event().wait(0.02)
                deadline += 1
            self.assertIn("still serving", server.log())
            self.assertEqual(server.request("GET", "/v1/stats")[1]["stored"], 9)
            self.assertEqual(server.stop(signal.SIGINT), 0)


class Usage(unittest.TestCase):
    def test_options(self):
        cases = [
            (["serve"], b"serve needs -k"),
            (["serve", "-k", "x", "path"], b"not paths"),
            (["serve", "-k", "x", "-t", "50"], b"serve takes"),
            (["match", "-k", "x", "--listen", "1.2.3.4:5", "y"], b"are for serve"),
            (["serve", "-k", "x", "--max-body", "0"], b"--max-body"),
            (["serve", "-k", "x", "--listen", "127.0.0.1:70000"], b"port"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                status, _, err = run(*args)
                self.assertEqual(status, 2, err)
                self.assertIn(words, err)
        status, _, err = run("serve", "-k", "/nonexistent/store.qv", "--listen", "127.0.0.1:0")
        self.assertEqual(status, 1)
        self.assertIn(b"/nonexistent/store.qv", err)


if __name__ == "__main__":
    unittest.main()

"""Starting and stopping `quorvelin serve` for the tests, and talking to it."""

import http.client
import json
import os
import re
import signal
import subprocess
import tempfile
import sys
import time

# The word text of the tool's tests, from their module.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "cli"))
from test_cli import text  # noqa: E402  pylint: disable=wrong-import-position

TOOL = os.environ["QUORVELIN_CLI"]


def run(*args, timeout=600):
    # Fixtures are made on one thread: ThreadSanitizer, which runs the
    # concurrency tests, cannot see the synchronisation inside TBB's
    # pipelines and would report the tool's loading. The server's own threads
    # are what those tests are about.
    if args and args[0] in ("hash", "convert", "match", "compare"):
        args = (args[0], "-j", "1") + tuple(args[1:])
    done = subprocess.run([TOOL, *args], capture_output=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def make_store(folder, count, name="store.qv", seed=0):
    """count text files of 8 to 40 KiB in folder/files, fingerprinted into folder/name."""
    files = os.path.join(folder, "files")
    os.makedirs(files, exist_ok=True)
    paths = []
    for i in range(count):
        path = os.path.join(files, "f%03d_%d.txt" % (i, seed))
        with open(path, "wb") as out:
            out.write(text(seed * 1000 + i + 1, 8192 + 1024 * (i % 32)))
        paths.append(path)
    store = os.path.join(folder, name)
    status, _, err = run("hash", "-o", store, *paths)
    assert status == 0, err
    return store, paths


CURL_BOUNDARY = "------------------------d74496d66958873e"


def multipart(parts, boundary=CURL_BOUNDARY):
    """A multipart/form-data body and its Content-Type as curl -F sends them: parts are (name, file name or None,
    bytes), a file part with its type."""
    body = b""
    for name, filename, data in parts:
        body += b"--" + boundary.encode() + b"\r\n"
        disposition = 'form-data; name="%s"' % name + ('; filename="%s"' % filename if filename else "")
        body += b"Content-Disposition: " + disposition.encode() + b"\r\n"
        if filename:
            body += b"Content-Type: application/octet-stream\r\n"
        body += b"\r\n" + data + b"\r\n"
    body += b"--" + boundary.encode() + b"--\r\n"
    return body, {"Content-Type": "multipart/form-data; boundary=" + boundary}


class Server:
    """A server on a free port of 127.0.0.1, its messages in a file."""

    def __init__(self, *args, wait=True):
        self.log_file = tempfile.NamedTemporaryFile(prefix="serve", suffix=".log", delete=False)
        self.process = subprocess.Popen([TOOL, "serve", "--listen", "127.0.0.1:0", *args],
                                        stdout=subprocess.DEVNULL, stderr=self.log_file)
        self.port = None
        deadline = time.monotonic() + 60
        while self.port is None:
            found = re.search(r"listening on http://127\.0\.0\.1:(\d+)/", self.log())
            if found:
                self.port = int(found.group(1))
            elif self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the server did not start: " + self.log())
            else:
                time.sleep(0.02)
        if wait:
            self.wait_ready()

    def log(self):
        with open(self.log_file.name, encoding="utf-8", errors="replace") as messages:
            return messages.read()

    def wait_ready(self):
        deadline = time.monotonic() + 60
        while True:
            status, _ = self.request("GET", "/v1/health")
            if status == 200:
                return
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the server did not load its stores: " + self.log())
            time.sleep(0.02)

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def request(self, method, path, body=None, headers=None, chunked=False):
        """The status and the decoded JSON answer (or the raw body when it is not JSON)."""
        connection = self.connection()
        try:
            connection.request(method, path, body=body, headers=headers or {}, encode_chunked=chunked)
            response = connection.getresponse()
            data = response.read()
            if response.getheader("Content-Type", "").startswith("application/json"):
                return response.status, json.loads(data)
            return response.status, data
        finally:
            connection.close()

    def request_chunked(self, method, path, pieces, headers=None):
        """As request, the body sent in chunks of the pieces given (Transfer-Encoding: chunked, no length)."""
        return self.request(method, path, iter(pieces), headers, chunked=True)

    def post_framed(self, path, transfer_encoding, raw_body):
        """The status and raw answer of a POST whose Transfer-Encoding and framed body are given as they are sent."""
        connection = self.connection()
        try:
            connection.putrequest("POST", path)
            connection.putheader("Transfer-Encoding", transfer_encoding)
            connection.endheaders()
            connection.send(raw_body)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def post_json(self, path, value, headers=None):
        return self.request("POST", path, json.dumps(value).encode(),
                            dict({"Content-Type": "application/json"}, **(headers or {})))

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=60)
        finally:
            os.unlink(self.log_file.name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.stop()
        elif os.path.exists(self.log_file.name):
            os.unlink(self.log_file.name)

"""quorvelin serve: 10,000 fingerprint queries one a request (one kept-alive connection, JSON) against the same
queries in one POST /v1/bulk/similar (JSON lines in, streamed JSON lines out), and bulk adds against adds one a
request. Prints the rates, their ratio, the processor and the load.

    python3 bench/speed/bulk_bench.py [--tool build/ci/src/cli/quorvelin] [--queries 10000] [--records 20000]

The store is made of generated text files (8 to 40 KiB, in families of ten sharing a vocabulary and most of
their text), written as a binary store with its index; the queries are fingerprints of other such files, of
which one in five is of a stored family: most find nothing and some find their relatives, as queries of a
repository's new files do. Work files go to a temporary folder, removed after.
"""

import argparse
import http.client
import json
import os
import random
import re
import shutil
import subprocess
import tempfile
import time

def write_files(folder, count, seed, shared=0):
    """count files of 8 to 40 KiB in folder, in families of ten: a family's files draw their words from its own
    vocabulary and share most of their text. The first shared files of every ten are of the families of seed 1
    (the stored files'), so that those queries find their relatives."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for k in range(count):
        family_seed = (1 if k % 10 < shared else seed) * 1000003 + k // 10
        family = random.Random(family_seed)
        vocabulary = ["".join(family.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(family.randint(3, 9)))
                      for _ in range(400)]
        words = [family.choice(vocabulary) for _ in range(1500 + 600 * (k % 7))]
        own = random.Random(seed * 7919 + k)
        for _ in range(len(words) // 20):
            words[own.randrange(len(words))] = own.choice(vocabulary)
        path = os.path.join(folder, "f%06d.txt" % k)
        with open(path, "w") as f:
            f.write(" ".join(words))
        paths.append(path)
    return paths


def hash_lines(tool, folder):
    done = subprocess.run([tool, "hash", "-r", folder], capture_output=True, check=True)
    return done.stdout.decode().splitlines()


class Server:
    def __init__(self, tool, store):
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen([tool, "serve", "-k", store, "--listen", "127.0.0.1:0"],
                                        stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 120
        self.port = None
        while self.port is None:
            self.log.seek(0)
            found = re.search(rb"listening on http://127\.0\.0\.1:(\d+)/", self.log.read())
            if found:
                self.port = int(found.group(1))
            elif time.monotonic() > deadline or self.process.poll() is not None:
                raise SystemExit("the server did not start")
            else:
                time.sleep(0.05)
        while self.request("GET", "/v1/health")[0] != 200:
            time.sleep(0.05)

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)

    def request(self, method, path, body=None, headers=None):
        connection = self.connection()
        try:
            connection.request(method, path, body, headers or {})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)


def one_a_request(server, route, bodies):
    """Seconds for the bodies sent one a request on one kept-alive connection, and the statuses."""
    connection = server.connection()
    statuses = {}
    start = time.perf_counter()
    for body in bodies:
        connection.request("POST", route, body, {"Content-Type": "application/json"})
        response = connection.getresponse()
        response.read()
        statuses[response.status] = statuses.get(response.status, 0) + 1
    seconds = time.perf_counter() - start
    connection.close()
    return seconds, statuses


def in_bulk(server, route, bodies):
    """Seconds for the bodies sent as the lines of one bulk request, until the last answer line has arrived."""
    connection = server.connection()
    start = time.perf_counter()
    connection.request("POST", route, b"\n".join(bodies) + b"\n", {"Content-Type": "application/x-ndjson"})
    response = connection.getresponse()
    lines = response.read().splitlines()
    seconds = time.perf_counter() - start
    connection.close()
    assert response.status == 200 and len(lines) == len(bodies), (response.status, len(lines))
    statuses = {}
    for line in lines:
        status = json.loads(line).get("status", 200)
        statuses[status] = statuses.get(status, 0) + 1
    return seconds, statuses


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default="build/ci/src/cli/quorvelin")
    parser.add_argument("--queries", type=int, default=10000)
    parser.add_argument("--records", type=int, default=20000)
    arguments = parser.parse_args()
    tool = os.path.abspath(arguments.tool)
    model = [line for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines()
             if line.startswith("Model name")]
    print(model[0] if model else "Model name: unknown")
    print("load before:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    work = tempfile.mkdtemp(prefix="quorvelin-bulk")
    try:
        write_files(os.path.join(work, "stored"), arguments.records, 1)
        store = os.path.join(work, "known.qvs")
        subprocess.run([tool, "hash", "-q", "-r", "-o", store, os.path.join(work, "stored")], check=True)
        write_files(os.path.join(work, "queries"), arguments.queries, 2, shared=2)
        queries = [line.split(" ")[1] for line in hash_lines(tool, os.path.join(work, "queries"))]
        bodies = [json.dumps({"fingerprint": fingerprint}).encode() for fingerprint in queries]
        server = Server(tool, store)
        try:
            single, single_statuses = one_a_request(server, "/v1/similar", bodies)
            bulk, bulk_statuses = in_bulk(server, "/v1/bulk/similar", bodies)
            print("%d records served (binary store with its index), %d queries"
                  % (arguments.records, len(bodies)))
            print("one a request: %.2f s, %.0f queries/s %s" % (single, len(bodies) / single, single_statuses))
            print("bulk:          %.2f s, %.0f queries/s %s" % (bulk, len(bodies) / bulk, bulk_statuses))
            print("bulk / one a request: %.1f times the rate" % (single / bulk))
            # Adds: half the queries one a request, the other half in bulk (each line its own new item).
            half = len(queries) // 2
            items = [json.dumps({"fingerprint": fingerprint, "path": "added/%06d" % k}).encode()
                     for k, fingerprint in enumerate(queries)]
            single_add, single_add_statuses = one_a_request(server, "/v1/items", items[:half])
            bulk_add, bulk_add_statuses = in_bulk(server, "/v1/bulk/items", items[half:])
            print("adds one a request: %.2f s, %.0f adds/s %s" % (single_add, half / single_add, single_add_statuses))
            print("adds in bulk:       %.2f s, %.0f adds/s %s"
                  % (bulk_add, (len(items) - half) / bulk_add, bulk_add_statuses))
        finally:
            server.stop()
    finally:
        shutil.rmtree(work)
    print("load after:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()

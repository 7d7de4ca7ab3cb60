"""A client of the search service (quorvelin serve), on the standard library alone."""

import base64
import json
import os
import urllib.error
import urllib.parse
import urllib.request

__all__ = ["Client", "ServerError"]


class ServerError(Exception):
    """The server refused a request or failed at it: status is the HTTP status and message the server's reason
    (its {"error": ...}). Connection failures are OSError (urllib.error.URLError), as urllib raises them.

    Example:
        try:
            client.add(fingerprint, "case-17/a.exe")
        except ServerError as error:
            print(error.status, error.message)   # 403 this token may only read: ...
    """

    def __init__(self, status, message):
        super().__init__("%d %s" % (status, message))
        self.status = status
        self.message = message


def _fingerprint_text(fingerprint):
    """A fingerprint as the API takes it: text forms as they are, bytes in base64."""
    if isinstance(fingerprint, str):
        return fingerprint
    return base64.b64encode(bytes(fingerprint)).decode("ascii")


def _item_body(fingerprint, path, sha256, tags):
    body = {"fingerprint": _fingerprint_text(fingerprint)}
    if path is not None:
        body["path"] = os.fsdecode(path)
    if sha256 is not None:
        body["sha256"] = sha256
    if tags is not None:
        body["tags"] = tags
    return body


class Client:
    """The search service at url (http://host:port, or a proxy's address and path), with a bearer token when it
    requires one. Each call is one HTTP request and gives the server's JSON answer as a dict; a refusal raises
    ServerError. Files are sent as raw bytes: a bytes-like object with its length, a binary file object in
    chunks as it is read.

    Example:
        client = Client("http://127.0.0.1:8080", token=open("token").read().strip())
        with open("suspect.bin", "rb") as f:
            for result in client.similar(f, threshold=60)["results"]:
                print(result["score"], result["path"])
    """

    def __init__(self, url, token=None, *, timeout=60.0):
        if not url.startswith(("http://", "https://")):
            raise ValueError("url must start with http:// or https://, not %r" % url)
        self.url = url.rstrip("/")
        self.token = token
        self.timeout = timeout

    def similar(self, data=None, *, fingerprint=None, threshold=None, significance=None, limit=None, offset=None,
                small=False, containment=False):
        """The records similar to a file's bytes (data) or to a fingerprint (bytes, base64 or a stored line),
        best first: the answer's "results" hold id, path and score (or containment with containment=True);
        limit and offset choose a page of them, and "total" says how many there are in all."""
        query = {"threshold": threshold, "significance": significance, "limit": limit, "offset": offset,
                 "small": 1 if small else None, "containment": 1 if containment else None}
        if (data is None) == (fingerprint is None):
            raise TypeError("similar takes data or fingerprint, one of them")
        if fingerprint is not None:
            return self._call("POST", "/v1/similar", query, json_body={"fingerprint": _fingerprint_text(fingerprint)})
        return self._call("POST", "/v1/similar", query, data=data)

    def hash(self, data, name=None):
        """The fingerprint of a file's bytes, made by the server: fingerprint (base64), line, band, length."""
        return self._call("POST", "/v1/hash", {"name": name}, data=data)

    def compare(self, a, b):
        """The score (0 to 100) of two fingerprints."""
        return self._call("POST", "/v1/compare", json_body={"a": _fingerprint_text(a), "b": _fingerprint_text(b)})[
            "score"]

    def add(self, fingerprint=None, path=None, *, data=None, sha256=None, tags=None):
        """Adds an item (a write token is needed): a fingerprint with its path (a stored line carries its own),
        or a file's bytes (data) fingerprinted by the server, with its path, whose SHA-256 the server computes.
        sha256 (with a fingerprint) and tags (a dict, at most 4096 bytes as compact JSON) go with it. Gives
        {"added": path, "id": id}, with "existed": True when the same item was there already (the same SHA-256,
        or without one the same fingerprint and path): its id."""
        if (data is None) == (fingerprint is None):
            raise TypeError("add takes fingerprint or data, one of them")
        if data is not None:
            if path is None:
                raise TypeError("a file added needs its path")
            if sha256 is not None:
                raise TypeError("the server computes the SHA-256 of a file it is sent")
            query = {"path": os.fsdecode(path), "tags": None if tags is None else json.dumps(tags)}
            return self._call("POST", "/v1/items", query, data=data)
        return self._call("POST", "/v1/items", json_body=_item_body(fingerprint, path, sha256, tags))

    def get(self, id):  # noqa: A002 - the API's own word
        """An item by the id searches give: id, path, fingerprint, line, band, length, and sha256 and tags when
        it has them."""
        return self._call("GET", "/v1/items/%d" % id)

    def delete(self, id):  # noqa: A002 - the API's own word
        """Deletes an item (a write token is needed): {"deleted": id}. ServerError 404 when it is unknown or
        already deleted."""
        return self._call("DELETE", "/v1/items/%d" % id)

    def items(self, *, after=None, limit=None):
        """A page of the items in the order of their ids: "items" (id, path, sha256, tags), "total", and "next",
        the after of the next page, unless this is the last."""
        return self._call("GET", "/v1/items", {"after": after, "limit": limit})

    def bulk_similar(self, fingerprints, *, threshold=None, significance=None, limit=None, offset=None,
                     small=False, containment=False):
        """Many queries in one request: yields, for each fingerprint in order, {"line": n, "total", "results"}
        as similar gives them, or {"line": n, "status", "error"} for one refused, as the server streams them."""
        query = {"threshold": threshold, "significance": significance, "limit": limit, "offset": offset,
                 "small": 1 if small else None, "containment": 1 if containment else None}
        lines = [{"fingerprint": _fingerprint_text(fingerprint)} for fingerprint in fingerprints]
        return self._stream("/v1/bulk/similar", query, lines)

    def bulk_add(self, items):
        """Many items added in one request (a write token is needed): items are dicts of add's keywords
        (fingerprint, path, sha256, tags). Yields, for each in order, {"line": n, "status": 201 or 200, "id"} or
        {"line": n, "status", "error"} for one refused, as the server streams them."""
        lines = [_item_body(item["fingerprint"], item.get("path"), item.get("sha256"), item.get("tags"))
                 for item in items]
        return self._stream("/v1/bulk/items", None, lines)

    def stats(self):
        """What the server serves and how its requests went."""
        return self._call("GET", "/v1/stats")

    def health(self):
        """{"status": "ok"} once the stores are loaded; ServerError 503 before."""
        return self._call("GET", "/v1/health")

    def _request(self, method, route, query=None, *, data=None, json_body=None, lines=None):
        address = self.url + route
        given = {key: value for key, value in (query or {}).items() if value is not None}
        if given:
            address += "?" + urllib.parse.urlencode(given)
        headers = {"Accept": "application/json"}
        if self.token is not None:
            headers["Authorization"] = "Bearer " + self.token
        body = None
        if lines is not None:
            body = b"".join(json.dumps(line).encode() + b"\n" for line in lines)
            headers["Content-Type"] = "application/x-ndjson"
        elif json_body is not None:
            body = json.dumps(json_body).encode()
            headers["Content-Type"] = "application/json"
        elif data is not None:
            headers["Content-Type"] = "application/octet-stream"
            if hasattr(data, "read"):
                # Sent in chunks as it is read: urllib frames a body of unknown length so.
                body = iter(lambda: data.read(1 << 20), b"")
                headers["Transfer-Encoding"] = "chunked"
            else:
                body = bytes(memoryview(data))
        request = urllib.request.Request(address, data=body, headers=headers, method=method)
        try:
            return urllib.request.urlopen(request, timeout=self.timeout)
        except urllib.error.HTTPError as error:
            text = error.read()
            error.close()
            try:
                message = json.loads(text)["error"]
            except (ValueError, KeyError, TypeError):
                message = text.decode("utf-8", "replace").strip() or error.reason
            raise ServerError(error.code, message) from None

    def _call(self, method, route, query=None, *, data=None, json_body=None):
        with self._request(method, route, query, data=data, json_body=json_body) as response:
            return json.loads(response.read())

    def _stream(self, route, query, lines):
        """The lines of a streamed answer as they arrive; the request is made (and refused) at once."""
        response = self._request("POST", route, query, lines=lines)

        def answers():
            with response:
                for line in response:
                    if line.strip():
                        yield json.loads(line)
        return answers()

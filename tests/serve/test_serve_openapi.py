"""The API's description (src/serve/openapi.json, served at /v1/openapi.json) against the server: every route
the server has is described, and every answer of a walk over the described routes, successes and refusals,
has a status the description gives for it and a body of the shape it gives."""

import json
import os
import re
import shutil
import tempfile
import unittest

from serve_support import Server, make_store, multipart, run

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "src", "serve")


def resolve(description, schema):
    while "$ref" in schema:
        reference = schema["$ref"]
        if not reference.startswith("#/"):
            raise AssertionError("only local references are used: " + reference)
        schema = description
        for key in reference[2:].split("/"):
            schema = schema[key]
    return schema


def shape_errors(description, schema, value, where="body"):
    """What in value does not fit schema, for the part of JSON Schema the description uses: $ref, type, enum,
    required, properties, items, minimum and maximum. Properties not described are allowed."""
    schema = resolve(description, schema)
    kind = schema.get("type")
    fits = {
        None: lambda v: True,
        "object": lambda v: isinstance(v, dict),
        "array": lambda v: isinstance(v, list),
        "string": lambda v: isinstance(v, str),
        "boolean": lambda v: isinstance(v, bool),
        "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
        "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    }
    if kind not in fits:
        raise AssertionError("a type the checker does not know: %r" % kind)
    if not fits[kind](value):
        return ["%s: %r is not of type %s" % (where, value, kind)]
    errors = []
    if "enum" in schema and value not in schema["enum"]:
        errors.append("%s: %r is none of %r" % (where, value, schema["enum"]))
    if "minimum" in schema and value < schema["minimum"]:
        errors.append("%s: %r is under %r" % (where, value, schema["minimum"]))
    if "maximum" in schema and value > schema["maximum"]:
        errors.append("%s: %r is over %r" % (where, value, schema["maximum"]))
    if kind == "object":
        for key in schema.get("required", []):
            if key not in value:
                errors.append("%s: no %r" % (where, key))
        for key, inner in schema.get("properties", {}).items():
            if key in value:
                errors += shape_errors(description, inner, value[key], where + "." + key)
    if kind == "array" and "items" in schema:
        for k, item in enumerate(value):
            errors += shape_errors(description, schema["items"], item, "%s[%d]" % (where, k))
    return errors


class SchemaChecker(unittest.TestCase):
    """The checker itself finds the faults the walk relies on it to find."""

    def test_faults_are_found(self):
        description = {"components": {"schemas": {"Item": {"type": "object", "required": ["id"], "properties": {
            "id": {"type": "integer", "minimum": 0}, "side": {"type": "string", "enum": ["inside", "holds"]},
            "tags": {"type": "array", "items": {"type": "string"}}}}}}}
        item = {"$ref": "#/components/schemas/Item"}
        cases = [
            ({"id": 3, "side": "inside", "tags": ["a"], "extra": 1}, []),
            ({"side": "inside"}, ["no 'id'"]),
            ({"id": -1}, ["under"]),
            ({"id": True}, ["type integer"]),
            ({"id": 1.5}, ["type integer"]),
            ({"id": 1, "side": "beside"}, ["none of"]),
            ({"id": 1, "tags": ["a", 2]}, ["tags[1]"]),
            ([], ["type object"]),
        ]
        for value, expected in cases:
            with self.subTest(value=value):
                errors = shape_errors(description, item, value)
                self.assertEqual(len(errors), len(expected), errors)
                for error, words in zip(errors, expected):
                    self.assertIn(words, error)


class Description(unittest.TestCase):
    READER = "reader-token-0123456789"
    WRITER = "writer-token-0123456789"

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(SOURCE, "openapi.json"), encoding="utf-8") as f:
            cls.text = f.read()
        cls.description = json.loads(cls.text)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="openapi")
        self.store, self.files = make_store(self.folder, 6)

    def tearDown(self):
        shutil.rmtree(self.folder)

    def operations(self):
        return {(method.upper(), path) for path, item in self.description["paths"].items() for method in item}

    def test_every_route_of_the_server_is_described_and_nothing_else(self):
        with open(os.path.join(SOURCE, "api.cpp"), encoding="utf-8") as f:
            source = f.read()
        table = source[source.index("constexpr Route ROUTES[]"):]
        table = table[:table.index("\n};")]
        routes = [(method, pattern.replace("\\\\", "\\"))
                  for method, pattern in re.findall(r'\{"(GET|POST|DELETE)", "([^"]+)"', table)]
        self.assertGreaterEqual(len(routes), 9, routes)
        described = {(method, re.sub(r"\{[^}]+\}", "0", path)) for method, path in self.operations()}
        for method, pattern in routes:
            with self.subTest(route=pattern):
                self.assertTrue(any(m == method and re.fullmatch(pattern, p) for m, p in described),
                                "%s %s is not described" % (method, pattern))
        for method, path in described:
            with self.subTest(described=path):
                self.assertTrue(any(m == method and re.fullmatch(r, path) for m, r in routes),
                                "%s %s is described but not served" % (method, path))

    def test_every_answer_has_the_described_status_and_shape(self):
        with open(self.files[1], "rb") as f:
            data = f.read()
        _, out, _ = run("hash", self.files[1])
        fingerprint = out.decode().split(" ")[1]
        tokens = os.path.join(self.folder, "tokens")
        with open(tokens, "w") as f:
            f.write("read %s\nwrite %s\n" % (self.READER, self.WRITER))
        os.chmod(tokens, 0o600)
        as_json = {"Content-Type": "application/json"}
        body, form = multipart([("file", "sample.bin", data)])
        as_lines = {"Content-Type": "application/x-ndjson"}
        lines = b"\n".join(json.dumps(line).encode() for line in [
            {"fingerprint": fingerprint, "path": "bulk/a", "tags": {"case": 17}}, {"fingerprint": fingerprint},
            {"fingerprint": "not base64"}, {"tags": []}]) + b"\n{\n"
        read_only = {"Authorization": "Bearer " + self.READER}
        no_token = {"Authorization": ""}
        # (described path, method): the requests made of it, each path, body and headers beyond the write token.
        walk = {
            ("GET", "/"): [("/", None, {})],
            ("GET", "/page.css"): [("/page.css", None, {})],
            ("GET", "/page.js"): [("/page.js", None, {})],
            ("POST", "/v1/similar"): [
                ("/v1/similar?limit=3", data, {}), ("/v1/similar", body, form),
                ("/v1/similar?small=1", b"tiny", {}), ("/v1/similar", b"tiny", {}),
                ("/v1/similar?containment=1", data[:len(data) // 2], {}),
                ("/v1/similar", json.dumps({"fingerprint": fingerprint}).encode(), as_json),
                ("/v1/similar?threshold=101", data, {}), ("/v1/similar", b"{", as_json),
                ("/v1/similar", data * 10, {}), ("/v1/similar", data, no_token)],
            ("POST", "/v1/hash"): [
                ("/v1/hash?name=a.bin", data, {}), ("/v1/hash", body, form), ("/v1/hash", b"", {}),
                ("/v1/hash", body, {"Content-Type": "multipart/form-data"}), ("/v1/hash", data, read_only),
                ("/v1/hash", data, no_token)],
            ("POST", "/v1/compare"): [
                ("/v1/compare", json.dumps({"a": fingerprint, "b": fingerprint}).encode(), as_json),
                ("/v1/compare", b"{}", {}), ("/v1/compare", json.dumps({"a": fingerprint}).encode(), as_json)],
            ("POST", "/v1/items"): [
                ("/v1/items", json.dumps({"fingerprint": fingerprint, "path": "added/a"}).encode(), as_json),
                ("/v1/items", body, form), ("/v1/items?path=added/raw", data, {}),
                ("/v1/items", data, {}), ("/v1/items", json.dumps({"fingerprint": fingerprint}).encode(), as_json),
                ("/v1/items", body, dict(form, **read_only)), ("/v1/items", body, dict(form, **no_token))],
            ("GET", "/v1/items"): [("/v1/items?limit=2", None, {}), ("/v1/items?after=4", None, read_only),
                                   ("/v1/items?after=x", None, {}), ("/v1/items", None, no_token)],
            ("GET", "/v1/items/{id}"): [("/v1/items/0", None, {}), ("/v1/items/6", None, {}),
                                        ("/v1/items/999", None, {}), ("/v1/items/0", None, no_token)],
            ("DELETE", "/v1/items/{id}"): [("/v1/items/2", None, read_only), ("/v1/items/2", None, {}),
                                           ("/v1/items/2", None, {}), ("/v1/items/2", b"x", {}),
                                           ("/v1/items/2", None, no_token)],
            ("POST", "/v1/bulk/similar"): [
                ("/v1/bulk/similar?limit=2", lines, as_lines), ("/v1/bulk/similar?containment=1", lines, as_lines),
                ("/v1/bulk/similar", lines, {}), ("/v1/bulk/similar?limit=x", lines, as_lines),
                ("/v1/bulk/similar", lines * 2000, as_lines), ("/v1/bulk/similar", lines, no_token)],
            ("POST", "/v1/bulk/items"): [
                ("/v1/bulk/items", lines, as_lines), ("/v1/bulk/items", lines, dict(as_lines, **read_only)),
                ("/v1/bulk/items", lines, {}), ("/v1/bulk/items", lines * 2000, as_lines),
                ("/v1/bulk/items", b"{", dict(as_lines, Authorization=""))],
            ("GET", "/v1/stats"): [("/v1/stats", None, {}), ("/v1/stats", None, read_only),
                                   ("/v1/stats", None, no_token)],
            ("GET", "/v1/health"): [("/v1/health", None, no_token)],
            ("GET", "/v1/openapi.json"): [("/v1/openapi.json", None, no_token)],
        }
        self.assertEqual(set(walk), self.operations())
        seen = set()
        with Server("-k", self.store, "--token-file", tokens, "--max-body", str(len(data) * 5)) as server:
            for (method, described), requests in walk.items():
                operation = self.description["paths"][described][method.lower()]
                for path, body, headers in requests:
                    with self.subTest(method=method, path=path, headers=headers, body=(body or b"")[:30]):
                        sent = dict({"Authorization": "Bearer " + self.WRITER}, **headers)
                        if not sent["Authorization"]:
                            del sent["Authorization"]
                        connection = server.connection()
                        connection.request(method, path, body=body, headers=sent)
                        response = connection.getresponse()
                        answer = response.read()
                        connection.close()
                        status = str(response.status)
                        self.assertIn(status, operation["responses"], answer[:200])
                        seen.add((described, status))
                        described_answer = resolve(self.description, operation["responses"][status])
                        content_type = response.getheader("Content-Type", "").split(";")[0]
                        self.assertIn(content_type, described_answer["content"])
                        schema = described_answer["content"][content_type].get("schema")
                        if content_type == "application/json":
                            errors = shape_errors(self.description, schema, json.loads(answer))
                            self.assertEqual(errors, [], answer[:300])
                        if content_type == "application/x-ndjson":
                            answered = [json.loads(line) for line in answer.splitlines()]
                            self.assertEqual([line["line"] for line in answered], [1, 2, 3, 4, 5])
                            for line in answered:
                                self.assertEqual(shape_errors(self.description, schema, line), [], line)
            # The served description is the file in the source tree.
            self.assertEqual(server.request("GET", "/v1/openapi.json")[1], self.description)
            self.assertEqual(server.stop(), 0)
        # The walk met each refusal it was written to meet, so that a shape checked is a shape answered.
        for expected in [("/v1/similar", "400"), ("/v1/similar", "401"), ("/v1/similar", "413"),
                         ("/v1/hash", "400"), ("/v1/compare", "415"),
                         ("/v1/items", "201"), ("/v1/items", "403"), ("/v1/items/{id}", "404"),
                         ("/v1/items/{id}", "200"), ("/v1/items/{id}", "403"), ("/v1/items/{id}", "413"),
                         ("/v1/bulk/similar", "200"), ("/v1/bulk/similar", "413"), ("/v1/bulk/similar", "415"),
                         ("/v1/bulk/items", "200"), ("/v1/bulk/items", "403")]:
            self.assertIn(expected, seen)


if __name__ == "__main__":
    unittest.main()

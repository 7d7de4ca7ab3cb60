"""The type stubs (src/python_face/quorvelin.pyi) say what the module does: the same
functions in the same order, the same parameters, and the types the calls
really take and return."""

import ast
import inspect
import os
import unittest

import quorvelin

STUBS = os.path.join(os.path.dirname(__file__), "..", "..", "src", "python_face", "quorvelin.pyi")


def parse_stubs():
    with open(STUBS, encoding="utf-8") as handle:
        return ast.parse(handle.read())


class Stubs(unittest.TestCase):
    def setUp(self):
        self.tree = parse_stubs()
        self.functions = [node for node in self.tree.body if isinstance(node, ast.FunctionDef)]

    def test_names_and_module_doc(self):
        self.assertEqual([f.name for f in self.functions], quorvelin.__all__)
        self.assertEqual(ast.get_docstring(self.tree), quorvelin.__doc__)

    def test_parameters_match_the_module(self):
        for stub in self.functions:
            with self.subTest(function=stub.name):
                real = inspect.signature(getattr(quorvelin, stub.name))
                self.assertEqual([a.arg for a in stub.args.args], list(real.parameters))
                self.assertTrue(all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty
                                    for p in real.parameters.values()))
                self.assertFalse(stub.args.defaults or stub.args.posonlyargs or stub.args.kwonlyargs)

    def test_annotated_types_are_the_real_ones(self):
        data = b"The stubs are checked against real calls." * 20
        fingerprint = bytes(quorvelin.generate_hash(data))
        arguments = {"data": data, "data_a": data, "data_b": data[:-5], "hash_a": fingerprint, "hash_b": fingerprint}
        for stub in self.functions:
            with self.subTest(function=stub.name):
                for parameter in stub.args.args:
                    self.assertEqual(ast.unparse(parameter.annotation), "bytes")
                    # Only bytes (and its subclasses): other buffers are refused.
                    wrong = dict((p.arg, arguments[p.arg]) for p in stub.args.args)
                    wrong[parameter.arg] = bytearray(wrong[parameter.arg])
                    self.assertRaises(TypeError, getattr(quorvelin, stub.name), **wrong)
                result = getattr(quorvelin, stub.name)(*(arguments[p.arg] for p in stub.args.args))
                returns = ast.unparse(stub.returns)
                if returns == "list[int]":
                    self.assertTrue(type(result) is list and all(type(v) is int for v in result))
                else:
                    self.assertEqual(type(result).__name__, returns)


if __name__ == "__main__":
    unittest.main()

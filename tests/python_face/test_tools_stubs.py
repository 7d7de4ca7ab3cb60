"""The type stubs of the companion package (src/python_tools/quorvelin_tools.pyi) say
what it offers: the same names in the same order, the same parameters (kinds
and defaults included) for its functions and methods, and the return types
its calls really give."""

import ast
import inspect
import os
import unittest

import quorvelin_tools as qt

STUBS = os.path.join(os.path.dirname(__file__), "..", "..", "src", "python_tools", "quorvelin_tools.pyi")


NO_DEFAULT = "<no default>"  # None is a default of its own


def stub_parameters(function):
    """(name, kind, default) of a stub's parameters, self left out, as inspect names them."""
    args = function.args
    found = []
    positional = args.posonlyargs + args.args
    defaults = [NO_DEFAULT] * (len(positional) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    for index, (arg, default) in enumerate(zip(positional, defaults)):
        kind = "POSITIONAL_ONLY" if index < len(args.posonlyargs) else "POSITIONAL_OR_KEYWORD"
        found.append((arg.arg, kind, default))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        found.append((arg.arg, "KEYWORD_ONLY", NO_DEFAULT if default is None else ast.literal_eval(default)))
    return [p for p in found if p[0] != "self"]


def real_parameters(callable_):
    return [(p.name, p.kind.name, NO_DEFAULT if p.default is p.empty else p.default)
            for p in inspect.signature(callable_).parameters.values() if p.name != "self"]


class Stubs(unittest.TestCase):
    def setUp(self):
        with open(STUBS, encoding="utf-8") as handle:
            self.tree = ast.parse(handle.read())
        self.top = [n for n in self.tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))]

    def test_names_and_module_doc(self):
        self.assertEqual([n.name for n in self.top], qt.__all__)
        self.assertEqual(ast.get_docstring(self.tree), qt.__doc__)

    def test_parameters_match_the_package(self):
        for node in self.top:
            real = getattr(qt, node.name)
            if isinstance(node, ast.FunctionDef):
                with self.subTest(function=node.name):
                    self.assertEqual(stub_parameters(node), real_parameters(real))
                continue
            for method in (m for m in node.body if isinstance(m, ast.FunctionDef)):
                if method.name == "__init__":
                    with self.subTest(type=node.name, method=method.name):
                        self.assertEqual(stub_parameters(method), real_parameters(real))
                elif not method.name.startswith("__") and not method.decorator_list:
                    with self.subTest(type=node.name, method=method.name):
                        self.assertEqual(stub_parameters(method), real_parameters(getattr(real, method.name)))
                else:
                    with self.subTest(type=node.name, member=method.name):
                        self.assertTrue(hasattr(real, method.name))

    def test_return_types_are_the_real_ones(self):
        data = b"The stubs are checked against real calls. " * 40
        f = qt.hash(data)
        hasher = qt.Hasher(len(data))
        calls = {"hash": qt.hash(data), "compare": qt.compare(f, f), "compare_at_least": qt.compare_at_least(f, f, 0),
                 "update": hasher.update(data), "digest": hasher.digest()}
        # The client's methods of the same names answer with the server's JSON.
        client = {id(n) for top in self.top if top.name == "Client" for n in ast.walk(top)}
        for node in ast.walk(self.tree):
            if isinstance(node, ast.FunctionDef) and node.name in calls and id(node) not in client:
                with self.subTest(function=node.name):
                    allowed = ast.unparse(node.returns).split(" | ")
                    real = "None" if calls[node.name] is None else type(calls[node.name]).__name__
                    self.assertIn(real, allowed)


if __name__ == "__main__":
    unittest.main()

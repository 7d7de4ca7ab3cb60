import ctypes
import gc
import os
import subprocess
import sys
import textwrap
import unittest

import quorvelin
from known_answers import make_input, records

HELLO = b"Hello World"


def run_python(code):
    """Runs code in a fresh interpreter; returns (exit status, stdout, stderr bytes)."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          env=os.environ.copy(), timeout=300)
    return done.returncode, done.stdout, done.stderr


class KnownAnswers(unittest.TestCase):
    def test_fingerprints(self):
        for line, (recipe, expected) in records("fingerprint"):
            with self.subTest(line=line, input=recipe):
                self.assertEqual(bytes(quorvelin.generate_hash(make_input(recipe))).hex(), expected)

    def test_scores(self):
        for line, (spec_a, spec_b, score) in records("compare"):
            with self.subTest(line=line):
                a, b = make_input(spec_a), make_input(spec_b)
                self.assertEqual(quorvelin.compare_data(a, b), float(score))
                hashes = bytes(quorvelin.generate_hash(a)), bytes(quorvelin.generate_hash(b))
                self.assertEqual(quorvelin.compare_hashes(*hashes), float(score))


class Results(unittest.TestCase):
    def test_generate_hash_is_a_list_of_byte_values(self):
        result = quorvelin.generate_hash(HELLO)
        self.assertIsInstance(result, list)
        self.assertEqual(result[:2], [72, 1])
        self.assertEqual(len(result), 1028 + 1)
        self.assertTrue(all(type(v) is int and 0 <= v <= 255 for v in result))
        self.assertEqual(quorvelin.generate_hash(data=HELLO), result)

    def test_compare_paths_agree_and_are_whole_numbers(self):
        pairs = [(HELLO, HELLO + b"!"), (make_input("text:1:40000"), make_input("text:1:39000")),
                 (b"x", make_input("rand:2:3000"))]
        for a, b in pairs:
            via_hashes = quorvelin.compare_hashes(bytes(quorvelin.generate_hash(a)),
                                                  bytes(quorvelin.generate_hash(b)))
            via_data = quorvelin.compare_data(a, b)
            self.assertIsInstance(via_data, float)
            self.assertEqual(via_hashes, via_data)
            self.assertTrue(via_data.is_integer() and 0.0 <= via_data <= 100.0)

    def test_bytes_subclass_is_read_as_its_content(self):
        class Tagged(bytes):
            pass
        self.assertEqual(quorvelin.generate_hash(Tagged(HELLO)), quorvelin.generate_hash(HELLO))

    def test_matches_the_c_face(self):
        libraries = [quorvelin.__file__]
        if os.environ.get("QUORVELIN_C_LIBRARY"):
            libraries.append(os.environ["QUORVELIN_C_LIBRARY"])

        class Result(ctypes.Structure):
            _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("len", ctypes.c_size_t),
                        ("error_code", ctypes.c_uint8)]

        data = make_input("text:3:1500000")
        expected = quorvelin.generate_hash(data)
        for path in libraries:
            with self.subTest(library=os.path.basename(path)):
                library = ctypes.CDLL(path)
                library.hf_hash.restype = Result
                library.hf_hash.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_void_p]
                library.hf_result_free.argtypes = [Result]
                result = library.hf_hash(data, len(data), None)
                self.assertEqual(result.error_code, 0)
                self.assertEqual(list(result.data[:result.len]), expected)
                library.hf_result_free(result)


class Errors(unittest.TestCase):
    def assertRaisesMessage(self, kind, message, call):
        with self.assertRaises(kind) as caught:
            call()
        self.assertEqual(caught.exception.args, (message,))
        return caught.exception

    def test_binding_errors(self):
        g, ch, cd = quorvelin.generate_hash, quorvelin.compare_hashes, quorvelin.compare_data
        cases = [
            (lambda: g(), "generate_hash() missing 1 required positional argument: 'data'"),
            (lambda: ch(), "compare_hashes() missing 2 required positional arguments: 'hash_a' and 'hash_b'"),
            (lambda: cd(data_b=b"x"), "compare_data() missing 1 required positional argument: 'data_a'"),
            (lambda: ch(b"x"), "compare_hashes() missing 1 required positional argument: 'hash_b'"),
            (lambda: g(b"a", b"b"), "generate_hash() takes 1 positional arguments but 2 were given"),
            (lambda: cd(b"a", b"b", b"c"), "compare_data() takes 2 positional arguments but 3 were given"),
            (lambda: g(b"a", b"b", size=1), "generate_hash() takes 1 positional arguments but 2 were given"),
            (lambda: g(b"a", data=b"b"), "generate_hash() got multiple values for argument 'data'"),
            (lambda: cd(b"a", data_a=b"b"), "compare_data() got multiple values for argument 'data_a'"),
            (lambda: g(Data=b"a"), "generate_hash() got an unexpected keyword argument 'Data'"),
            (lambda: g(b"a", Data=b"a"), "generate_hash() got an unexpected keyword argument 'Data'"),
            (lambda: ch(hash_b=b"", nope=1, hash_a=b""), "compare_hashes() got an unexpected keyword argument 'nope'"),
            (lambda: g(**{"\udc80": b"x"}), "generate_hash() got an unexpected keyword argument '\udc80'"),
            (lambda: g(bytearray(b"x")), "argument 'data': 'bytearray' object cannot be converted to 'PyBytes'"),
            (lambda: g(memoryview(b"x")), "argument 'data': 'memoryview' object cannot be converted to 'PyBytes'"),
            (lambda: g("x"), "argument 'data': 'str' object cannot be converted to 'PyBytes'"),
            (lambda: g(None), "argument 'data': 'NoneType' object cannot be converted to 'PyBytes'"),
            (lambda: g([1, 2]), "argument 'data': 'list' object cannot be converted to 'PyBytes'"),
            (lambda: ch("abc", b""), "argument 'hash_a': 'str' object cannot be converted to 'PyBytes'"),
            (lambda: ch(b"", None), "argument 'hash_b': 'NoneType' object cannot be converted to 'PyBytes'"),
            (lambda: ch(quorvelin.generate_hash(b"x"), quorvelin.generate_hash(b"y")),
             "argument 'hash_a': 'list' object cannot be converted to 'PyBytes'"),
            (lambda: cd(b"x", Errors), "argument 'data_b': 'type' object cannot be converted to 'PyBytes'"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                error = self.assertRaisesMessage(TypeError, message, call)
                self.assertIsNone(error.__cause__)

    def test_nested_class_shows_its_qualified_name(self):
        class Holder:
            class Inner(bytes.__base__):
                pass
        self.assertRaisesMessage(
            TypeError,
            "argument 'data': 'Errors.test_nested_class_shows_its_qualified_name.<locals>.Holder.Inner' "
            "object cannot be converted to 'PyBytes'",
            lambda: quorvelin.generate_hash(Holder.Inner()))

    def test_value_errors(self):
        valid = bytes(quorvelin.generate_hash(HELLO))
        cases = [
            (lambda: quorvelin.generate_hash(b""), "InvalidSize"),
            (lambda: quorvelin.compare_data(b"", b"x"), "InvalidSize"),
            (lambda: quorvelin.compare_data(b"x", b""), "InvalidSize"),
            (lambda: quorvelin.compare_hashes(b"abc", b"abc"), "Invalid hash_a: InvalidSize"),
            (lambda: quorvelin.compare_hashes(valid, bytes(2000)), "Invalid hash_b: InvalidMagic"),
            (lambda: quorvelin.compare_hashes(bytes([72, 2]) + bytes(1026), valid),
             "Invalid hash_a: UnsupportedVersion(2)"),
            (lambda: quorvelin.compare_hashes(valid, bytes([72, 1, 5, 0]) + bytes(1026)),
             "Invalid hash_b: InvalidSize"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                self.assertRaisesMessage(ValueError, message, call)

    def test_trailing_bytes_after_a_fingerprint_are_ignored(self):
        valid = bytes(quorvelin.generate_hash(HELLO))
        self.assertEqual(quorvelin.compare_hashes(valid + b"trailer", valid), 100.0)


class CheckingForeignFingerprints(unittest.TestCase):
    """The check the README gives Python users for fingerprints from elsewhere, as written there."""

    def test_the_check_refuses_crafted_fingerprints_and_passes_generated_ones(self):
        library = ctypes.CDLL(quorvelin.__file__)
        library.hf_check.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_size_t]
        library.hf_check.restype = ctypes.c_uint8

        def check_fingerprint(fingerprint):
            reason = ctypes.create_string_buffer(128)
            if library.hf_check(fingerprint, len(fingerprint), reason, len(reason)) != 0:
                raise ValueError(reason.value.decode())

        check_fingerprint(bytes(quorvelin.generate_hash(make_input("text:1:5000"))))
        for size in (131, 65535):
            with self.subTest(profile=size):
                crafted = bytes([72, 1]) + size.to_bytes(2, "little") + bytes(1024 + size)
                with self.assertRaisesRegex(ValueError, "entropy profile"):
                    check_fingerprint(crafted)


class Module(unittest.TestCase):
    def test_attributes(self):
        self.assertEqual(quorvelin.__all__, ["generate_hash", "compare_hashes", "compare_data"])
        self.assertEqual(quorvelin.__doc__,
                         "Python bindings for Quorvelin - High-performance fuzzy hashing library")
        self.assertEqual(quorvelin.generate_hash.__text_signature__, "(data)")
        self.assertEqual(quorvelin.compare_hashes.__text_signature__, "(hash_a, hash_b)")
        self.assertEqual(quorvelin.compare_data.__text_signature__, "(data_a, data_b)")
        for name in quorvelin.__all__:
            self.assertEqual(getattr(quorvelin, name).__module__, "quorvelin")
            self.assertEqual(getattr(quorvelin, name).__name__, name)
        self.assertTrue(quorvelin.compare_hashes.__doc__.startswith("Compare two fuzzy hashes"))
        self.assertTrue(quorvelin.generate_hash.__doc__.startswith("Generate a fuzzy hash from binary data"))
        self.assertTrue(quorvelin.compare_data.__doc__.endswith('print(f"Similarity: {similarity}%")'))

    def test_second_initialisation_returns_the_same_module(self):
        library = ctypes.PyDLL(quorvelin.__file__)
        library.PyInit_quorvelin.restype = ctypes.py_object
        again = library.PyInit_quorvelin()
        self.assertIs(again, quorvelin)
        self.assertEqual(quorvelin.__all__, ["generate_hash", "compare_hashes", "compare_data"])

    def test_subinterpreter_import_fails(self):
        status, out, err = run_python("""
            import _interpreters
            import quorvelin
            interp = _interpreters.create('legacy')
            failure = _interpreters.run_string(interp, 'import quorvelin')
            print(failure.type.__name__ if failure else 'imported')
            print(failure.msg if failure else '')
        """)
        self.assertEqual(status, 0, err)
        kind, message = out.decode().splitlines()[:2]
        self.assertEqual(kind, "ImportError")
        self.assertIn("sub-interpreters", message)


class DiagnosticLines(unittest.TestCase):
    LINE = b"DEBUG: file_size=%d, target_features=1200, min_modulus=16, calculated_modulus=%d\n"

    def test_lines_on_the_process_standard_error(self):
        status, out, err = run_python("""
            import sys, quorvelin
            sys.stderr = open('/dev/null', 'w')  # the line bypasses Python's sys.stderr
            quorvelin.generate_hash(b'x')
            for call in (lambda: quorvelin.generate_hash(b''), lambda: quorvelin.compare_data(b'', b'x')):
                try:
                    call()
                except ValueError:
                    pass
            try:
                quorvelin.compare_data(b'abc', b'')
            except ValueError:
                pass
            quorvelin.compare_data(b'a' * 30000, b'bb')
            quorvelin.generate_hash(bytes(1048577))
        """)
        self.assertEqual(status, 0, err)
        self.assertEqual(err.splitlines(keepends=True), [
            self.LINE % (1, 16),
            self.LINE % (3, 16),
            self.LINE % (30000, 25),
            self.LINE % (2, 16),
            b"DEBUG PARALLEL: file_size=1048577, target_features=1200, min_modulus=16, calculated_modulus=873\n",
        ])


class Resources(unittest.TestCase):
    def test_no_reference_or_memory_growth(self):
        data = make_input("text:4:20000")
        valid = bytes(quorvelin.generate_hash(data))
        arguments = [data, valid, b"", b"abc"]

        def exercise():
            quorvelin.generate_hash(data)
            quorvelin.compare_hashes(valid, valid)
            quorvelin.compare_data(data, data)
            for call in (lambda: quorvelin.generate_hash(b""), lambda: quorvelin.compare_hashes(b"abc", valid),
                         lambda: quorvelin.compare_hashes(valid, b"abc"), lambda: quorvelin.generate_hash("s"),
                         lambda: quorvelin.generate_hash(data, data), lambda: quorvelin.compare_data(data, b"")):
                try:
                    call()
                except (TypeError, ValueError):
                    pass

        def resident_kib():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
            return 0

        devnull = os.open(os.devnull, os.O_WRONLY)
        saved = os.dup(2)
        os.dup2(devnull, 2)
        try:
            for _ in range(200):
                exercise()
            gc.collect()
            counts = [sys.getrefcount(a) for a in arguments]
            blocks = sys.getallocatedblocks()
            before = resident_kib()
            for _ in range(3000):
                exercise()
            gc.collect()
            after = resident_kib()
            self.assertEqual([sys.getrefcount(a) for a in arguments], counts)
            self.assertLess(sys.getallocatedblocks() - blocks, 200)
            if not os.environ.get("QUORVELIN_SANITIZED"):  # the sanitizer's quarantine holds freed memory
                self.assertLess(after - before, 4096)
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            os.close(devnull)


if __name__ == "__main__":
    unittest.main()

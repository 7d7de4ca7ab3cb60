"""The companion package's extension is one stable-ABI file: whichever
interpreter (3.11 or later) runs this suite loads the same
quorvelin_tools/quorvelin_tools.abi3.so."""

import importlib.machinery
import unittest

import quorvelin_tools as qt


class StableAbi(unittest.TestCase):
    def test_the_loaded_file_is_the_stable_abi_build(self):
        # The import system prefers a file tagged for this interpreter, so a
        # version-tagged one left beside it would be what the suite tests.
        extension = qt._native.__file__  # pylint: disable=protected-access
        self.assertTrue(extension.endswith("/quorvelin_tools/quorvelin_tools.abi3.so"), extension)
        self.assertIn(".abi3.so", importlib.machinery.EXTENSION_SUFFIXES)


if __name__ == "__main__":
    unittest.main()

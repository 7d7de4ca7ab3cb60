"""End-to-end tests of the tool against inputs that change under it, inputs of the wrong kind and runs whose every
input fails: stores cut while they are read, data named as a store, lists holding NUL bytes, files whose size the
kernel only guesses."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from test_cli import TOOL, text
from test_cli_reliability import Workspace


def command(args):
    return [a if isinstance(a, bytes) else a.encode() for a in args]


def run(*args, stdin=None, env=None):
    done = subprocess.run([TOOL.encode()] + command(args), input=stdin, capture_output=True, timeout=300, env=env)
    return done.returncode, done.stdout, done.stderr


def run_held(args, change, fifo):
    """Runs the tool, holding it once it has mapped its first file (through a FIFO the tool reads only when
    QUORVELIN_TEST_HOLD_AFTER_MAP names it), calls change() while it waits, then lets it go on. Needs a tool built
    with the test hooks."""
    if not os.environ.get("QUORVELIN_TEST_HOOKS"):
        raise unittest.SkipTest("the tool was built without the test hooks (-DQUORVELIN_TEST_HOOKS=ON)")
    os.mkfifo(fifo)
    env = dict(os.environ, QUORVELIN_TEST_HOLD_AFTER_MAP=fifo.decode())
    process = subprocess.Popen([TOOL.encode()] + command(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env)
    writer = None
    deadline = time.monotonic() + 300
    while writer is None:
        try:
            writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)  # ENXIO until the tool waits at the FIFO
        except OSError:
            if process.poll() is not None or time.monotonic() > deadline:
                out, err = process.communicate()
                raise AssertionError("the tool never mapped a file: " + err.decode(errors="replace"))
            time.sleep(0.01)
    try:
        change()
    finally:
        os.close(writer)
    out, err = process.communicate(timeout=300)
    return process.returncode, out, err


class ShrinkingStores(Workspace):
    """A store cut while the tool reads it (past the 1 MiB above which stores are mapped) is reported once as
    changed, fails the run, and gives no result: nothing read from its missing part passes for the store's."""

    @classmethod
    def setUpClass(cls):
        cls.fixture = tempfile.mkdtemp(prefix="quorvelin_stores_").encode()
        tree = os.path.join(cls.fixture, b"tree")
        os.mkdir(tree)
        for n in range(520):  # 520 records of 2,216 bytes: a store of 1.2 MB
            with open(os.path.join(tree, b"file%03d.txt" % n), "wb") as handle:
                handle.write(text(n % 260, 3000))
        cls.binary = os.path.join(cls.fixture, b"known.qvs")
        cls.text_store = os.path.join(cls.fixture, b"known.qv")
        for target in (cls.binary, cls.text_store):
            status, _, err = run("hash", "-r", "-o", target, tree)
            assert status == 0, err
        cls.query = os.path.join(tree, b"file007.txt")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.fixture)

    def copy(self, store):
        target = self.path(os.path.basename(store))
        shutil.copyfile(store, target)
        return target

    def assert_changed_and_nothing_printed(self, store, status, out, err):
        self.assertEqual(status, 1, err)
        self.assertEqual(err.count(store + b": changed while being read"), 1, err)
        self.assertNotIn(b"record", err)  # not passed off as damaged records
        self.assertEqual(out, b"")

    def test_a_store_cut_while_read_is_reported_and_gives_no_result(self):
        size = os.path.getsize(self.binary)
        paths = size - 4096 - 520 * (8 + 2216)
        cuts = {"the paths": size - paths, "inside the last page": size - 10, "half the records": size // 2}
        commands = {"match": ["match", "-k", "{store}", self.query], "cluster": ["cluster", "{store}"],
                    "convert": ["convert", "{store}"]}
        for cut_name, new_size in cuts.items():
            for command_name, args in commands.items():
                with self.subTest(cut=cut_name, command=command_name):
                    store = self.copy(self.binary)
                    fifo = self.path(b"hold")
                    status, out, err = run_held([store if a == "{store}" else a for a in args],
                                                lambda: os.truncate(store, new_size), fifo)
                    os.unlink(fifo)
                    self.assert_changed_and_nothing_printed(store, status, out, err)

    def test_a_text_store_cut_while_parsed_gives_no_record(self):
        for command_name in ("convert", "match"):
            with self.subTest(command=command_name):
                store = self.copy(self.text_store)
                args = ["convert", store] if command_name == "convert" else ["match", "-k", store, self.query]
                fifo = self.path(b"hold")
                status, out, err = run_held(args, lambda: os.truncate(store, 4096 * 100), fifo)
                os.unlink(fifo)
                self.assert_changed_and_nothing_printed(store, status, out, err)

    def test_a_whole_store_is_read_as_before(self):
        store = self.copy(self.binary)
        fifo = self.path(b"hold")
        status, out, err = run_held(["match", "-k", store, self.query], lambda: None, fifo)
        self.assertEqual(status, 0, err)
        self.assertIn(b"file007.txt", out)
        self.assertIn(b"file267.txt", out)  # the same text, seed 7 again


def peak_memory_of(*args):
    """Runs the tool with its results thrown away; its exit status and peak resident memory in bytes."""
    process = subprocess.Popen([TOOL.encode()] + command(args), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, wait_status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(wait_status)
    err = process.stderr.read()
    process.stderr.close()
    return process.returncode, usage.ru_maxrss * 1024, err


class BoundedMemory(Workspace):
    def identical_store(self, count):
        """A binary store of count records of the same 600-byte text, so that every pair matches at 100."""
        status, line, err = run("hash", self.write(b"one.txt", text(3, 600)))
        self.assertEqual(status, 0, err)
        tag, fingerprint, _ = line.split(b" ", 2)
        self.write(b"ident.qv", b"".join(b"%s %s p%05d\n" % (tag, fingerprint, n) for n in range(count)))
        status, _, err = run("convert", self.path(b"ident.qv"), "-o", self.path(b"ident.qvs"))
        self.assertEqual(status, 0, err)
        return self.path(b"ident.qvs")

    @unittest.skipIf(os.environ.get("QUORVELIN_SANITIZED"), "the sanitizers' own memory hides the bound")
    def test_a_store_as_query_input_streams_its_results(self):
        # 4,000,000 matching pairs: held all at once they took 16 bytes each and more.
        store = self.identical_store(2000)
        status, peak, err = peak_memory_of("match", "-k", store, store)
        self.assertEqual(status, 0, err)
        self.assertLess(peak, 48 << 20)  # 23 MB streamed, 77 MB held (x86-64, glibc)


class OutputOfFailedRuns(Workspace):
    def test_an_output_is_kept_when_no_input_could_be_read(self):
        data = self.write(b"data.txt", text(1, 5000))
        cases = [["hash", "-r", self.path(b"no", b"such", b"dir")], ["convert", self.path(b"missing.qv")],
                 ["hash", "--format", "store", self.path(b"missing")], ["cluster", self.path(b"missing")]]
        for args in cases:
            with self.subTest(args=args):
                kept = self.write(b"kept.qvs", b"earlier results\n")
                status, _, err = run(*args, "-o", kept)
                self.assertEqual(status, 1, err)
                self.assertIn(kept + b": left as it was: no input could be read", err)
                with open(kept, "rb") as handle:
                    self.assertEqual(handle.read(), b"earlier results\n")
        replaced = self.write(b"replaced.qv", b"earlier results\n")
        status, _, err = run("hash", data, self.path(b"missing"), "-o", replaced)
        self.assertEqual(status, 1, err)
        self.assertIn(replaced + b": replaced all the same, with the results of the inputs that could be read", err)
        with open(replaced, "rb") as handle:
            self.assertTrue(handle.read().startswith(b"qv2 "))


class StorePaths(Workspace):
    def test_a_flipped_byte_in_a_path_is_a_damaged_record(self):
        for n in range(3):
            self.write(b"g%d.txt" % n, text(n, 4000))
        store = self.path(b"known.qvs")
        status, _, err = run("hash", "-o", store, *[self.path(b"g%d.txt" % n) for n in range(3)])
        self.assertEqual(status, 0, err)
        with open(store, "r+b") as handle:
            handle.seek(-2, os.SEEK_END)  # g2.txt becomes g2.\xf4xt
            handle.write(bytes([ord("t") ^ 0x80]))
        status, out, err = run("convert", store)
        self.assertEqual(status, 1, err)
        self.assertRegex(err, rb"known\.qvs: record \d: path damaged \(checksum mismatch\)")
        self.assertEqual(out.count(b"\n"), 2)
        self.assertNotIn(b"g2.", out)


class DataNamedAsAStore(Workspace):
    def test_data_named_as_a_store_gives_one_message(self):
        query = self.write(b"query.txt", text(1, 5000))
        lines = self.write(b"lines.txt", text(2, 300000))  # thousands of lines, none a fingerprint
        posing = self.write(b"posing.qv", b"qv2 " + text(3, 200000))  # starts like a store, holds none
        cases = [["match", "-k", TOOL, query], ["match", "-k", lines, query], ["convert", lines],
                 ["compare", posing, query], ["cluster", posing, query]]
        for args in cases:
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertEqual(status, 1, err)
                self.assertEqual(err.count(b"\n"), 1, err)
                self.assertIn(b": not a store of fingerprints ('quorvelin hash -o STORE.qvs FILES' makes one)", err)


class FileLists(Workspace):
    def test_a_nul_byte_in_a_line_of_a_list_is_refused(self):
        self.write(b"a", text(1, 3000))
        # Before, "a\0b" opened a and was recorded under a name it does not have.
        listed = self.write(b"list", b"%s\n%s\0b\n" % (self.path(b"a"), self.path(b"a")))
        for listing, stdin, subject in [(listed, None, listed + b":2"), (b"-", b"%s\0b\n" % self.path(b"a"), b"-:1")]:
            with self.subTest(list=listing):
                status, out, err = run("hash", "--files-from", listing, stdin=stdin)
                self.assertEqual(status, 1, err)
                self.assertEqual(out, b"")
                self.assertIn(subject + b": name contains a NUL byte (use -0)", err)
        # The same bytes as a NUL-separated list name two files, as asked.
        status, out, err = run("hash", "-0", "--files-from", "-", stdin=self.path(b"a") + b"\0" + self.path(b"a"))
        self.assertEqual(status, 0, err)
        self.assertEqual(out.count(b"\n"), 2)


class FilesWhoseSizeIsAGuess(Workspace):
    def test_proc_and_sys_files_are_read_to_their_end(self):
        # /sys reports a page for a line of text, /proc 0 bytes; neither changes while the test runs.
        for path in [b"/sys/kernel/mm/transparent_hugepage/enabled", b"/proc/version"]:
            if not os.path.exists(path):
                continue
            with self.subTest(path=path):
                with open(path, "rb") as handle:
                    copy = self.write(b"copy", handle.read())
                status, out, err = run("hash", path)
                self.assertEqual(status, 0, err)
                _, expected, _ = run("hash", copy)
                self.assertEqual(out.split(b" ")[:2], expected.split(b" ")[:2])


class StoreStaging(Workspace):
    def test_a_store_is_staged_beside_its_output(self):
        data = self.write(b"data.txt", text(1, 5000))
        # A TMPDIR that cannot take the store (here, one that does not exist) does not matter with -o.
        env = dict(os.environ, TMPDIR=self.path(b"no-such-folder").decode())
        status, _, err = run("hash", "-o", self.path(b"out.qvs"), data, env=env)
        self.assertEqual(status, 0, err)
        # Nothing is left beside it but the store and its index.
        self.assertEqual(sorted(os.listdir(self.root)), [b"data.txt", b"out.qvs", b"out.qvs.qvi"])
        status, out, err = run("convert", self.path(b"out.qvs"))
        self.assertEqual((status, out.count(b"\n")), (0, 1), err)
        # A store written to a pipe is staged in TMPDIR, and the message names it.
        status, out, err = run("hash", "-f", "store", data, env=env)
        self.assertEqual(status, 1)
        self.assertIn(b"cannot make a temporary file in " + self.path(b"no-such-folder"), err)


class ThresholdZero(Workspace):
    def test_threshold_0_lists_pairs_whose_sizes_are_far_apart(self):
        small = self.write(b"small.txt", text(21, 2000))
        large = self.write(b"large.txt", text(22, 300000))  # bands two or more apart: no comparison, score 0
        status, known, err = run("hash", small, large)
        self.assertEqual(status, 0, err)
        store = self.write(b"known.qv", known)
        for args, line in [(["match", "-t", "0", "-k", store, small], b"0\t%s\t%s" % (small, large)),
                           (["cluster", "-t", "0", small, large], b"0\t%s\t%s" % (small, large)),
                           (["compare", small, large], b"0\t%s\t%s" % (small, large))]:
            with self.subTest(command=args[0]):
                status, out, err = run(*args)
                self.assertEqual(status, 0, err)
                self.assertIn(line, out.splitlines())
        status, out, err = run("match", "-t", "1", "-k", store, small)
        self.assertEqual(out.splitlines(), [b"100\t%s\t%s" % (small, small)])


if __name__ == "__main__":
    unittest.main()

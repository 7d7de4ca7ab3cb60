"""End-to-end tests of the tool where the caller's environment is hostile: closed descriptors, outputs that are
also inputs, special files, endless inputs, names made to forge messages."""

import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from test_cli import TOOL, parse_stored, text


def command(args):
    return [a if isinstance(a, bytes) else a.encode() for a in args]


def run(*args, stdin=None, env=None, limits=()):
    """Runs the tool under the given resource limits; a hang fails the test instead of stalling the suite."""
    def apply_limits():
        for kind, value in limits:
            resource.setrlimit(kind, (value, value))
    done = subprocess.run([TOOL.encode()] + command(args), input=stdin, capture_output=True, timeout=300,
                          env=env, preexec_fn=apply_limits if limits else None)
    return done.returncode, done.stdout, done.stderr


def run_redirected(redirection, *args):
    """Runs the tool through a shell that applies redirection (say, 2>&-) first."""
    done = subprocess.run([b"sh", b"-c", b'exec "$0" "$@" ' + redirection.encode(), TOOL.encode()] + command(args),
                          capture_output=True, timeout=300)
    return done.returncode, done.stdout, done.stderr


def read_fifo(path, into):
    """Reads the FIFO at path to its end from a thread, into the list into."""
    def read():
        with open(path, "rb") as fifo:
            into.append(fifo.read())
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return reader


def feed_fifo(path, data):
    """Writes data into the FIFO at path from a thread, once a reader opens it."""
    def write():
        with open(path, "wb") as fifo:
            fifo.write(data)
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    return writer


class Workspace(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quorvelin_reliability_").encode()

    def tearDown(self):
        shutil.rmtree(self.root)

    def path(self, *names):
        return os.path.join(self.root, *names)

    def write(self, name, data):
        with open(self.path(name), "wb") as handle:
            handle.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as handle:
            return handle.read()


class Descriptors(Workspace):
    def test_closed_standard_descriptors_are_never_reused(self):
        data = self.write(b"data", text(1, 5000))
        missing = self.path(b"missing")
        # Closed standard error: the message for the missing file must not go into the -o file.
        status, _, _ = run_redirected("2>&-", "hash", "-o", self.path(b"out.qv"), data, missing)
        self.assertEqual(status, 1)
        self.assertEqual([path for path, _ in parse_stored(self.read(b"out.qv"))], [data])
        # Closed standard output: the results cannot be written, and that is said.
        status, out, err = run_redirected(">&-", "hash", data)
        self.assertEqual(status, 1)
        self.assertIn(b"standard output", err)
        # Closed standard input: reading - fails instead of seeing an empty input.
        status, out, err = run_redirected("<&-", "hash", "-", data)
        self.assertEqual(status, 1)
        self.assertEqual([path for path, _ in parse_stored(out)], [data])
        self.assertIn(b"quorvelin: -: Bad file descriptor", err)


class OutputFile(Workspace):
    def setUp(self):
        super().setUp()
        self.data = self.write(b"data", text(6, 9000))
        _, stored, _ = run("hash", self.data)
        self.known = self.write(b"known.qv", stored)

    def listing(self):
        return sorted(os.listdir(self.root))

    def test_an_output_that_is_also_an_input_is_refused(self):
        os.symlink(b"known.qv", self.path(b"link.qv"))
        cases = [("hash", "-o", self.data, self.data),
                 ("cluster", "-o", self.known, self.known),
                 ("match", "-k", self.known, "-o", self.path(b"link.qv"), self.data),
                 ("hash", "-o", os.path.join(self.root, b".", b"data"), "-", self.data)]
        before = {name: self.read(name) for name in (b"data", b"known.qv")}
        listing = self.listing()
        for args in cases:
            with self.subTest(args=args):
                with open(self.data, "rb") as stdin:
                    done = subprocess.run([TOOL.encode()] + command(args), stdin=stdin, capture_output=True,
                                          timeout=300)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertRegex(done.stderr, rb"^quorvelin: -o .* is the same file as the input ")
                self.assertEqual({name: self.read(name) for name in before}, before)
                self.assertEqual(self.listing(), listing)

    def test_an_output_inside_a_walked_folder_is_not_read(self):
        os.mkdir(self.path(b"tree"))
        inside = self.write(os.path.join(b"tree", b"a"), text(7, 5000))
        out = self.path(b"tree", b"out.qv")
        for _ in range(2):  # the second run meets the first one's output
            status, _, err = run("hash", "-r", self.path(b"tree"), "-o", out)
            self.assertEqual((status, err), (0, b""))
            self.assertEqual([path for path, _ in parse_stored(self.read(out))], [inside])
        self.assertEqual(sorted(os.listdir(self.path(b"tree"))), [b"a", b"out.qv"])
        # The same for standard output sent to a file in the folder.
        status, _, err = run_redirected("> " + self.path(b"tree", b"stdout.qv").decode(), "hash", "-r",
                                        self.path(b"tree"))
        self.assertEqual((status, err), (0, b""))
        self.assertEqual([path for path, _ in parse_stored(self.read(os.path.join(b"tree", b"stdout.qv")))],
                         [inside, out])

    def test_a_failed_or_interrupted_run_leaves_the_old_output_whole(self):
        old = self.read(b"known.qv")
        listing = self.listing()
        # Room for less than one result line: the write fails as on a full disk.
        status, _, err = run("hash", "-o", self.known, self.data, limits=[(resource.RLIMIT_FSIZE, 1000)])
        self.assertEqual(status, 1)
        self.assertIn(b"write failed", err)
        self.assertEqual((self.read(b"known.qv"), self.listing()), (old, listing))
        for interruption in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=interruption):
                # Standard input stays open, so the tool waits with the temporary file made.
                tool = subprocess.Popen([TOOL.encode(), b"hash", b"-o", self.known, self.data, b"-"],
                                        stdin=subprocess.PIPE, stderr=subprocess.PIPE)
                deadline = time.monotonic() + 60
                while self.listing() == listing and time.monotonic() < deadline:
                    time.sleep(0.01)
                temporary, = set(self.listing()) - set(listing)
                self.assertTrue(temporary.startswith(b".known.qv."), temporary)
                tool.send_signal(interruption)
                tool.communicate(timeout=60)
                self.assertEqual(tool.returncode, -interruption)
                self.assertEqual((self.read(b"known.qv"), self.listing()), (old, listing))

    def test_permissions_of_a_replaced_and_of_a_new_output(self):
        os.chmod(self.known, 0o640)
        status, _, err = run("hash", "-o", self.known, self.data)
        self.assertEqual(status, 0, err)
        self.assertEqual(stat.S_IMODE(os.stat(self.known).st_mode), 0o640)
        new = self.path(b"new.qv")
        done = subprocess.run([TOOL.encode(), b"hash", b"-o", new, self.data], capture_output=True, timeout=300,
                              preexec_fn=lambda: os.umask(0o027))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(new).st_mode), 0o640)

    def test_targets_that_cannot_be_renamed_over_are_written_directly(self):
        status, _, err = run("hash", "-o", "/dev/full", self.data)
        self.assertEqual(status, 1)
        self.assertIn(b"quorvelin: /dev/full: write failed", err)
        status, out, err = run("hash", "-o", "/dev/stdout", self.data)
        self.assertEqual((status, out), (0, self.read(b"known.qv")), err)
        fifo = self.path(b"fifo")
        os.mkfifo(fifo)
        received = []
        reader = read_fifo(fifo, received)
        status, _, err = run("hash", "-o", fifo, self.data)
        reader.join()
        self.assertEqual((status, received), (0, [self.read(b"known.qv")]), err)
        status, _, err = run("hash", "-o", self.path(b"missing", b"out.qv"), self.data)
        self.assertEqual(status, 1)
        self.assertIn(b"cannot make a temporary file in " + self.path(b"missing") + b": No such file or directory",
                      err)


class Terminal(Workspace):
    BAR = re.compile(rb"\r\x1b\[K(\[[#.]+\][^\r\n]*)?")
    RESULT = re.compile(rb"qv\d ")

    def test_bar_and_results_on_one_terminal_never_share_a_line(self):
        script = shutil.which("script")
        if script is None:
            self.skipTest("no 'script' to give the tool a terminal")
        big = self.write(b"big", os.urandom(20 * 1024 * 1024))
        fifo = self.path(b"slow")
        os.mkfifo(fifo)
        log = self.path(b"terminal.log")
        # Results and the bar both go to the terminal that script makes. An input in the middle arrives through
        # a FIFO after a second and a half, so that the run outlasts the bar's delay however fast the machine
        # hashes, and results follow the bar.
        command_line = ("(sleep 1.5; head -c 100000 /dev/urandom > " + fifo.decode() + ") & " +
                        " ".join([TOOL, "hash", "-j", "1"] + [big.decode()] * 20 + [fifo.decode()] +
                                 [big.decode()] * 20))
        subprocess.run([script, "-qec", command_line, log], check=True, capture_output=True, timeout=600)
        screen = self.read(b"terminal.log")
        self.assertIn(b" left", screen)
        # Every result line starts on a clean line and is whole once the bar's drawings are taken out.
        for start in (match.start() for match in re.finditer(self.RESULT, screen)):
            self.assertTrue(screen[:start].endswith((b"\n", b"\x1b[K")), screen[start - 80:start + 4])
        lines = [line.rstrip(b"\r") for line in self.BAR.sub(b"", screen).split(b"\n") if self.RESULT.match(line)]
        self.assertEqual([path for path, _ in parse_stored(b"\n".join(lines))], [big] * 20 + [fifo] + [big] * 20)
        # The bar comes back after a result line.
        self.assertRegex(screen, rb"big\r\n\r\x1b\[K\[[#.]+\]")


class Names(Workspace):
    # Raw, a line feed forges a second message and an escape sequence drives the terminal.
    FORGING = b"x\nquorvelin: forged: message \x1b[2J\x1b]0;title\x07"
    SHOWN = b"x\\nquorvelin: forged: message \\x1b[2J\\x1b]0;title\\x07"

    def test_names_in_messages_are_escaped_as_in_the_output(self):
        os.mkdir(self.path(b"tree"))
        empty = os.path.join(self.path(b"tree"), self.FORGING)
        with open(empty, "wb"):
            pass
        _, good, _ = run("hash", self.write(b"good", text(2, 3000)))
        broken = self.write(self.FORGING + b".qv", good + b"qv1 !!! broken\n")
        # An empty file is skipped, which is no failure.
        cases = [
            (("hash", self.path(self.FORGING)), 1, b"/" + self.SHOWN + b": No such file or directory"),
            (("hash", "-r", self.path(b"tree")), 0, b"/" + self.SHOWN + b": empty file, skipped"),
            (("cluster", broken), 1, b"/" + self.SHOWN + b".qv:2: fingerprint is not valid base64"),
            (("hash", b"--" + self.FORGING), 2, b"unknown option --" + self.SHOWN),
            (("hash", "--files-from", self.path(self.FORGING)), 1, b"/" + self.SHOWN + b": No such file or directory"),
        ]
        for args, expected_status, shown in cases:
            with self.subTest(args=args):
                status, _, err = run(*args)
                self.assertEqual(status, expected_status, err)
                self.assertIn(shown, err)
                # No forged line, nothing for the terminal to act on.
                self.assertFalse([line for line in err.splitlines() if line.startswith(b"quorvelin: forged")], err)
                self.assertFalse(any(byte < 0x20 or byte == 0x7F for byte in err.replace(b"\n", b"")), err)


class Stores(Workspace):
    def test_only_named_files_are_read_as_stored_fingerprints(self):
        secret = self.write(b"secret", text(3, 8000))
        status, known, err = run("hash", secret)
        self.assertEqual(status, 0, err)
        self.write(b"known.qv", known)
        # Uploads in scanned folders that claim the known fingerprint under another name: a text line, and a
        # binary store made from a copy of the secret file.
        for folder in (b"elsewhere", b"text_upload", b"binary_upload"):
            os.mkdir(self.path(folder))
        forged = self.write(os.path.join(b"elsewhere", b"forged"), self.read(b"secret"))
        text_upload = self.write(os.path.join(b"text_upload", b"upload.txt"), known.replace(secret, forged))
        binary_upload = self.path(b"binary_upload", b"upload.qvs")
        status, _, err = run("hash", "-f", "store", "-o", binary_upload, forged)
        self.assertEqual(status, 0, err)
        # The index written beside the store is only more data to a folder walk.
        os.remove(binary_upload + b".qvi")
        for planted in (text_upload, binary_upload):
            with self.subTest(planted=planted):
                folder = os.path.dirname(planted)
                status, out, err = run("match", "-k", self.path(b"known.qv"), "-t", "0", "-r", folder)
                self.assertEqual(status, 0, err)
                (score, found, known_path), = [line.split(b"\t") for line in out.splitlines()]
                self.assertEqual((found, known_path), (planted, secret))
                self.assertLess(int(score), 100)
                status, out, err = run("cluster", "-t", "0", "-r", folder, secret)
                self.assertEqual(status, 0, err)
                self.assertIn(planted, out)
                self.assertNotIn(forged, out)
                # Named on the command line, the same file is a store.
                status, out, err = run("match", "-k", self.path(b"known.qv"), "-t", "100", planted)
                self.assertEqual((status, out), (0, b"100\t" + forged + b"\t" + secret + b"\n"), err)


class SpecialFiles(Workspace):
    def test_special_files_inside_folders_are_skipped_and_named_ones_read(self):
        os.mkdir(self.path(b"tree"))
        data = text(4, 6000)
        regular = self.write(os.path.join(b"tree", b"a.txt"), data)
        fifo = self.path(b"tree", b"fifo")
        os.mkfifo(fifo)
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(self.path(b"tree", b"socket"))
        self.addCleanup(listener.close)
        os.symlink(b"/dev/zero", self.path(b"tree", b"device"))
        for follow, skipped in (([], [b"fifo: a FIFO", b"socket: a socket"]),
                                (["-L"], [b"device: a character device", b"fifo: a FIFO", b"socket: a socket"])):
            with self.subTest(follow=follow):
                status, out, err = run("hash", "-r", *follow, self.path(b"tree"))
                self.assertEqual(status, 0, err)
                self.assertEqual([path for path, _ in parse_stored(out)], [regular])
                self.assertEqual([line.split(b"/tree/")[1].split(b", ")[0] for line in err.splitlines()], skipped)
                self.assertIn(b", skipped", err)
        # Named on the command line, a FIFO is read like a pipe.
        writer = feed_fifo(fifo, data)
        status, out, err = run("hash", fifo, regular)
        writer.join()
        self.assertEqual(status, 0, err)
        (_, from_fifo), (_, from_file) = parse_stored(out)
        self.assertEqual(from_fifo, from_file)

    def test_endless_input_is_refused_in_bounded_memory_and_the_others_processed(self):
        data = self.write(b"data", text(5, 6000))
        # Room for a little more than the part held in memory (64 MiB).
        limits = [(resource.RLIMIT_FSIZE, 96 << 20)]
        if not os.environ.get("QUORVELIN_SANITIZED"):  # the sanitizers reserve terabytes of address space
            limits.append((resource.RLIMIT_AS, 1 << 30))
        status, out, err = run("hash", "-j", "2", "/dev/zero", data, env=dict(os.environ, TMPDIR=self.root),
                               limits=limits)
        self.assertEqual(status, 1)
        self.assertEqual([path for path, _ in parse_stored(out)], [data])
        self.assertRegex(err.decode(), r"^quorvelin: /dev/zero: temporary space in .* exhausted after \d+ bytes")


if __name__ == "__main__":
    unittest.main()

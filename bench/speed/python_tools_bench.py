"""quorvelin_tools beside the C face and the tool, in one process where it can
be: fingerprinting 1 MiB and 16 MiB through the package and through
hf_hash_banded (ctypes, which passes the bytes without copying them); four
Python threads hashing 64 KiB inputs against one; a search of a binary store
from Python against the tool's match on the same store and query.

    PYTHONPATH=build/rel/python python3.13 bench/speed/python_tools_bench.py \\
        --c-library build/rel/src/libquorvelin.so --tool build/rel/src/cli/quorvelin \\
        [--store STORE.qvs --query FILE]

bench/speed/make_store.cpp makes a large store (see bench/speed/search_bench.sh). Runs of
the two sides alternate, so that a busy machine slows both alike; medians of
wall time and of processor time (user + system of this process and its
threads, or of the child process), which holds better on a busy machine.
"""

import argparse
import ctypes
import random
import resource
import statistics
import subprocess
import sys
import threading
import time

import quorvelin_tools as qt


class Result(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("len", ctypes.c_size_t), ("error_code", ctypes.c_uint8)]


def c_face(path):
    library = ctypes.CDLL(path)
    library.hf_config_new.restype = ctypes.c_void_p
    library.hf_config_set_diagnostics.argtypes = [ctypes.c_void_p, ctypes.c_bool]
    library.hf_hash_banded.restype = Result
    library.hf_hash_banded.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_void_p]
    library.hf_result_free.argtypes = [Result]
    config = library.hf_config_new()
    library.hf_config_set_diagnostics(config, False)  # the package writes none either

    def hash_banded(data):
        result = library.hf_hash_banded(data, len(data), config)
        fingerprint = bytes(result.data[:result.len])
        library.hf_result_free(result)
        return fingerprint

    return hash_banded


def processor_seconds():
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


class Timing:
    def __init__(self, wall, cpu):
        self.wall, self.cpu = wall, cpu

    def __truediv__(self, other):
        return f"{self.wall / other.wall:5.3f} wall, {self.cpu / other.cpu:5.3f} cpu"


def timed(call):
    cpu, start = processor_seconds(), time.perf_counter()
    call()
    return time.perf_counter() - start, processor_seconds() - cpu


def alternate(first, second, runs):
    """Median wall and processor seconds of first and of second, run one after the other runs times."""
    a, b = [], []
    for _ in range(runs):
        a.append(timed(first))
        b.append(timed(second))
    return tuple(Timing(statistics.median(w for w, _ in side), statistics.median(c for _, c in side))
                 for side in (a, b))


def sizes(c_hash, runs):
    print("== fingerprinting through the package and through the C face (banded)")
    for size in (1 << 20, 16 << 20):
        data = random.Random(size).randbytes(size // 2) + b"text line, repeated with a number\n" * (size // 68)
        data = data[:size].ljust(size, b"x")
        assert qt.hash(data) == c_hash(data)
        package, c = alternate(lambda: qt.hash(data), lambda: c_hash(data), runs)
        print(f"{size >> 20:>3} MiB: package {package.wall * 1000:7.2f} ms wall {package.cpu * 1000:7.2f} ms cpu   "
              f"C face {c.wall * 1000:7.2f} ms wall {c.cpu * 1000:7.2f} ms cpu   package / C face {package / c}")


def threads(runs):
    print("== 64 KiB inputs hashed by one Python thread and by four")
    inputs = [random.Random(n).randbytes(65536) for n in range(256)]

    def one():
        for data in inputs:
            qt.hash(data)

    def four():
        def part(first):
            for data in inputs[first::4]:
                qt.hash(data)
        workers = [threading.Thread(target=part, args=(t,)) for t in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

    single, quad = alternate(one, four, runs)
    megabytes = len(inputs) * 65536 / 1e6
    print(f"one thread {megabytes / single.wall:7.1f} MB/s   four threads {megabytes / quad.wall:7.1f} MB/s   "
          f"four / one {single.wall / quad.wall:4.2f}x (wall); "
          f"processor time {single.cpu:5.3f} s and {quad.cpu:5.3f} s")


def search(tool, store, query, runs):
    print(f"== search of {store} for {query}: whole process, Python against the tool's match")
    script = ("import quorvelin_tools as qt, sys\n"
              "with qt.Store(sys.argv[1]) as s:\n"
              "    found = s.search(qt.hash_file(sys.argv[2]))\n"
              "print(len(found))\n")
    python = [sys.executable, "-c", script, store, query]
    match = [tool, "match", "-k", store, query]
    count = int(subprocess.run(python, capture_output=True, check=True).stdout)
    lines = len(subprocess.run(match, capture_output=True, check=True).stdout.splitlines())
    assert count == lines, (count, lines)
    in_python, in_tool = alternate(lambda: subprocess.run(python, capture_output=True, check=True),
                                   lambda: subprocess.run(match, capture_output=True, check=True), runs)
    with qt.Store(store) as opened:
        fingerprint = qt.hash_file(query)
        opened.search(fingerprint)
        call = statistics.median(timed(lambda: opened.search(fingerprint))[0] for _ in range(runs))
        records = len(opened)
    print(f"{records} records, {count} matches: python {in_python.wall:6.3f} s wall {in_python.cpu:6.3f} s cpu   "
          f"tool {in_tool.wall:6.3f} s wall {in_tool.cpu:6.3f} s cpu   python / tool {in_python / in_tool}   "
          f"(search() alone, store open: {call:6.3f} s)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--c-library", required=True)
    parser.add_argument("--tool")
    parser.add_argument("--store")
    parser.add_argument("--query")
    parser.add_argument("--runs", type=int, default=9)
    options = parser.parse_args()
    sizes(c_face(options.c_library), options.runs)
    threads(options.runs)
    if options.store:
        search(options.tool, options.store, options.query, options.runs)


if __name__ == "__main__":
    main()

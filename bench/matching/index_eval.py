#!/usr/bin/env python3
"""Index keys on real files: recall against the full scan and candidates per
query for several parameterisations of the keys.

    python3 bench/matching/index_eval.py [--build DIR] [--texts N] [--binaries N] [--background N] [--queries N]

The corpus is the matching evaluation's (bench/matching/matching_eval.py): the same
standard-library files in consecutive Python versions, real texts and
binaries edited in realistic ways, compressed files and random bytes; and
as background, files of the machine unrelated to any of them. The tool
fingerprints them all into one binary store; bench/index_keys_eval scores
every query against every record (the full scan) and reports, on the even
queries (used to choose the parameters) and the odd ones (held aside), the
share of found pairs that share a key and the records sharing a key with a
query.
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import matching_eval as m  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/dev")
    parser.add_argument("--texts", type=int, default=150)
    parser.add_argument("--binaries", type=int, default=60)
    parser.add_argument("--background", type=int, default=20000)
    parser.add_argument("--queries", type=int, default=0, help="queries (0: every record)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", help="keep the store here")
    parser.add_argument("--store-only", action="store_true", help="write the store (--keep) and stop")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    tool = os.path.join(args.build, "src", "cli", "quorvelin")
    evaluate = os.path.join(args.build, "bench", "index_keys_eval")

    texts = (m.files_under("/usr/include", minimum=1024, maximum=8 << 20) +
             m.files_under("/usr/share/common-licenses", minimum=1024) +
             [p for p in m.files_under("/usr/share/doc", minimum=1024) if not p.endswith((".gz", ".xz", ".bz2"))])
    binaries = (m.files_under("/usr/lib/x86_64-linux-gnu", (".so",), minimum=4096, maximum=16 << 20) +
                m.files_under("/usr/bin", minimum=4096, maximum=16 << 20))
    compressed = m.files_under("/usr/share/doc", (".gz", ".xz", ".bz2"), minimum=1024)
    versions = m.python_versions()
    stdlib = m.files_under(versions[-1][1], (".py",), minimum=1024) if versions else []

    with tempfile.TemporaryDirectory() as work:
        corpus = m.Corpus()
        m.version_pairs(corpus)
        m.edit_pairs(corpus, work, rng, rng.sample(texts + stdlib, min(args.texts, len(texts + stdlib))),
                     rng.sample(binaries, min(args.binaries, len(binaries))))
        for path in m.random_files(work, rng, 400) + compressed:
            corpus.add(path)
        background = texts + binaries
        for path in rng.sample(background, min(args.background, len(background))):
            corpus.add(path)
        paths = list(corpus.paths)
        rng.shuffle(paths)  # queries of every kind in both halves
        listing = os.path.join(work, "files")
        with open(listing, "wb") as f:
            f.write(b"".join(os.fsencode(p) + b"\0" for p in paths))
        store = args.keep or os.path.join(work, "corpus.qvs")
        subprocess.run([tool, "hash", "-q", "-0", "--files-from", listing, "-o", store], check=True)
        print("%d files, %d changed pairs planted" % (len(paths), len(corpus.pairs)), flush=True)
        if args.store_only:
            return
        command = [evaluate, store] + ([str(args.queries)] if args.queries else [])
        subprocess.run(command, check=True)


if __name__ == "__main__":
    main()

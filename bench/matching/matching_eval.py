#!/usr/bin/env python3
"""Matching evaluation: how many near-copies each method finds, and how many
unrelated pairs it reports, on files of this machine.

    python3 bench/matching/matching_eval.py [--build DIR] [--unrelated N] [--seed S]

Near-copies ("changed pairs") come from two sources:
  versions  the same standard-library file in consecutive Python versions
            (pyenv's versions 3.6 to 3.13, where present), text and
            extension modules, whenever the content changed;
  edits     real texts and binaries edited in realistic ways (lines or bytes
            changed, inserted, deleted, appended, cut from the end, a block
            moved) over 0.1% to 20% of their content.
Unrelated pairs join different files of the same kind (text, binary,
compressed, random bytes) whose sizes are within a factor of two, the hard
case for a size-dependent fingerprint, from different folders and with
different names.

Prints tables (Markdown) of the share of changed pairs found and the false
positives per million unrelated pairs at each threshold, for Quorvelin's
banded and plain comparison, ssdeep and TLSH. With --plot FILE.svg, also
draws the score distributions of changed and unrelated pairs and each
method's share found against its false positives (matplotlib, Debian's
python3-matplotlib for the system Python).
"""

import argparse
import collections
import os
import random
import subprocess
import sys
import tempfile

FRACTIONS = [0.001, 0.005, 0.01, 0.02, 0.05, 0.10, 0.20]
TEXT_OPERATIONS = ["change", "insert", "delete", "append", "cut", "move"]
BINARY_OPERATIONS = ["patch", "insert", "delete", "append", "cut", "move"]


def files_under(folder, suffixes=None, minimum=1, maximum=1 << 62):
    found = []
    for root, dirs, names in os.walk(folder):
        dirs[:] = [d for d in dirs if d not in ("site-packages", "__pycache__")]
        for name in names:
            path = os.path.join(root, name)
            if suffixes and not name.endswith(suffixes):
                continue
            try:
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                size = os.path.getsize(path)
            except OSError:
                continue
            if minimum <= size <= maximum:
                found.append(path)
    return sorted(found)


def python_versions():
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        root = os.path.expanduser("~/.pyenv")
    versions = []
    for name in os.listdir(os.path.join(root, "versions")) if os.path.isdir(os.path.join(root, "versions")) else []:
        parts = name.split(".")
        if len(parts) >= 2 and parts[0] == "3" and parts[1].isdigit() and int(parts[1]) >= 6:
            library = os.path.join(root, "versions", name, "lib", "python3." + parts[1])
            if os.path.isdir(library):
                versions.append((int(parts[1]), library))
    return sorted(versions)


class Corpus:
    def __init__(self):
        self.paths = []
        self.index = {}
        self.pairs = []  # (a, b, label)

    def add(self, path):
        if path not in self.index:
            self.index[path] = len(self.paths)
            self.paths.append(path)
        return self.index[path]

    def pair(self, a, b, label):
        self.pairs.append((self.add(a), self.add(b), label))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def version_pairs(corpus):
    versions = python_versions()
    for (old_minor, old), (new_minor, new) in zip(versions, versions[1:]):
        for kind, suffixes in (("text", (".py",)), ("binary", (".so",))):
            old_files = {os.path.relpath(p, old): p for p in files_under(old, suffixes)}
            for path in files_under(new, suffixes):
                relative = os.path.relpath(path, new)
                if kind == "binary":
                    # Extension modules carry the version in their names.
                    relative = relative.replace("-3%d-" % new_minor, "-3%d-" % old_minor)
                before = old_files.get(relative)
                if before and read(before) != read(path):
                    corpus.pair(before, path, "changed:versions-%s" % kind)


def edited_text(data, operation, fraction, rng, donor):
    lines = data.split(b"\n")
    count = max(1, round(len(lines) * fraction))
    donor_lines = donor.split(b"\n") or [b"x"]
    if operation == "change":
        for _ in range(count):
            lines[rng.randrange(len(lines))] = rng.choice(donor_lines)
    elif operation == "insert":
        for _ in range(count):
            lines.insert(rng.randrange(len(lines) + 1), rng.choice(donor_lines))
    elif operation == "delete":
        for _ in range(min(count, len(lines) - 1)):
            del lines[rng.randrange(len(lines))]
    elif operation == "move":
        start = rng.randrange(max(1, len(lines) - count))
        block = lines[start:start + count]
        del lines[start:start + count]
        at = rng.randrange(len(lines) + 1)
        lines[at:at] = block
    elif operation == "append":
        extra = max(1, round(len(data) * fraction))
        return data + donor[:extra]
    elif operation == "cut":
        return data[:len(data) - max(1, round(len(data) * fraction))]
    return b"\n".join(lines)


def edited_binary(data, operation, fraction, rng, donor):
    size = max(1, round(len(data) * fraction))
    if operation == "patch":
        # Small runs overwritten all over, as a relinked or patched binary.
        out = bytearray(data)
        done = 0
        while done < size:
            run = min(rng.randint(1, 16), size - done)
            at = rng.randrange(max(1, len(out) - run))
            out[at:at + run] = bytes(rng.randrange(256) for _ in range(run))
            done += run
        return bytes(out)
    if operation == "insert":
        out = data
        for piece in split_size(size, rng):
            at = rng.randrange(len(out) + 1)
            start = rng.randrange(max(1, len(donor) - piece))
            out = out[:at] + donor[start:start + piece] + out[at:]
        return out
    if operation == "delete":
        out = data
        for piece in split_size(size, rng):
            at = rng.randrange(max(1, len(out) - piece))
            out = out[:at] + out[at + piece:]
        return out
    if operation == "append":
        return data + donor[:size]
    if operation == "cut":
        return data[:len(data) - size]
    start = rng.randrange(max(1, len(data) - size))
    block = data[start:start + size]
    rest = data[:start] + data[start + size:]
    at = rng.randrange(len(rest) + 1)
    return rest[:at] + block + rest[at:]


def split_size(size, rng):
    pieces = rng.randint(1, 3)
    cuts = sorted(rng.randint(0, size) for _ in range(pieces - 1))
    return [b - a for a, b in zip([0] + cuts, cuts + [size]) if b > a]


def edit_pairs(corpus, work, rng, texts, binaries):
    for kind, pool, operations, edit in (("text", texts, TEXT_OPERATIONS, edited_text),
                                         ("binary", binaries, BINARY_OPERATIONS, edited_binary)):
        for number, path in enumerate(pool):
            data = read(path)
            donor = read(rng.choice(pool))
            for operation in operations:
                for fraction in FRACTIONS:
                    edited = edit(data, operation, fraction, rng, donor)
                    if not edited or edited == data:
                        continue
                    out = os.path.join(work, "%s-%d-%s-%g" % (kind, number, operation, fraction))
                    with open(out, "wb") as f:
                        f.write(edited)
                    corpus.pair(path, out, "changed:edit-%s-%s-%g" % (kind, operation, fraction * 100))


def unrelated_pairs(corpus, rng, pools, count):
    """Pairs of different files of one kind with sizes within a factor of two."""
    per_kind = count // len(pools)
    for kind, pool in pools.items():
        by_size = sorted(pool, key=os.path.getsize)
        sizes = [os.path.getsize(p) for p in by_size]
        made = 0
        attempts = 0
        while made < per_kind and attempts < per_kind * 20:
            attempts += 1
            i = rng.randrange(len(by_size))
            # A partner within a factor of two of the size.
            low = bisect_left(sizes, sizes[i] / 2)
            high = bisect_right(sizes, sizes[i] * 2)
            j = rng.randrange(low, high)
            a, b = by_size[i], by_size[j]
            if a == b:
                continue
            # Files of one folder or one name are often versions of one
            # another; generated random files are all unrelated.
            if kind != "random" and (os.path.dirname(a) == os.path.dirname(b) or stem(a) == stem(b)):
                continue
            corpus.pair(a, b, "unrelated:%s" % kind)
            made += 1


def stem(path):
    name = os.path.basename(path)
    return name.split(".")[0].rstrip("0123456789-_")


def bisect_left(values, x):
    import bisect
    return bisect.bisect_left(values, x)


def bisect_right(values, x):
    import bisect
    return bisect.bisect_right(values, x)


def random_files(work, rng, count):
    paths = []
    for n in range(count):
        size = int(2 ** rng.uniform(7, 22))
        path = os.path.join(work, "random-%d" % n)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))
        paths.append(path)
    return paths


def encoded_random_files(work, rng, count):
    """Random bytes written as text, as xxd -p and base64 write them: 10 KB
    of random bytes a file, in lines of 60 and 76 characters."""
    import base64
    pools = {"hex": [], "base64": []}
    for n in range(count):
        data = rng.randbytes(10_000)
        hex_text = data.hex()
        base64_text = base64.b64encode(data).decode()
        for kind, text, width in (("hex", hex_text, 60), ("base64", base64_text, 76)):
            path = os.path.join(work, "%s-%d" % (kind, n))
            with open(path, "w") as f:
                f.write("".join(text[i:i + width] + "\n" for i in range(0, len(text), width)))
            pools[kind].append(path)
    return pools


def all_pairs(corpus, pools):
    for kind, pool in pools.items():
        for i, a in enumerate(pool):
            for b in pool[i + 1:]:
                corpus.pair(a, b, "encoded:%s" % kind)


def tiny_pairs(corpus, rng, texts, count):
    """Unrelated small texts of every size up to 8 KiB, any sizes."""
    small = [p for p in texts if os.path.getsize(p) <= 8192]
    for _ in range(count):
        a, b = rng.sample(small, 2)
        if os.path.dirname(a) != os.path.dirname(b) and stem(a) != stem(b):
            corpus.pair(a, b, "tiny:text")


def parse_common_arguments(parser):
    """The options both evaluations take, parsed; and the scorer's path."""
    parser.add_argument("--build", default="build/bench", help="build folder holding bench/matching_eval")
    parser.add_argument("--unrelated", type=int, default=1_000_000, help="unrelated pairs")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--scores", help="also write every scored pair to this file")
    parser.add_argument("--rule", type=int, nargs=2, metavar=("SCORE", "SIGNIFICANCE"),
                        help="the match rule's least score and significance (default: the library's)")
    args = parser.parse_args()
    tool = os.path.join(args.build, "bench", "matching_eval")
    if not os.access(tool, os.X_OK):
        sys.exit("no %s: build it with bash bench/speed/run.sh --benchmark_filter=none, or cmake --build %s "
                 "--target matching_eval" % (tool, args.build))
    return args, tool


def run_scorer(command, corpus):
    """What a scorer (command, then the corpus's files and pairs listings)
    prints: a line per pair of the corpus."""
    with tempfile.TemporaryDirectory() as work:
        files_path = os.path.join(work, "files")
        pairs_path = os.path.join(work, "pairs")
        with open(files_path, "w") as f:
            f.write("".join(p + "\n" for p in corpus.paths))
        with open(pairs_path, "w") as f:
            f.write("".join("%d %d %s\n" % pair for pair in corpus.pairs))
        return subprocess.run(command + [files_path, pairs_path], capture_output=True, text=True, check=True).stdout


def score_corpus(tool, corpus, scores_path=None):
    """Every pair of the corpus scored by the scorer, as rows."""
    output = run_scorer([tool], corpus)
    rows = parse_scores(corpus, output)
    if scores_path:
        write_scores(scores_path, rows)
    return rows


def parse_scores(corpus, output):
    """The scorer's lines as rows, each with the paths of its pair."""
    rows = []
    for (a, b, _), text in zip(corpus.pairs, output.splitlines()):
        label, size_a, size_b, banded, plain, ssdeep, tlsh, shared, bits_a, bits_b, common, entropy, significance = \
            text.split()
        rows.append({"label": label, "size_a": int(size_a), "size_b": int(size_b), "banded": int(banded),
                     "plain": int(plain), "ssdeep": int(ssdeep), "tlsh": int(tlsh), "shares": shared == "1",
                     "bits_a": int(bits_a), "bits_b": int(bits_b), "common": int(common), "entropy": float(entropy),
                     "significance": int(significance), "path_a": corpus.paths[a], "path_b": corpus.paths[b]})
    return rows


def write_scores(path, rows):
    with open(path, "w") as f:
        for r in rows:
            f.write("%(label)s %(size_a)d %(size_b)d %(banded)d %(plain)d %(ssdeep)d %(tlsh)d %(shares)d "
                    "%(bits_a)d %(bits_b)d %(common)d %(entropy).9g %(significance)d %(path_a)s %(path_b)s\n" % r)


def read_scores(path):
    """The rows a --scores run wrote, to summarise and draw them again without scoring."""
    rows = []
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split(" ", 13)
            path_a, path_b = fields[13].split(" /", 1)
            rows.append({"label": fields[0], "size_a": int(fields[1]), "size_b": int(fields[2]),
                         "banded": int(fields[3]), "plain": int(fields[4]), "ssdeep": int(fields[5]),
                         "tlsh": int(fields[6]), "shares": fields[7] == "1", "bits_a": int(fields[8]),
                         "bits_b": int(fields[9]), "common": int(fields[10]), "entropy": float(fields[11]),
                         "significance": int(fields[12]), "path_a": path_a, "path_b": "/" + path_b})
    return rows


def default_rule(tool):
    """The library's default least score and significance, as the scorer tells them."""
    output = subprocess.run([tool, "--rule"], capture_output=True, text=True, check=True).stdout
    return [int(word) for word in output.split()]


def matches(r, rule):
    return r["banded"] >= rule[0] and r["significance"] >= rule[1]


def part_of(path):
    """Part "a" (tuning) or "b" (held aside) of a pair, from a path."""
    import hashlib
    return "ab"[hashlib.sha256(path.encode()).digest()[0] & 1]


def summarise(rows, thresholds, rule):
    changed = [r for r in rows if r["label"].startswith("changed:")]
    unrelated = [r for r in rows if r["label"].startswith("unrelated:")]
    print("## Corpus\n")
    counts = collections.Counter(r["label"].split(":")[1].split("-")[0] + "-" +
                                 r["label"].split(":")[1].split("-")[1] for r in changed)
    print("changed pairs: %d (%s); unrelated pairs: %d (%s)\n" % (
        len(changed), ", ".join("%s %d" % kv for kv in sorted(counts.items())), len(unrelated),
        ", ".join("%s %d" % kv for kv in sorted(collections.Counter(r["label"] for r in unrelated).items()))))

    def found(r, method, t):
        if method == "ssdeep":
            return r["ssdeep"] >= t
        if method == "tlsh":
            return 0 <= r["tlsh"] <= t
        if method == "rule":
            return matches(r, (t, rule[1]))
        return r[method] >= t

    def line(method, t):
        recall = sum(found(r, method, t) for r in changed) / max(1, len(changed))
        false = sum(found(r, method, t) for r in unrelated)
        sharing = sum(found(r, method, t) and r["shares"] for r in unrelated)
        per_million = lambda n: n * 1e6 / max(1, len(unrelated))
        return "%.1f%% | %.0f | %.0f" % (100 * recall, per_million(false), per_million(false - sharing))

    print("## Changed pairs found and false positives, by threshold\n")
    print("False positives per million unrelated pairs: all of them, and those whose files share no run of")
    print("256 bytes (the others share a licence header or similar boilerplate).\n")
    print("| method | threshold | changed pairs found | false positives | sharing nothing |")
    print("| --- | --- | --- | --- | --- |")
    for method, ts in (("banded", sorted(set(thresholds) | set(range(50, 66)))), ("plain", [50, 60, 70]),
                       ("rule", range(40, 57))):
        for t in ts:
            name = ("Quorvelin match rule (%d deviations above chance), score" % rule[1] if method == "rule"
                    else "Quorvelin %s" % method)
            print("| %s | %d | %s |" % (name, t, line(method, t)))
    for t in (1, 50):
        print("| ssdeep | score >= %d | %s |" % (t, line("ssdeep", t)))
    for t in (30, 50, 100):
        print("| TLSH | distance <= %d | %s |" % (t, line("tlsh", t)))

    print("\n## Tuning part and held-aside part\n")
    print("Pairs are split by their first file's path; the rule was tuned on part a.\n")
    print("| part | rule | changed pairs found | false positives | sharing nothing |")
    print("| --- | --- | --- | --- | --- |")
    everything = (changed, unrelated)
    for part in "ab":
        changed = [r for r in everything[0] if part_of(r["path_a"]) == part]
        unrelated = [r for r in everything[1] if part_of(r["path_a"]) == part]
        for method, t in (("banded", 56), ("rule", rule[0])):
            print("| %s | score >= %d%s | %s |" % (part, t, ", above chance" if method == "rule" else "",
                                                  line(method, t)))
    changed, unrelated = everything

    encoded = [r for r in rows if r["label"].startswith("encoded:")]
    if encoded:
        print("\n## Random bytes as text: pairs reported among 100 files of each encoding\n")
        print("| encoding | pairs | highest score | score >= 56 | highest significance | match rule | "
              "ssdeep > 0 | TLSH <= 100 |")
        print("| --- | --- | --- | --- | --- | --- | --- | --- |")
        for kind in sorted({r["label"] for r in encoded}):
            group = [r for r in encoded if r["label"] == kind]
            print("| %s | %d | %d | %d | %d | %d | %d | %d |" % (
                kind.split(":")[1], len(group), max(r["banded"] for r in group), sum(r["banded"] >= 56 for r in group),
                max(r["significance"] for r in group), sum(matches(r, rule) for r in group),
                sum(r["ssdeep"] > 0 for r in group), sum(0 <= r["tlsh"] <= 100 for r in group)))

    print("\n## Changed pairs found by kind of change (banded)\n")
    groups = collections.defaultdict(list)
    for r in changed:
        source = r["label"].split(":")[1]
        parts = source.split("-")
        groups[parts[0] + "-" + parts[1]].append(r)
        if parts[0] == "edit":
            groups["edit-%s-%s%%" % (parts[1], parts[3])].append(r)
            groups["edit-%s-%s" % (parts[1], parts[2])].append(r)
    header = "| pairs | count | " + " | ".join("banded >= %d" % t for t in thresholds) + \
        " | match rule | ssdeep > 0 | TLSH <= 100 |"
    print(header)
    print("|" + " --- |" * (header.count("|") - 1))
    for name in sorted(groups):
        group = groups[name]
        cells = ["%.1f%%" % (100 * sum(r["banded"] >= t for r in group) / len(group)) for t in thresholds]
        ruled = 100 * sum(matches(r, rule) for r in group) / len(group)
        ss = 100 * sum(r["ssdeep"] >= 1 for r in group) / len(group)
        tl = 100 * sum(0 <= r["tlsh"] <= 100 for r in group) / len(group)
        print("| %s | %d | %s | %.1f%% | %.1f%% | %.1f%% |" % (name, len(group), " | ".join(cells), ruled, ss, tl))

    print("\n## Changed pairs found by size change (banded)\n")
    buckets = collections.defaultdict(list)
    for r in changed:
        change = abs(r["size_a"] - r["size_b"]) / max(r["size_a"], r["size_b"])
        name = ("none" if change == 0 else "under 1%" if change < 0.01 else "1-5%" if change < 0.05
                else "5-20%" if change < 0.2 else "over 20%")
        buckets[name].append(r)
    print("| size change | count | " + " | ".join("banded >= %d" % t for t in thresholds) + " | plain >= 70 |")
    print("|" + " --- |" * (len(thresholds) + 3))
    for name in ("none", "under 1%", "1-5%", "5-20%", "over 20%"):
        group = buckets.get(name, [])
        if not group:
            continue
        cells = ["%.1f%%" % (100 * sum(r["banded"] >= t for r in group) / len(group)) for t in thresholds]
        plain = 100 * sum(r["plain"] >= 70 for r in group) / len(group)
        print("| %s | %d | %s | %.1f%% |" % (name, len(group), " | ".join(cells), plain))

    print("\n## Unrelated pairs: highest scores by kind (banded)\n")
    print("| kind | pairs | median | 99th percentile | 99.99th percentile | highest | match rule |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for kind in sorted({r["label"] for r in unrelated}):
        scores = sorted(r["banded"] for r in unrelated if r["label"] == kind)
        pick = lambda q: scores[min(len(scores) - 1, int(q * len(scores)))]
        print("| %s | %d | %d | %d | %d | %d | %d |" % (
            kind.split(":")[1], len(scores), pick(0.5), pick(0.99), pick(0.9999), scores[-1],
            sum(matches(r, rule) for r in unrelated if r["label"] == kind)))

    tiny = [r for r in rows if r["label"] == "tiny:text"]
    if tiny:
        print("\n## Unrelated small texts: share of pairs at or above a threshold, by the smaller size (banded)\n")
        limits = [(0, 65), (65, 128), (128, 200), (200, 256), (256, 384), (384, 512), (512, 768), (768, 1024),
                  (1024, 2048), (2048, 4096), (4096, 8193)]
        print("| smaller file | pairs | " + " | ".join(">= %d" % t for t in thresholds) + " |")
        print("|" + " --- |" * (len(thresholds) + 2))
        for low, high in limits:
            group = [r for r in tiny if low <= min(r["size_a"], r["size_b"]) < high]
            if not group:
                continue
            cells = ["%.3f%%" % (100 * sum(r["banded"] >= t for r in group) / len(group)) for t in thresholds]
            print("| %d to %d bytes | %d | %s |" % (low, high - 1, len(group), " | ".join(cells)))

    worst = sorted(unrelated, key=lambda r: -r["banded"])[:15]
    print("\n## The highest-scoring unrelated pairs (banded)\n")
    for r in worst:
        print("- %d %s (%d and %d bytes): %s %s" % (r["banded"], r["label"], r["size_a"], r["size_b"],
                                                     r["path_a"], r["path_b"]))


def draw(rows, rule, path):
    """Two panels into an SVG: the banded scores of changed and of unrelated pairs, and
    each method's share of changed pairs found against false positives per million
    unrelated pairs, as its threshold moves."""
    import matplotlib
    matplotlib.use("svg")
    matplotlib.rcParams["svg.hashsalt"] = "quorvelin"  # the same picture gives the same file
    import matplotlib.pyplot as plt

    changed = [r for r in rows if r["label"].startswith("changed:")]
    unrelated = [r for r in rows if r["label"].startswith("unrelated:")]
    figure, (scores, tradeoff) = plt.subplots(1, 2, figsize=(12, 4.6))

    bins = range(0, 102, 2)
    for group, name, colour in ((changed, "near-copies (changed pairs)", "tab:blue"),
                                (unrelated, "unrelated pairs", "tab:red")):
        scores.hist([r["banded"] for r in group], bins=bins, weights=[100 / len(group)] * len(group), alpha=0.6,
                    color=colour, label="%s, %d" % (name, len(group)))
    scores.axvline(rule[0], color="black", linestyle="--", linewidth=1)
    scores.annotate("least score %d" % rule[0], xy=(rule[0], 0), xycoords=("data", "axes fraction"),
                    xytext=(3, 4), textcoords="offset points", fontsize=8)
    scores.set_yscale("log")
    scores.set_xlabel("Quorvelin score (banded)")
    scores.set_ylabel("share of the pairs (%)")
    scores.set_title("Score distributions")
    scores.legend(fontsize=8, loc="upper left")

    def curve(value, thresholds, at_least=True):
        """(false positives per million, share found) as the threshold on value(r) moves;
        value None for a pair never reported."""
        def reported(group):
            counts = collections.Counter(value(r) for r in group)
            counts.pop(None, None)
            return [sum(n for v, n in counts.items() if (v >= t if at_least else v <= t)) for t in thresholds]
        found, false = reported(changed), reported(unrelated)
        return ([max(f * 1e6 / max(1, len(unrelated)), 0.5) for f in false],
                [100 * c / max(1, len(changed)) for c in found])

    scale = range(1, 101)
    methods = [
        ("Quorvelin, score", curve(lambda r: r["banded"], scale), "tab:blue"),
        ("Quorvelin, match rule (score, and %d deviations above chance)" % rule[1],
         curve(lambda r: r["banded"] if r["significance"] >= rule[1] else None, scale), "tab:green"),
        ("ssdeep, score", curve(lambda r: r["ssdeep"], scale), "tab:orange"),
        ("TLSH, distance", curve(lambda r: r["tlsh"] if r["tlsh"] >= 0 else None, range(0, 301), False),
         "tab:purple"),
    ]
    for name, (false, share), colour in methods:
        tradeoff.plot(false, share, label=name, color=colour, linewidth=1.5)
    default_false = sum(matches(r, rule) for r in unrelated) * 1e6 / max(1, len(unrelated))
    default_share = 100 * sum(matches(r, rule) for r in changed) / max(1, len(changed))
    tradeoff.plot([max(default_false, 0.5)], [default_share], "o", color="tab:green")
    tradeoff.annotate("default rule", (max(default_false, 0.5), default_share), textcoords="offset points",
                      xytext=(8, -12), fontsize=8)
    tradeoff.set_xscale("log")
    tradeoff.set_xlabel("false positives per million unrelated pairs (0 drawn at 0.5)")
    tradeoff.set_ylabel("near-copies found (%)")
    tradeoff.set_title("Found against false positives, threshold moving")
    tradeoff.legend(fontsize=8, loc="lower right")
    tradeoff.grid(True, which="major", linewidth=0.3)
    figure.tight_layout()
    figure.savefig(path, format="svg", metadata={"Date": None})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--texts", type=int, default=300, help="texts to edit")
    parser.add_argument("--binaries", type=int, default=150, help="binaries to edit")
    parser.add_argument("--plot", metavar="FILE.svg", help="also draw the distributions and trade-offs into FILE.svg")
    parser.add_argument("--from-scores", metavar="FILE", help="the pairs a --scores run wrote, instead of scoring")
    args, tool = parse_common_arguments(parser)
    if args.from_scores:
        rows = read_scores(args.from_scores)
        rule = args.rule or default_rule(tool)
        summarise(rows, list(range(40, 91, 5)), rule)
        if args.plot:
            draw(rows, rule, args.plot)
        return
    rng = random.Random(args.seed)

    texts = (files_under("/usr/include", minimum=1024, maximum=8 << 20) +
             files_under("/usr/share/common-licenses", minimum=1024) +
             [p for p in files_under("/usr/share/doc", minimum=1024) if not p.endswith((".gz", ".xz", ".bz2"))])
    binaries = (files_under("/usr/lib/x86_64-linux-gnu", (".so",), minimum=4096, maximum=16 << 20) +
                files_under("/usr/bin", minimum=4096, maximum=16 << 20))
    compressed = files_under("/usr/share/doc", (".gz", ".xz", ".bz2"), minimum=256)
    versions = python_versions()
    stdlib = files_under(versions[-1][1], (".py",), minimum=1024) if versions else []

    with tempfile.TemporaryDirectory() as work:
        corpus = Corpus()
        version_pairs(corpus)
        edit_pairs(corpus, work, rng, rng.sample(texts + stdlib, min(args.texts, len(texts + stdlib))),
                   rng.sample(binaries, min(args.binaries, len(binaries))))
        pools = {"text": texts + stdlib, "binary": binaries, "compressed": compressed,
                 "random": random_files(work, rng, 400)}
        unrelated_pairs(corpus, rng, pools, args.unrelated)
        tiny_pairs(corpus, rng, texts + files_under("/usr/include", maximum=1023), 200_000)
        all_pairs(corpus, encoded_random_files(work, rng, 100))

        rows = score_corpus(tool, corpus, args.scores)
    rule = args.rule or default_rule(tool)
    summarise(rows, list(range(40, 91, 5)), rule)
    if args.plot:
        draw(rows, rule, args.plot)


if __name__ == "__main__":
    main()

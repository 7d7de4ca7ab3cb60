#!/usr/bin/env python3
"""Containment evaluation: how many parts and embedded copies of known files
the containment rule finds, and how many unrelated pairs it reports, on files
of this machine, beside ssdeep on the same cases.

    python3 bench/matching/containment_eval.py [--build DIR] [--known N] [--seed S]
                                                [--negatives R] [--out FILE.tsv]

Known inputs are N regular files of 4 KiB to 256 KiB from /usr/share/doc,
/usr/include and /usr/lib, drawn with the seed; half of them (every second
one after shuffling) tune the rule, the other half is held aside and only
reported. From each known file come:
  parts       prefixes, suffixes and middles of 10, 25, 50, 75 and 90 %;
  appended    a quarter or as much again of random bytes, zeros or another
  prepended   file, after or before it;
  embedded    the file inside 2, 10 and 100 times its size of random bytes,
              of compressed data (zlib of other files) or of text (other
              documents and headers), at a random place; containers are
              capped at 8 MiB, so the 100 times case of a file over 82 KiB
              is smaller;
  archive     the file as a member of an uncompressed tar and a stored zip
              with 3 to 8 other files.
Each case is compared with its own known file (a pair to find) and with R
other known files of its half (unrelated pairs of the same kinds), and with
random, compressed and encrypted inputs of the known file's size. Two ways
of Quorvelin's containment are measured: two banded fingerprints
(hf_containment, which only compares inputs whose bands meet, sizes within
about twice each other) and a known fingerprint against the bytes of the
case (hf_containment_bytes, any sizes); ssdeep finds a pair when its score
is above 0. Fingerprint pairs are cheap, so every case is also compared with
every known file of its half through hf_containment.

Prints Markdown tables: the share found per kind of case, and the false
positives per million unrelated pairs, for the chosen rule on the held-aside
half, and the tuning grid on the tuning half.
"""

import argparse
import ctypes
import hashlib
import io
import os
import random
import sys
import tarfile
import time
import zipfile
import zlib

CAP = 8 << 20
FRACTIONS = [0.10, 0.25, 0.50, 0.75, 0.90]
SHARES = [50, 60, 70, 80, 90, 95]
SIGNIFICANCES = [6, 8, 10, 12, 16, 20, 30]


class Result(ctypes.Structure):
    _fields_ = [("share", ctypes.c_uint8), ("significance", ctypes.c_uint32), ("inside", ctypes.c_uint8),
                ("modulus", ctypes.c_uint64), ("contained", ctypes.c_bool)]


class HfResult(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("len", ctypes.c_size_t), ("error_code", ctypes.c_uint8)]


class Library:
    def __init__(self, build):
        self.q = ctypes.CDLL(os.path.join(build, "src", "libquorvelin.so"))
        self.q.hf_hash_banded.restype = HfResult
        self.q.hf_hash_banded.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_void_p]
        self.q.hf_result_free.argtypes = [HfResult]
        for name in ("hf_containment", "hf_containment_bytes"):
            function = getattr(self.q, name)
            function.restype = ctypes.c_uint8
            function.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_char_p, ctypes.c_uint64, ctypes.c_uint8,
                                 ctypes.c_uint32, ctypes.POINTER(Result)]
        self.q.hf_config_new.restype = ctypes.c_void_p
        self.q.hf_config_set_diagnostics.argtypes = [ctypes.c_void_p, ctypes.c_bool]
        self.config = self.q.hf_config_new()
        self.q.hf_config_set_diagnostics(self.config, False)
        self.fuzzy = ctypes.CDLL("libfuzzy.so.2")
        self.fuzzy.fuzzy_hash_buf.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_char_p]
        self.fuzzy.fuzzy_compare.argtypes = [ctypes.c_char_p, ctypes.c_char_p]

    def banded(self, data):
        result = self.q.hf_hash_banded(data, len(data), self.config)
        if result.error_code != 0:
            raise RuntimeError("hf_hash_banded failed with %d" % result.error_code)
        out = ctypes.string_at(result.data, result.len)
        self.q.hf_result_free(result)
        return out

    def containment(self, a, b):
        out = Result()
        status = self.q.hf_containment(a, len(a), b, len(b), 0, 0, ctypes.byref(out))
        if status != 0:
            raise RuntimeError("hf_containment failed with %d" % status)
        return out.share, out.significance, out.inside

    def containment_bytes(self, known, data):
        out = Result()
        status = self.q.hf_containment_bytes(known, len(known), data, len(data), 0, 0, ctypes.byref(out))
        if status != 0:
            raise RuntimeError("hf_containment_bytes failed with %d" % status)
        return out.share, out.significance, out.inside

    def ssdeep(self, data):
        out = ctypes.create_string_buffer(148)
        self.fuzzy.fuzzy_hash_buf(data, len(data), out)
        return out.value

    def ssdeep_score(self, a, b):
        return self.fuzzy.fuzzy_compare(a, b)


def files_under(folders, minimum, maximum):
    found = []
    for folder in folders:
        for root, dirs, names in os.walk(folder):
            dirs.sort()
            for name in sorted(names):
                path = os.path.join(root, name)
                try:
                    if os.path.islink(path) or not os.path.isfile(path):
                        continue
                    size = os.path.getsize(path)
                except OSError:
                    continue
                if minimum <= size <= maximum:
                    found.append(path)
    return found


def distinct_contents(paths, count):
    """The first count paths whose contents differ from every earlier one's."""
    seen = set()
    chosen = []
    for path in paths:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        digest = hashlib.sha256(data).digest()
        if digest in seen:
            continue
        seen.add(digest)
        chosen.append((path, data))
        if len(chosen) == count:
            break
    return chosen


def keystream(seed, length):
    """Encrypted-looking bytes: SHA-256 in counter mode."""
    out = bytearray()
    counter = 0
    while len(out) < length:
        out += hashlib.sha256(b"%d:%d" % (seed, counter)).digest()
        counter += 1
    return bytes(out[:length])


class Fillers:
    """Container material of the three kinds, and other files, none of them a known file."""

    def __init__(self, rng, others, texts):
        self.rng = rng
        self.others = others
        self.text = b"".join(texts)
        while len(self.text) < CAP:
            self.text += self.text
        plain = b"".join(others)
        compressed = b""
        level = 1
        while len(compressed) < CAP:
            compressed += zlib.compress(plain, level)
            level = level % 9 + 1
        self.compressed = compressed

    def take(self, kind, length):
        if kind == "random":
            return self.rng.randbytes(length)
        if kind == "zeros":
            return bytes(length)
        source = {"compressed": self.compressed, "text": self.text}.get(kind)
        if source is None:  # another file, repeated as needed
            other = self.rng.choice(self.others)
            return (other * (length // len(other) + 1))[:length]
        start = self.rng.randrange(0, len(source) - length + 1)
        return source[start:start + length]


def cases_of(data, fillers, rng):
    """(kind, detail, bytes) of every case made from one known file."""
    k = len(data)
    for f in FRACTIONS:
        n = max(1, int(k * f))
        yield "part", "prefix %d%%" % (f * 100), data[:n]
        yield "part", "suffix %d%%" % (f * 100), data[k - n:]
        start = (k - n) // 2
        yield "part", "middle %d%%" % (f * 100), data[start:start + n]
    for filler in ("random", "zeros", "other file"):
        for amount in (0.25, 1.0):
            extra = fillers.take(filler, max(1, int(k * amount)))
            yield "appended", "%s +%d%%" % (filler, amount * 100), data + extra
            yield "prepended", "%s +%d%%" % (filler, amount * 100), extra + data
    for container in ("random", "compressed", "text"):
        for ratio in (2, 10, 100):
            total = min(k * ratio, CAP)
            around = fillers.take(container, max(0, total - k))
            place = rng.randrange(0, len(around) + 1)
            yield "embedded", "%s x%d" % (container, ratio), around[:place] + data + around[place:]
    members = [data] + rng.sample(fillers.others, rng.randint(3, 8))
    rng.shuffle(members)
    tar_bytes = io.BytesIO()
    with tarfile.open(fileobj=tar_bytes, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for i, member in enumerate(members):
            info = tarfile.TarInfo("member%d" % i)
            info.size = len(member)
            info.mtime = 0
            tar.addfile(info, io.BytesIO(member))
    yield "archive", "tar", tar_bytes.getvalue()
    zip_bytes = io.BytesIO()
    with zipfile.ZipFile(zip_bytes, "w", compression=zipfile.ZIP_STORED) as archive:
        for i, member in enumerate(members):
            archive.writestr(zipfile.ZipInfo("member%d" % i, date_time=(1980, 1, 1, 0, 0, 0)), member)
    yield "archive", "zip", zip_bytes.getvalue()


def target_case(kind, detail, known_size):
    """The cases the targets speak of: parts of 25 % or more, and known inputs
    of 4 KiB or more in containers (every embedded, appended, prepended and
    archive case here)."""
    if kind == "part":
        return int(detail.split()[1].rstrip("%")) >= 25
    return known_size >= 4096


def passes(share, significance, inside, rule):
    return inside != 0 and share >= rule[0] and significance >= rule[1]


def shared_content(known, case):
    """The share of probes of the shorter of the two (64 bytes at up to 64
    evenly spaced places, leaving out runs of one byte value) found verbatim
    in the longer: different files of a system often hold the same text (a
    licence, generated tables, near-identical data files), and a pair that
    shares most of the shorter side is not unrelated."""
    shorter, longer = (known, case) if len(known) <= len(case) else (case, known)
    step = max(64, len(shorter) // 64)
    probes = [shorter[i:i + 64] for i in range(0, len(shorter) - 63, step)]
    probes = [p for p in probes if p.count(p[:1]) != len(p)]
    if not probes:
        return 0.0
    return sum(longer.find(p) >= 0 for p in probes) / len(probes)


LOOSEST = (min(SHARES), min(SIGNIFICANCES))
# Unrelated pairs with at least this share of probes in common are counted
# apart, as files that share content.
SHARING = 0.25


def evaluate(lib, knowns, fillers, rng, negatives):
    """Rows of (half, kind, detail, related, method, share, significance,
    inside, known size, kind, shared content or None, known path). The
    shared content is measured for unrelated pairs that the loosest rule of
    the grid (or ssdeep) reports."""
    rows = []
    fingerprints = [lib.banded(data) for _, data in knowns]
    ssdeeps = [lib.ssdeep(data) for _, data in knowns]
    halves = [[i for i in range(len(knowns)) if i % 2 == h] for h in (0, 1)]

    def add(half, kind, detail, related, method, share, significance, inside, known, case):
        shared = None
        hit = share > 0 if method == "ssdeep" else passes(share, significance, inside, LOOSEST)
        if not related and hit:
            shared = shared_content(knowns[known][1], case)
        rows.append((half, kind, detail, related, method, share, significance, inside, len(knowns[known][1]), kind,
                     shared, knowns[known][0]))

    for source in range(len(knowns)):
        half = source % 2
        data = knowns[source][1]
        others = [i for i in halves[half] if i != source]
        for kind, detail, case in cases_of(data, fillers, rng):
            case_fp = lib.banded(case)
            case_ss = lib.ssdeep(case)
            compared = [(source, True)] + [(i, False) for i in rng.sample(others, min(negatives, len(others)))]
            for known, related in compared:
                add(half, kind, detail, related, "fingerprints", *lib.containment(fingerprints[known], case_fp), known,
                    case)
                add(half, kind, detail, related, "bytes", *lib.containment_bytes(fingerprints[known], case), known,
                    case)
                score = lib.ssdeep_score(ssdeeps[known], case_ss)
                add(half, kind, detail, related, "ssdeep", score, score, 1, known, case)
            # Fingerprint pairs are cheap: the case against every other known file of its half.
            for known in others:
                share, significance, inside = lib.containment(fingerprints[known], case_fp)
                if inside != 0:
                    add(half, kind, detail, False, "fingerprints, all pairs", share, significance, inside, known, case)
        # Random, compressed and encrypted inputs of the known file's size and
        # of ten times it, against this known file.
        for kind in ("random", "compressed", "encrypted"):
            for scale in (1, 10):
                length = min(len(data) * scale, CAP)
                noise = keystream(rng.randrange(1 << 30), length) if kind == "encrypted" else fillers.take(kind, length)
                detail = "%s x%d" % (kind, scale)
                add(half, "noise", detail, False, "fingerprints",
                    *lib.containment(fingerprints[source], lib.banded(noise)), source, noise)
                add(half, "noise", detail, False, "bytes", *lib.containment_bytes(fingerprints[source], noise), source,
                    noise)
                score = lib.ssdeep_score(ssdeeps[source], lib.ssdeep(noise))
                add(half, "noise", detail, False, "ssdeep", score, score, 1, source, noise)
        if source % 20 == 19:
            print("... %d of %d known files" % (source + 1, len(knowns)), file=sys.stderr, flush=True)
    return rows


def found(row, rule):
    method = row[4]
    if method == "ssdeep":
        return row[5] > 0
    return passes(row[5], row[6], row[7], rule)


def table_found(rows, half, rule):
    print("\n| cases (half %d) | pairs | fingerprints | bytes | ssdeep > 0 |" % half)
    print("|---|---:|---:|---:|---:|")
    groups = {}
    for row in rows:
        if row[0] != half or not row[3]:
            continue
        key = (row[1], row[2])
        groups.setdefault(key, {}).setdefault(row[4], []).append(found(row, rule))
    for key in groups:
        counts = groups[key]
        n = len(counts["bytes"])
        cells = ["%.1f%%" % (100 * sum(counts[m]) / len(counts[m])) for m in ("fingerprints", "bytes", "ssdeep")]
        print("| %s %s | %d | %s |" % (key[0], key[1], n, " | ".join(cells)))


class Groups:
    """The rows sorted once into what the targets count, per half and method."""

    def __init__(self, rows):
        self.groups = {}
        for r in rows:
            half, kind, detail, related, method = r[:5]
            if related:
                category = ("parts" if kind == "part" else "embedded") if target_case(kind, detail, r[8]) else None
            elif r[10] is not None and r[10] >= SHARING:
                category = "sharing"
            else:
                category = "unrelated"
            if category is not None:
                self.groups.setdefault((half, method, category), []).append(r)
            if kind == "noise":
                self.groups.setdefault((half, method, "noise"), []).append(r)

    def targets(self, half, rule):
        """Per method: what was found of the parts, of the embedded cases,
        of the unrelated pairs, and of the noise pairs."""
        result = {}
        for method in ("fingerprints", "bytes", "ssdeep", "fingerprints, all pairs"):
            result[method] = tuple([found(r, rule) for r in self.groups.get((half, method, category), [])]
                                   for category in ("parts", "embedded", "unrelated", "noise", "sharing"))
        return result


def percent(values):
    return "%.1f%% of %d" % (100 * sum(values) / len(values), len(values)) if values else "-"


def per_million(values):
    return "%.0f (%d of %d)" % (1e6 * sum(values) / len(values), sum(values), len(values)) if values else "-"


def print_targets(groups, half, rule):
    print("\n| method (half %d, rule share >= %d, significance >= %d) | parts >= 25%% found | in containers found "
          "| false positives per million | of them noise | different files sharing content, reported |"
          % (half, rule[0], rule[1]))
    print("|---|---:|---:|---:|---:|---:|")
    for method, (parts, embedded, unrelated, noise, sharing) in groups.targets(half, rule).items():
        print("| %s | %s | %s | %s | %d of %d | %d |" % (method, percent(parts), percent(embedded),
                                                         per_million(unrelated), sum(noise), len(noise), sum(sharing)))


def tune(groups):
    """The rule of the tuning half. Rules with at most 20 false positives per
    million unrelated pairs (all methods of Quorvelin together) come first,
    and among them those with the fewest, then those that find the most
    target cases by the bytes method, then by the fingerprint method. Of the
    rules that tie on all of these, the one farthest, in steps of the grid,
    from any rule that does worse or from the grid's edge: a rule inside a
    plateau keeps its figures when the data moves a little."""
    keys = {}
    for share in SHARES:
        for significance in SIGNIFICANCES:
            rule = (share, significance)
            t = groups.targets(0, rule)
            unrelated = t["bytes"][2] + t["fingerprints"][2] + t["fingerprints, all pairs"][2]
            false = sum(unrelated)
            hits_bytes = sum(t["bytes"][0]) + sum(t["bytes"][1])
            hits_prints = sum(t["fingerprints"][0]) + sum(t["fingerprints"][1])
            keys[rule] = (false <= 20e-6 * len(unrelated), -false, hits_bytes, hits_prints)
            print("| %d | %d | %d of %d | %d | %d |" % (share, significance, false, len(unrelated), hits_bytes,
                                                      hits_prints))
    best = max(keys.values())
    plateau = [rule for rule, key in keys.items() if key == best]

    def margin(rule):
        i, j = SHARES.index(rule[0]), SIGNIFICANCES.index(rule[1])
        steps = [i + 1, len(SHARES) - i, j + 1, len(SIGNIFICANCES) - j]
        for other, key in keys.items():
            if key != best:
                steps.append(max(abs(SHARES.index(other[0]) - i), abs(SIGNIFICANCES.index(other[1]) - j)))
        return min(steps)

    return max(plateau, key=lambda rule: (margin(rule), rule))


def list_false(rows, half, rule, path):
    """The unrelated pairs a rule reports on a half, for reading."""
    with open(path, "w") as out:
        for r in rows:
            if r[0] == half and not r[3] and r[4] != "ssdeep" and found(r, rule):
                out.write("%s\t%s %s\t%s\tshare %d\tsignificance %d\tshared content %s\t%s\n" % (
                    r[4], r[1], r[2], "inside" if r[7] else "-", r[5], r[6],
                    "-" if r[10] is None else "%.2f" % r[10], r[11]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/dev")
    parser.add_argument("--known", type=int, default=200)
    parser.add_argument("--negatives", type=int, default=4)
    parser.add_argument("--seed", type=int, default=34)
    parser.add_argument("--rule", help="SHARE,SIGNIFICANCE to report instead of the tuned rule")
    parser.add_argument("--false", help="write the held-aside half's reported unrelated pairs to this file")
    args = parser.parse_args()
    lib = Library(args.build)
    rng = random.Random(args.seed)
    started = time.time()
    candidates = files_under(["/usr/share/doc", "/usr/include", "/usr/lib"], 4096, 256 << 10)
    rng.shuffle(candidates)
    chosen = distinct_contents(candidates, args.known + 200)
    knowns = chosen[:args.known]
    others = [data for _, data in chosen[args.known:]]
    texts = [data for path, data in chosen[args.known:] if path.startswith(("/usr/share/doc", "/usr/include"))]
    fillers = Fillers(rng, others, texts)
    rows = evaluate(lib, knowns, fillers, rng, args.negatives)
    print("%d known files (%d tuning, %d held aside), %d rows, %.0f s" % (
        len(knowns), (len(knowns) + 1) // 2, len(knowns) // 2, len(rows), time.time() - started))
    print("\nTuning grid (half 0): share, significance, false positives, target cases found by bytes, by fingerprints")
    print("| share | significance | false positives of unrelated pairs | bytes found | fingerprints found |")
    print("|---:|---:|---:|---:|---:|")
    groups = Groups(rows)
    rule = tune(groups)
    if args.rule:
        rule = tuple(int(x) for x in args.rule.split(","))
    print("\nRule: share >= %d, significance >= %d" % rule)
    for half in (0, 1):
        print_targets(groups, half, rule)
    table_found(rows, 1, rule)
    if args.false:
        list_false(rows, 1, rule, args.false)


if __name__ == "__main__":
    main()

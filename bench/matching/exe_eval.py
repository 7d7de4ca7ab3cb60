#!/usr/bin/env python3
"""Executables evaluation: how many new releases of the same programs each
method finds, and how many unrelated executables it reports.

    python3 bench/matching/exe_eval.py [--build DIR] [--unrelated N] [--seed S] [--scores FILE | --from-scores FILE]
                                       [--code [--code-options OPTIONS] [--code-scores FILE | --from-code-scores FILE]]

Release pairs ("changed pairs") join the same ELF file of two successive
releases, wherever this machine holds several side by side:
  llvm     /usr/lib/llvm-N (Debian's llvm-N and clang-N packages, 13 to 16):
           programs and shared libraries;
  gcc      /usr/lib/gcc/x86_64-linux-gnu/N and /usr/bin/*-N (Debian's gcc-N,
           g++-N and cpp-N, 11 and 12): the compilers proper, their helpers,
           plugins and the runtime libraries they link;
  python   pyenv's builds 3.6 to 3.13: the interpreter, libpython and the
           extension modules.
A source that is not installed is skipped with a note; install them with
    apt-get install llvm-13 llvm-14 llvm-15 llvm-16 clang-13 clang-14 clang-15 clang-16 gcc-11 g++-11 cpp-11
(the Python builds come from pyenv). Pairs with identical bytes are left out.

Unrelated pairs join ELF files of different Debian source packages (version
numbers dropped from their names, so llvm-toolchain-13 and -16 are one
project) and different names, sizes within a factor of two, from /usr/bin,
/usr/sbin, /usr/libexec and /usr/lib, outside the release sources. Pairs that
really share code (a library linked statically into another, the same code
under two package names) are found and set apart: the scorer marks pairs that
share a run of 256 bytes that is not padding or a fill pattern.

Release pairs are split by program name, unrelated pairs by project, into a
tuning part and a part held aside (--part). Prints Markdown tables: the share
of release pairs found at each method's usual rule and at equal false-positive
rates (1%, 0.1%, 0.01% of the unrelated pairs that share nothing), for
Quorvelin's score (banded), its match rule, ssdeep and TLSH.

--code adds the code fingerprint (hf_hash_code, scored by bench/code_eval;
--code-options passes it another normalisation to try): its score and
significance alone, and the rule for executables that uses both
fingerprints, a pair being found when either fingerprint's score and
significance reach their least values. Those four least values are the ones
that find the most release pairs of the tuning part at no more than 20 false
positives per million there; the part held aside measures them.
"""

import argparse
import bisect
import itertools
import shlex
import collections
import hashlib
import os
import random
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import matching_eval  # noqa: E402

ROOTS = ["/usr/bin", "/usr/sbin", "/usr/libexec", "/usr/lib"]
RELEASE_FOLDERS = re.compile(r"^/usr/lib/(llvm-\d+|gcc/x86_64-linux-gnu/\d+)(/|$)")
RATES = [0.01, 0.001, 0.0001]


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def elf_files(folder, follow=False):
    """Regular ELF files under folder (links followed when follow), by path relative to it."""
    found = {}
    for root, dirs, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path) and not follow:
                continue
            real = os.path.realpath(path)
            if os.path.isfile(real) and os.path.getsize(real) >= 4096 and is_elf(real):
                found[os.path.relpath(path, folder)] = real
    return found


def versionless(relative, version):
    """The name with its release number taken out, so that two releases match."""
    return re.sub(r"(?<![\d.])%s(?![\d])" % re.escape(version), "V", relative)


def pair_releases(corpus, source, releases):
    """releases: [(version, {name without version: path})], oldest first."""
    made = 0
    seen = set()
    for (_, old), (_, new) in zip(releases, releases[1:]):
        for name in sorted(set(old) & set(new)):
            a, b = old[name], new[name]
            # Several names (links, tools installed under two names) can lead to one file.
            if (a, b) in seen or a == b or matching_eval.read(a) == matching_eval.read(b):
                continue
            seen.add((a, b))
            corpus.pair(a, b, "changed:release-%s-%s" % (source, program_part(name)))
            made += 1
    return made


def program_part(name):
    """Tuning part "a" or held-aside part "b", from the program's name."""
    base = re.sub(r"[\d.]+", "", os.path.basename(name))
    return "ab"[hashlib.sha256(base.encode()).digest()[0] & 1]


def llvm_releases():
    releases = []
    for version in range(13, 17):
        folder = "/usr/lib/llvm-%d" % version
        if os.path.isdir(folder):
            files = {}
            for sub in ("bin", "lib"):
                for relative, path in elf_files(os.path.join(folder, sub), follow=True).items():
                    files[versionless(os.path.join(sub, relative), str(version))] = path
            releases.append((version, files))
    return releases


def gcc_releases():
    releases = []
    for version in (11, 12):
        folder = "/usr/lib/gcc/x86_64-linux-gnu/%d" % version
        if not os.path.isdir(folder):
            continue
        files = {versionless(k, str(version)): v for k, v in elf_files(folder, follow=True).items()}
        suffix = "-%d" % version
        for name in os.listdir("/usr/bin"):
            path = os.path.join("/usr/bin", name)
            if name.endswith(suffix) and is_elf(os.path.realpath(path)):
                files["bin/" + name[:-len(suffix)]] = os.path.realpath(path)
        releases.append((version, files))
    return releases


def python_releases():
    releases = []
    for minor, library in matching_eval.python_versions():
        version = "3.%d" % minor
        prefix = os.path.dirname(os.path.dirname(library))
        files = {}
        for sub in ("bin", "lib"):
            folder = os.path.join(prefix, sub)
            for relative, path in elf_files(folder, follow=True).items():
                if relative.startswith("python") and "site-packages" in relative:
                    continue
                relative = relative.replace("-3%d-" % minor, "-3V-").replace("-3%dm-" % minor, "-3V-")
                files[versionless(os.path.join(sub, relative), version)] = path
        releases.append((minor, files))
    return releases


def dpkg_projects():
    """Each path Debian installed, mapped to its source package without version numbers."""
    sources = {}
    output = subprocess.run(["dpkg-query", "-W", "-f", "${binary:Package} ${source:Package}\\n"],
                            capture_output=True, text=True, check=True).stdout
    for line in output.splitlines():
        binary, source = line.split()
        sources[binary.split(":")[0]] = re.sub(r"[-.]?[\d.]+$", "", source) or source
    projects = {}
    info = "/var/lib/dpkg/info"
    for name in os.listdir(info):
        if not name.endswith(".list"):
            continue
        package = name[:-len(".list")].split(":")[0]
        with open(os.path.join(info, name), errors="replace") as f:
            for line in f:
                projects[line.rstrip("\n")] = sources.get(package, package)
    return projects


def project_part(project):
    return "ab"[hashlib.sha256(project.encode()).digest()[0] & 1]


def unrelated_pairs(corpus, rng, count):
    projects = dpkg_projects()
    pool = []
    seen = set()
    for root in ROOTS:
        for folder, dirs, names in os.walk(root):
            if RELEASE_FOLDERS.match(folder):
                dirs[:] = []
                continue
            for name in names:
                path = os.path.join(folder, name)
                if os.path.islink(path) or path not in projects or not os.path.isfile(path):
                    continue
                size = os.path.getsize(path)
                if 4096 <= size <= 16 << 20 and path not in seen and is_elf(path):
                    seen.add(path)
                    pool.append((size, path))
    pool.sort()
    sizes = [s for s, _ in pool]
    made = attempts = 0
    while made < count and attempts < count * 20:
        attempts += 1
        i = rng.randrange(len(pool))
        low = bisect.bisect_left(sizes, sizes[i] / 2)
        high = bisect.bisect_right(sizes, sizes[i] * 2)
        j = rng.randrange(low, high)
        a, b = pool[i][1], pool[j][1]
        project_a, project_b = projects[a], projects[b]
        if project_a == project_b or matching_eval.stem(a) == matching_eval.stem(b):
            continue
        part_a, part_b = project_part(project_a), project_part(project_b)
        corpus.pair(a, b, "unrelated:exe")
        corpus.parts.append(part_a if part_a == part_b else "mixed")
        made += 1
    return len(pool)


def code_scores(build, corpus, options, path=None):
    """The code fingerprints' score and significance of every pair (-1 when
    either file has no code), from bench/code_eval."""
    tool = os.path.join(build, "bench", "code_eval")
    if not os.access(tool, os.X_OK):
        sys.exit("no %s: build it with cmake --build %s --target code_eval" % (tool, build))
    output = matching_eval.run_scorer([tool] + shlex.split(options), corpus)
    if path:
        with open(path, "w") as f:
            f.write(output)
    return output


def add_code_scores(rows, output):
    lines = output.splitlines()
    if len(lines) != len(rows):
        sys.exit("code scores of %d pairs for %d rows: written for another corpus" % (len(lines), len(rows)))
    for r, line in zip(rows, lines):
        score, significance, length = line.split()
        r["code"], r["code_significance"], r["code_length"] = int(score), int(significance), int(length)


SCORE_GRID = range(20, 62, 2)
SIGNIFICANCE_GRID = range(2, 32, 2)
# The least length of the shorter instruction stream for the code score to
# count: a small program's code is mostly the C runtime's, the same in all.
LENGTH_GRID = (0, 1 << 12, 1 << 14, 1 << 16)


def choose_both_rule(rows, parts):
    """The least score and significance of each fingerprint (content, code)
    for the rule "either reaches them" that finds the most release pairs of
    the tuning part with at most TARGET_PER_MILLION false positives per
    million of its unrelated pairs sharing nothing; ties go to fewer false
    positives. Sets of pairs are bit sets (Python integers), so the grid of
    both rules' values is searched exhaustively."""
    pos = [r for r in rows if r["label"].startswith("changed:") and r["label"].endswith("-a")]
    neg = [r for r, p in zip(rows, parts) if r["label"] == "unrelated:exe" and not r["shares"] and p == "a"]
    if not pos or not neg:
        return None
    # A negative below every least score or significance of the grid never matches.
    least, least_significance = min(SCORE_GRID), min(SIGNIFICANCE_GRID)
    near = [r for r in neg if (r["banded"] >= least and r["significance"] >= least_significance) or
            (r["code"] >= least and r["code_significance"] >= least_significance)]
    allowed = int(TARGET_PER_MILLION * len(neg) / 1e6)

    def sets(group, score, significance, lengths):
        out = {}
        for s, g, n in itertools.product(SCORE_GRID, SIGNIFICANCE_GRID, lengths):
            bits = 0
            for k, r in enumerate(group):
                if r[score] >= s and r[significance] >= g and r.get("code_length", 0) >= n:
                    bits |= 1 << k
            out[s, g, n] = bits
        return out

    content_pos, content_neg = sets(pos, "banded", "significance", (0,)), sets(near, "banded", "significance", (0,))
    code_pos = sets(pos, "code", "code_significance", LENGTH_GRID)
    code_neg = sets(near, "code", "code_significance", LENGTH_GRID)
    # A rule that alone passes too many negatives passes them in any union.
    contents = [c for c in content_pos if content_neg[c].bit_count() <= allowed]
    codes = [c for c in code_pos if code_neg[c].bit_count() <= allowed]
    best = None
    for content in contents:
        for code in codes:
            false = (content_neg[content] | code_neg[code]).bit_count()
            if false > allowed:
                continue
            found = (content_pos[content] | code_pos[code]).bit_count()
            key = (found, -false, content, code)
            if best is None or key > best:
                best = key
    if best is None:
        return None
    found, false, content, code = best
    print("## The rule for executables over both fingerprints, chosen on the tuning part\n")
    print("Content score >= %d and %d deviations, or code score >= %d and %d deviations with both instruction "
          "streams of %d bytes or more: %.1f%% of the tuning part's %d release pairs found, %.0f false positives "
          "per million of its %d unrelated pairs sharing nothing (at most %d allowed).\n" % (
              content[:2] + code + (100 * found / len(pos), len(pos), -false * 1e6 / len(neg), len(neg), allowed)))
    return content, code


def add_code_methods(methods, content, code):
    out = dict(methods)
    out["code score"] = (lambda r: r["code"], lambda r: r["code"] >= 56, "code score >= 56")
    if content is None:
        return out
    (s1, g1, _), (s2, g2, n2) = content, code
    # Ranked by the better of the two scores among those above chance.
    out["content or code (executables)"] = (
        lambda r: max(r["banded"] if r["significance"] >= g1 else -1,
                      r["code"] if r["code_significance"] >= g2 and r["code_length"] >= n2 else -1),
        lambda r: (r["banded"] >= s1 and r["significance"] >= g1) or
                  (r["code"] >= s2 and r["code_significance"] >= g2 and r["code_length"] >= n2),
        "content >= %d, %d dev. or code >= %d, %d dev., %d B" % (s1, g1, s2, g2, n2))
    return out


def threshold_at_rate(negatives, rate):
    """The least value above which at most rate of the negatives lie: a pair
    is found when its value is strictly above it."""
    ordered = sorted(negatives, reverse=True)
    allowed = int(rate * len(ordered))
    return ordered[allowed] if allowed < len(ordered) else float("-inf")


METHODS = {
    # name: (value of a row, higher is closer; the usual rule)
    "Quorvelin score": (lambda r: r["banded"], lambda r: r["banded"] >= 56, "score >= 56"),
    "ssdeep": (lambda r: r["ssdeep"], lambda r: r["ssdeep"] > 0, "score > 0"),
    "TLSH": (lambda r: -r["tlsh"] if r["tlsh"] >= 0 else -10_000, lambda r: 0 <= r["tlsh"] <= 100,
             "distance <= 100"),
}


def add_match_rule(methods, least_score, least_significance):
    out = dict(methods)
    # Ranked by score among the pairs above chance; the others never match.
    out["Quorvelin match rule"] = (
        lambda r: r["banded"] if r["significance"] >= least_significance else -1,
        lambda r: r["banded"] >= least_score and r["significance"] >= least_significance,
        "score >= %d, %d deviations above chance" % (least_score, least_significance))
    return out


TARGET_PER_MILLION = 20


def percentiles(values, points=(0.1, 0.5, 0.9)):
    values = sorted(values)
    return [values[min(len(values) - 1, int(q * len(values)))] for q in points]


def best_rule_at_target(changed, negatives):
    """The least score and significance that find the most release pairs of the
    tuning part with at most TARGET_PER_MILLION false positives per million
    there, and what that rule gives on the part held aside: how far any rule of
    this shape can go on these fingerprints."""
    def part(p):
        return ([r for r in changed if r["label"].endswith("-" + p)], [r for r, q in negatives if q == p])
    tuning, held = part("a"), part("b")
    if not tuning[0] or not tuning[1] or not held[0] or not held[1]:
        return

    def measure(rows, least_score, least_significance):
        pos, neg = rows
        hit = lambda r: r["banded"] >= least_score and r["significance"] >= least_significance
        return 100 * sum(map(hit, pos)) / len(pos), sum(map(hit, neg)) * 1e6 / len(neg)

    candidates = []
    for least_score in range(20, 61):
        for least_significance in range(0, 31):
            found, false = measure(tuning, least_score, least_significance)
            if false <= TARGET_PER_MILLION:
                candidates.append((found, -false, least_score, least_significance))
    if not candidates:
        return
    found, false, least_score, least_significance = max(candidates)
    held_found, held_false = measure(held, least_score, least_significance)
    print("## The best least score and significance at %d false positives per million or fewer\n" %
          TARGET_PER_MILLION)
    print("Chosen on the tuning part (scores 20 to 60, significances 0 to 30): score >= %d, %d deviations: "
          "%.1f%% found, %.0f false positives per million there; on the part held aside %.1f%% found, %.0f per "
          "million.\n" % (least_score, least_significance, found, -false, held_found, held_false))


def summarise(rows, parts, methods):
    changed = [r for r in rows if r["label"].startswith("changed:")]
    unrelated = [r for r, p in zip(rows, parts) if r["label"].startswith("unrelated:")]
    nothing = [r for r in unrelated if not r["shares"]]
    sharing = [r for r in unrelated if r["shares"]]
    per_million = lambda n, total: n * 1e6 / max(1, total)
    print("## Corpus\n")
    sources = collections.Counter(r["label"].split("-")[1] for r in changed)
    print("release pairs: %d (%s); unrelated pairs: %d, of which %d share code (set apart) and %d share "
          "nothing\n" % (len(changed), ", ".join("%s %d" % kv for kv in sorted(sources.items())), len(unrelated),
                         len(sharing), len(nothing)))

    for title, part in (("every pair", None), ("tuning part", "a"), ("held-aside part", "b")):
        pos = [r for r in changed if part is None or r["label"].endswith("-" + part)]
        neg = [r for r, p in zip(rows, parts) if r["label"] == "unrelated:exe" and not r["shares"] and
               (part is None or p == part)]
        if not pos or not neg:
            continue
        print("## Release pairs found, %s (%d release pairs, %d unrelated pairs sharing nothing)\n" %
              (title, len(pos), len(neg)))
        print("| method | usual rule | found | false positives per million | " +
              " | ".join("found at %g%% false positives" % (100 * rate) for rate in RATES) + " |")
        print("|" + " --- |" * (4 + len(RATES)))
        for name, (value, usual, rule) in methods.items():
            found = 100 * sum(usual(r) for r in pos) / len(pos)
            false = per_million(sum(usual(r) for r in neg), len(neg))
            cells = []
            for rate in RATES:
                if rate * len(neg) < 1:
                    cells.append("n/a")
                    continue
                t = threshold_at_rate([value(r) for r in neg], rate)
                cells.append("%.1f%%" % (100 * sum(value(r) > t for r in pos) / len(pos)))
            print("| %s | %s | %.1f%% | %.0f | %s |" % (name, rule, found, false, " | ".join(cells)))
        print()

    best_rule_at_target(changed, [(r, p) for r, p in zip(rows, parts)
                                  if r["label"] == "unrelated:exe" and not r["shares"]])

    print("## Release pairs found by source, usual rules\n")
    print("| source | pairs | " + " | ".join(methods) + " |")
    print("|" + " --- |" * (2 + len(methods)))
    by_source = collections.defaultdict(list)
    for r in changed:
        by_source[r["label"].split("-")[1]].append(r)
    for source, group in sorted(by_source.items()):
        cells = ["%.1f%%" % (100 * sum(usual(r) for r in group) / len(group)) for _, usual, _ in methods.values()]
        print("| %s | %d | %s |" % (source, len(group), " | ".join(cells)))

    print("\n## Unrelated executables that share code (set apart), usual rules\n")
    print("| pairs | " + " | ".join(methods) + " |")
    print("|" + " --- |" * (1 + len(methods)))
    print("| %d | %s |" % (len(sharing), " | ".join("%.2f%%" % (100 * sum(usual(r) for r in sharing) /
                                                               max(1, len(sharing)))
                                                   for _, usual, _ in methods.values())))

    scores = sorted(r["banded"] for r in nothing)
    if scores:
        pick = lambda q: scores[min(len(scores) - 1, int(q * len(scores)))]
        print("\nScores of unrelated executables sharing nothing: median %d, 99th percentile %d, 99.99th %d, "
              "highest %d.\n" % (pick(0.5), pick(0.99), pick(0.9999), scores[-1]))
    for name, group in (("release pairs", changed), ("unrelated executables sharing nothing", nothing)):
        if group:
            print("Percentiles 10, 50 and 90 of the %s: scores %s, significances %s." % (
                name, "/".join(str(q) for q in percentiles([r["banded"] for r in group])),
                "/".join(str(q) for q in percentiles([r["significance"] for r in group]))))
    print()
    print("## The closest unrelated executables sharing nothing that the match rule reports or nearly does\n")
    _, usual, _ = methods["Quorvelin match rule"]
    for r in sorted(nothing, key=lambda r: (-usual(r), -r["banded"]))[:10]:
        print("- score %d, significance %d: %s %s" % (r["banded"], r["significance"], r["path_a"], r["path_b"]))
    print("\n## Release pairs the match rule misses, lowest scores first\n")
    missed = [r for r in changed if not usual(r)]
    print("%d missed; of them %d have bands two or more apart (sizes differing more than about twice).\n" % (
        len(missed), sum(r["banded"] == 0 for r in missed)))
    for r in sorted(missed, key=lambda r: r["banded"])[:15]:
        print("- score %d, significance %d, TLSH %d (%d and %d bytes): %s %s" % (
            r["banded"], r["significance"], r["tlsh"], r["size_a"], r["size_b"], r["path_a"], r["path_b"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--from-scores", metavar="FILE",
                        help="the pairs a --scores run wrote with the same seed on this machine, instead of scoring")
    parser.add_argument("--code", action="store_true", help="add the code fingerprint and the rule over both")
    parser.add_argument("--code-options", default="", help="options for bench/code_eval (another normalisation)")
    parser.add_argument("--code-scores", metavar="FILE", help="also write the code scores to this file")
    parser.add_argument("--from-code-scores", metavar="FILE", help="code scores a --code-scores run wrote")
    args, tool = matching_eval.parse_common_arguments(parser)
    rng = random.Random(args.seed)

    corpus = matching_eval.Corpus()
    corpus.parts = []
    for source, releases in (("llvm", llvm_releases()), ("gcc", gcc_releases()), ("python", python_releases())):
        if len(releases) < 2:
            print("note: %s: fewer than two releases installed, skipped" % source, file=sys.stderr)
            continue
        made = pair_releases(corpus, source, releases)
        print("note: %s: releases %s, %d pairs" % (source, ", ".join(str(v) for v, _ in releases), made),
              file=sys.stderr)
    corpus.parts = [program_part_of(label) for _, _, label in corpus.pairs]
    pool = unrelated_pairs(corpus, rng, args.unrelated)
    print("note: %d unrelated ELF files" % pool, file=sys.stderr)

    if args.from_scores:
        rows = matching_eval.read_scores(args.from_scores)
        if len(rows) != len(corpus.pairs):
            sys.exit("%s holds %d pairs, the corpus %d: written with another seed or on another machine" %
                     (args.from_scores, len(rows), len(corpus.pairs)))
    else:
        rows = matching_eval.score_corpus(tool, corpus, args.scores)
    rule = args.rule or matching_eval.default_rule(tool)
    methods = add_match_rule(METHODS, *rule)
    if args.code or args.from_code_scores:
        if args.from_code_scores:
            with open(args.from_code_scores) as f:
                output = f.read()
        else:
            output = code_scores(args.build, corpus, args.code_options, args.code_scores)
        add_code_scores(rows, output)
        chosen = choose_both_rule(rows, corpus.parts)
        methods = add_code_methods(methods, *(chosen or (None, None)))
    summarise(rows, corpus.parts, methods)


def program_part_of(label):
    return label[-1] if label.startswith("changed:") else None


if __name__ == "__main__":
    main()

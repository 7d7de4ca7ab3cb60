// Index keys and sketches measured on a store of real fingerprints: every
// pair the full scan finds under the match rule down to a least score of
// 44 with 6 deviations, whether the pair shares a key (and passes the
// sketches) under each scheme, how many records a query's keys list, and
// how many unrelated records (random filters with the store's bit counts,
// as the scale benchmark's background) get through. Records are split into
// two halves by record number: parameters are chosen on the even queries
// and reported on the odd ones (bench/matching/index_eval.py makes the store).
//
//   index_keys_eval STORE.qvs [QUERIES]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/engine.hpp"
#include "io/file_content.hpp"
#include "store/record.hpp"
#include "store/store_reader.hpp"

using namespace quorvelin;

namespace {

// A pair has to meet both limits to match.
struct Rule {
    std::uint8_t score;
    std::uint32_t significance;
};
// The loosest rule comes first, since the full scan runs under RULES[0] alone. The stricter rules
// then pick from its pairs by score only, which holds because they all ask for the same
// significance.
constexpr Rule RULES[] = {{44, 6}, {56, 6}, {70, 6}, {80, 6}, {90, 6}};
constexpr std::size_t RULE_COUNT = std::size(RULES);

// Pairs are saved to disk as the raw bytes of this struct, so changing its fields makes existing
// pair files unusable.
struct Found {
    std::uint32_t a, b;
    std::uint8_t score;
};

// What the eval keeps of a record: band, bit counts, keys and sketches.
struct Indexed {
    unsigned band;
    // The gate takes the bit counts of the whole filters besides the agreement of their sketches,
    // so both are kept.
    std::uint32_t fine_bits, coarse_bits;
    std::vector<std::int64_t> keys;
    FilterSketch fine, coarse;
};

Indexed indexed_of(std::uint64_t length, unsigned band, FingerprintView fine, FingerprintView coarse,
                   const KeyScheme& scheme) {
    Indexed out{band, bit_count(fine.bloom), bit_count(coarse.bloom), std::vector<std::int64_t>(INDEX_KEYS_MAX), {}, {}};
    // The list starts at its largest size to give index_keys room to write, then shrinks to the
    // number of keys it returned.
    out.keys.resize(index_keys(BandedView{length, band, fine, coarse}, scheme, out.keys));
    out.fine = filter_sketch(fine.bloom);
    out.coarse = filter_sketch(coarse.bloom);
    return out;
}

// Walks both lists in step, so each must be in ascending order. With {3, 8} and {5, 8} it passes
// 3, then 5, and stops at the common 8.
bool share(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i == *j) return true;
        if (*i < *j) ++i; else ++j;
    }
    return false;
}

// The sketches' verdict on the filters of a and b that meet, as a search
// takes it (RecordSet::sketch_allows).
bool sketch_allows(const Indexed& a, const Indexed& b, const SketchGate& gate) {
    if (a.band == b.band) return gate.passes(sketch_agreement(a.fine, b.fine), a.fine_bits, b.fine_bits);
    // A coarse filter meets the fine filter of the next band up: with a in band 4 and b in band 5,
    // a.coarse is compared with b.fine.
    if (b.band == a.band + 1) return gate.passes(sketch_agreement(a.coarse, b.fine), a.coarse_bits, b.fine_bits);
    if (a.band == b.band + 1) return gate.passes(sketch_agreement(a.fine, b.coarse), a.fine_bits, b.coarse_bits);
    // Bands two or more apart have no filters that meet, so the pair is refused.
    return false;
}

BandedView banded_of(const RecordView& r) { return BandedView{r.length, r.band, r.fine, r.coarse}; }

// A filter of bits random positions.
std::vector<std::uint64_t> random_filter(std::uint32_t bits, std::mt19937_64& random) {
    std::vector<std::uint64_t> words(BLOOM_WORDS, 0);
    // Only newly set positions count, so the filter ends with exactly the number of bits asked
    // for. That number must not exceed BLOOM_BITS, or the loop would never finish.
    for (std::uint32_t have = 0; have < bits;) {
        const auto p = static_cast<std::uint32_t>(random() % BLOOM_BITS);
        if ((words[p / 64] >> (p % 64) & 1) == 0) {
            words[p / 64] |= std::uint64_t{1} << (p % 64);
            ++have;
        }
    }
    return words;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: index_keys_eval STORE.qvs [QUERIES]\n", stderr);
        return 2;
    }
    const auto content = FileContent::open(argv[1]);
    if (!content) return 1;
    auto reader = StoreReader::open(content->bytes(), {});
    if (!reader) return 1;
    std::vector<RecordView> records;
    for (std::size_t i = 0; i < reader->size(); ++i) {
        const auto r = reader->record(i);
        // Records left out here close up the numbering. From now on a record number means a
        // position in this list, and the split into even and odd queries follows it too.
        if (r && r->banded() && !r->small()) records.push_back(*r);
    }
    const std::size_t n = records.size();
    // The queries are the first records of the list, yet each is compared with all n.
    const std::size_t queries = argc > 2 ? std::min<std::size_t>(n, std::strtoull(argv[2], nullptr, 10)) : n;
    std::fprintf(stderr, "%zu records, %zu queries\n", n, queries);

    // The full scan under the loosest rule, pairs (q, j) with q a query;
    // kept in STORE.N.rule-pairs for further runs over the same store.
    std::vector<Found> found;
    // The name holds the store's path and the query count, but neither the rule nor the store's
    // contents. After a change to RULES[0] or to the store, delete the saved file to get a new
    // scan.
    const std::string cache = std::string(argv[1]) + "." + std::to_string(queries) + ".rule-pairs";
    if (std::FILE* saved = std::fopen(cache.c_str(), "rb")) {
        Found f;
        while (std::fread(&f, sizeof f, 1, saved) == 1) found.push_back(f);
        std::fclose(saved);
    } else {
        for (std::size_t q = 0; q < queries; ++q) {
            // Runs over the whole list rather than from q + 1, so two queries that match appear
            // twice, once from each side, and each query's recall is complete.
            for (std::size_t j = 0; j < n; ++j) {
                if (j == q || !banded_score_at_least(banded_of(records[q]), banded_of(records[j]), RULES[0].score)) {
                    continue;
                }
                const auto verdict =
                    banded_match(banded_of(records[q]), banded_of(records[j]), RULES[0].score, RULES[0].significance);
                // The score is kept so that the stricter rules can be judged later without another
                // scan.
                if (verdict.match) found.push_back({static_cast<std::uint32_t>(q), static_cast<std::uint32_t>(j), verdict.score});
            }
        }
        // If the file cannot be opened for writing, the results stand and the next run scans
        // again.
        if (std::FILE* saved = std::fopen(cache.c_str(), "wb")) {
            std::fwrite(found.data(), sizeof(Found), found.size(), saved);
            std::fclose(saved);
        }
    }
    std::fprintf(stderr, "%zu pairs found at %d with %u deviations\n", found.size(), RULES[0].score,
                 RULES[0].significance);
    std::vector<std::uint64_t> found_keys;
    // Query in the high 32 bits, record in the low ones: query 2 with record 5 becomes
    // 0x0000000200000005. The binary search below packs its pairs the same way and needs this list
    // sorted.
    for (const auto& f : found) found_keys.push_back(std::uint64_t{f.a} << 32 | f.b);
    std::sort(found_keys.begin(), found_keys.end());

    struct Variant {
        const char* name;
        const KeyScheme* scheme;
        bool sketches;
    };
    // The last two variants differ only in the sketches, so comparing their rows shows what the
    // sketches reject and what recall they cost.
    const Variant variants[] = {
        {"first scheme, keys alone", &FIRST_KEY_SCHEME, false},
        {"index scheme, keys alone", &INDEX_KEY_SCHEME, false},
        {"index scheme and sketches (in use)", &INDEX_KEY_SCHEME, true},
    };
    // Together 1,600,000 random records for each half of each variant, so a single one that passes
    // already shows as 0.0001%.
    constexpr std::size_t BACKGROUND_PER_QUERY = 4000;
    constexpr std::size_t BACKGROUND_QUERIES = 400;
    std::printf("\n| keys | half | keys/record | listed/query | other candidates/query (rule 44, 56) | "
                "random background passed (44, 56) | recall 44 | 56 | 70 | 80 | 90 |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|\n");
    // These two gates belong to the columns headed 44 and 56, so the first two entries of RULES
    // must keep their places.
    const SketchGate gate44(RULES[0].score, RULES[0].significance);
    const SketchGate gate56(RULES[1].score, RULES[1].significance);
    for (const Variant& variant : variants) {
        std::vector<Indexed> indexed;
        std::size_t total_keys = 0;
        // Maps each key to the records that carry it, the query itself included, which is why the
        // lookup below skips j == q.
        std::unordered_map<std::int64_t, std::vector<std::uint32_t>> postings;
        for (std::size_t i = 0; i < n; ++i) {
            indexed.push_back(indexed_of(records[i].length, records[i].band, records[i].fine, records[i].coarse,
                                         *variant.scheme));
            total_keys += indexed[i].keys.size();
            for (auto k : indexed[i].keys) postings[k].push_back(static_cast<std::uint32_t>(i));
        }
        const auto allows = [&](const Indexed& a, const Indexed& b, const SketchGate& gate) {
            return !variant.sketches || sketch_allows(a, b, gate);
        };
        for (std::uint32_t half = 0; half < 2; ++half) {
            std::size_t listed = 0, other44 = 0, other56 = 0, queried = 0;
            // Holds the last query that reached each record, which saves clearing it between
            // queries. If query 4 meets record 9 through two keys, the first sets seen[9] to 4 and
            // the second is skipped.
            std::vector<std::uint32_t> seen(n, 0xFFFFFFFFU);
            for (std::size_t q = half; q < queries; q += 2) {
                for (auto k : indexed[q].keys) {
                    for (auto j : postings[k]) {
                        if (j == q || seen[j] == q) continue;
                        seen[j] = static_cast<std::uint32_t>(q);
                        ++listed;
                        // Real pairs count as listed but not as other candidates. The list starts
                        // at score 44, so a pair scoring 50 is left out of the count for 56 as
                        // well.
                        if (std::binary_search(found_keys.begin(), found_keys.end(), std::uint64_t{q} << 32 | j)) continue;
                        other44 += allows(indexed[q], indexed[j], gate44);
                        other56 += allows(indexed[q], indexed[j], gate56);
                    }
                }
                ++queried;
            }
            // Unrelated records: random filters with the bit counts of a
            // record of the query's band or a neighbour.
            std::mt19937_64 random(11 + half);
            std::size_t background = 0, passed44 = 0, passed56 = 0;
            for (std::size_t t = 0; t < BACKGROUND_QUERIES; ++t) {
                // Draws a query of this half only: with 10 queries and half 1 the result is 1, 3,
                // 5, 7 or 9.
                const std::size_t q = (random() % (queries / 2)) * 2 + half;
                if (q >= queries) continue;
                for (std::size_t b = 0; b < BACKGROUND_PER_QUERY; ++b) {
                    // The model record is drawn from the whole store, whatever its band. It lends
                    // its length, band, bit counts and entropy, while the bit positions are
                    // random.
                    const RecordView& like = records[random() % n];
                    const auto fine = random_filter(like.fine_bits, random);
                    const auto coarse = random_filter(like.coarse_bits, random);
                    const FingerprintView fine_view{FilterWords(fine.data(), BLOOM_WORDS), like.fine.entropy};
                    const FingerprintView coarse_view{FilterWords(coarse.data(), BLOOM_WORDS), like.coarse.entropy};
                    const Indexed other = indexed_of(like.length, like.band, fine_view, coarse_view, *variant.scheme);
                    ++background;
                    // Counted as background before this test, so the printed share is of all
                    // random records and not just of those sharing a key.
                    if (!share(indexed[q].keys, other.keys)) continue;
                    passed44 += allows(indexed[q], other, gate44);
                    passed56 += allows(indexed[q], other, gate56);
                }
            }
            std::size_t hits[RULE_COUNT] = {}, total[RULE_COUNT] = {};
            for (const auto& f : found) {
                if (f.a % 2 != half) continue;
                // Testing the two key lists directly gives the same answer as the posting lists,
                // as a record is listed exactly when it shares a key with the query.
                const bool keyed = share(indexed[f.a].keys, indexed[f.b].keys);
                for (std::size_t r = 0; r < RULE_COUNT; ++r) {
                    // A pair scoring 72 enters the totals for 44, 56 and 70. Its significance was
                    // settled by the scan.
                    if (f.score < RULES[r].score) continue;
                    ++total[r];
                    // Each rule gets its own gate, as a search under that rule would use, so a
                    // pair may pass for one rule and fail for another.
                    hits[r] += keyed && allows(indexed[f.a], indexed[f.b], SketchGate(RULES[r].score, RULES[r].significance));
                }
            }
            const auto share_of = [](std::size_t part, std::size_t whole) {
                return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 100.0;
            };
            const auto per_query = [&](std::size_t count) {
                return static_cast<double>(count) / static_cast<double>(std::max<std::size_t>(1, queried));
            };
            // The percentages beside the per-query counts are shares of queried * n, that is, of
            // every query set against every record.
            std::printf("| %s | %s | %.1f | %.0f (%.2f%%) | %.0f (%.3f%%), %.0f (%.3f%%) | %.3f%%, %.4f%% |", variant.name,
                        half == 0 ? "tune" : "held out", static_cast<double>(total_keys) / static_cast<double>(n),
                        per_query(listed), share_of(listed, queried * n), per_query(other44),
                        share_of(other44, queried * n), per_query(other56), share_of(other56, queried * n),
                        share_of(passed44, background), share_of(passed56, background));
            // The number in brackets is how many pairs the recall rests on; a rule with none
            // prints 100%.
            for (std::size_t r = 0; r < RULE_COUNT; ++r) std::printf(" %.2f%% (%zu) |", share_of(hits[r], total[r]), total[r]);
            std::printf("\n");
            // Shows each row as soon as it is done, even when the output goes to a file or a pipe.
            std::fflush(stdout);
        }
    }
    return 0;
}

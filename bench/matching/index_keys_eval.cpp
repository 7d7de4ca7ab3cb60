// Index keys measured on a store of real fingerprints: every pair the full
// scan finds at a threshold, whether the pair shares a key under each
// candidate parameterisation, how many records share a key with a query,
// and the Jaccard similarity of found and of chance pairs. Records are split
// into two halves by record number: parameters are chosen on the even
// queries and reported on the odd ones (bench/matching/index_eval.py makes the store).
//
//   index_keys_eval STORE.qvs [QUERIES [VARIANTS]]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "io/file_content.hpp"
#include "driver/engine.hpp"
#include "store/record.hpp"
#include "store/store_reader.hpp"

using namespace quorvelin;

namespace {

constexpr std::uint8_t THRESHOLDS[] = {56, 70, 80};

struct Found {
    std::uint32_t a, b;
    std::uint8_t score;
    float jaccard;
};

BandedView banded_of(const RecordView& r) {
    return BandedView{r.length, r.band, r.fine, r.coarse};
}

using Keys = std::vector<std::int64_t>;

Keys keys_of(const RecordView& r, const KeyScheme& scheme) {
    Keys keys(2 * filter_keys_max(scheme));
    keys.resize(index_keys(banded_of(r), scheme, keys));
    return keys;
}

bool share(const Keys& a, const Keys& b) {
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i == *j) return true;
        if (*i < *j) ++i; else ++j;
    }
    return false;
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
        if (r && r->banded() && !r->small()) records.push_back(*r);
    }
    const std::size_t n = records.size();
    const std::size_t queries = argc > 2 ? std::min<std::size_t>(n, std::strtoull(argv[2], nullptr, 10)) : n;
    std::fprintf(stderr, "%zu records, %zu queries\n", n, queries);

    // The full scan at the lowest threshold, pairs (q, j) with q a query;
    // kept in STORE.pairs for further runs over the same store.
    std::vector<Found> found;
    std::vector<double> chance_jaccard;
    const ReachTable reach(THRESHOLDS[0]);
    const std::string cache = std::string(argv[1]) + "." + std::to_string(queries) + ".pairs";
    if (std::FILE* saved = std::fopen(cache.c_str(), "rb")) {
        Found f;
        while (std::fread(&f, sizeof f, 1, saved) == 1) found.push_back(f);
        std::fclose(saved);
    }
    const bool cached = !found.empty();
    for (std::size_t q = 0; q < queries && !cached; ++q) {
        for (std::size_t j = 0; j < n; ++j) {
            if (j == q) continue;
            const auto pair = comparable_pair(banded_of(records[q]), banded_of(records[j]));
            if (!pair) continue;
            if (j % 97 == q % 97 && chance_jaccard.size() < 200000) {
                chance_jaccard.push_back(jaccard_of_words(pair->first.bloom, pair->second.bloom));
            }
            const auto score = banded_score_at_least(banded_of(records[q]), banded_of(records[j]), THRESHOLDS[0]);
            if (score) found.push_back({static_cast<std::uint32_t>(q), static_cast<std::uint32_t>(j), *score,
                                        jaccard_of_words(pair->first.bloom, pair->second.bloom)});
        }
    }
    if (!chance_jaccard.empty()) {
        if (std::FILE* saved = std::fopen(cache.c_str(), "wb")) {
            std::fwrite(found.data(), sizeof(Found), found.size(), saved);
            std::fclose(saved);
        }
    }
    std::fprintf(stderr, "%zu pairs found at %d\n", found.size(), THRESHOLDS[0]);
    auto quantiles = [](std::vector<double> values, const char* what) {
        std::sort(values.begin(), values.end());
        if (values.empty()) return;
        auto at = [&](double p) { return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))]; };
        std::printf("%s (%zu): min %.3f  1%% %.3f  10%% %.3f  median %.3f  99%% %.3f  99.9%% %.3f  max %.3f\n", what,
                    values.size(), values.front(), at(0.01), at(0.10), at(0.5), at(0.99), at(0.999), values.back());
    };
    for (std::uint8_t t : THRESHOLDS) {
        std::vector<double> j;
        for (const auto& f : found) if (f.score >= t) j.push_back(f.jaccard);
        quantiles(j, ("Jaccard of pairs found at " + std::to_string(t)).c_str());
    }
    quantiles(chance_jaccard, "Jaccard of comparable pairs taken at random");
    std::vector<double> bits;
    for (const auto& r : records) bits.push_back(r.fine_bits);
    quantiles(bits, "fine filter bit counts");

    struct Variant {
        const char* name;
        KeyScheme scheme;
    };
    // The scheme in use, then the others measured beside it (bench/README.md).
    const std::vector<Variant> variants = {
        {"in use: 3/4/7 rows, 24 bands, reach 1.5", INDEX_KEY_SCHEME},
        {"3/5/8 rows, 32 bands, reach 2", {{{{1536, 3, 32}, {3072, 5, 32}, {BLOOM_BITS + 1, 8, 32}}}, 2.0F}},
        {"3/5/8 rows, 24 bands, reach 2", {{{{1536, 3, 24}, {3072, 5, 24}, {BLOOM_BITS + 1, 8, 24}}}, 2.0F}},
        {"3/5/8 rows, 28 bands, reach 1.5", {{{{1536, 3, 28}, {3072, 5, 28}, {BLOOM_BITS + 1, 8, 28}}}, 1.5F}},
        {"3/4/7 rows, 32 bands, reach 1.5", {{{{1536, 3, 32}, {3072, 4, 32}, {BLOOM_BITS + 1, 7, 32}}}, 1.5F}},
        {"3/4/7 rows, 28 bands, reach 1.5", {{{{1536, 3, 28}, {3072, 4, 28}, {BLOOM_BITS + 1, 7, 28}}}, 1.5F}},
        {"2/4/8 rows, 20/24/24 bands, reach 2", {{{{1536, 2, 20}, {3072, 4, 24}, {BLOOM_BITS + 1, 8, 24}}}, 2.0F}},
        {"4/6/9 rows, 48/40/28 bands, reach 2", {{{{1536, 4, 48}, {3072, 6, 40}, {BLOOM_BITS + 1, 9, 28}}}, 2.0F}},
    };
    const std::size_t measured = argc > 3 ? std::min<std::size_t>(variants.size(), std::strtoull(argv[3], nullptr, 10))
                                          : variants.size();
    std::printf("\n| keys | half | keys/record | candidates/query | candidates/query (half-full filters) | "
                "recall 56 | recall 70 | recall 80 |\n|---|---|---|---|---|---|---|---|\n");
    for (std::size_t v = 0; v < measured; ++v) {
        const Variant& variant = variants[v];
        std::vector<Keys> keys(n);
        std::size_t total_keys = 0;
        std::unordered_map<std::int64_t, std::vector<std::uint32_t>> postings;
        for (std::size_t i = 0; i < n; ++i) {
            keys[i] = keys_of(records[i], variant.scheme);
            total_keys += keys[i].size();
            for (auto k : keys[i]) postings[k].push_back(static_cast<std::uint32_t>(i));
        }
        for (int half = 0; half < 2; ++half) {
            std::size_t candidates = 0, queried = 0, dense_candidates = 0, dense_queried = 0;
            std::vector<std::uint32_t> seen(n, 0xFFFFFFFFU);
            for (std::size_t q = half; q < queries; q += 2) {
                std::size_t here = 0;
                for (auto k : keys[q]) {
                    for (auto j : postings[k]) {
                        if (j != q && seen[j] != q) {
                            seen[j] = static_cast<std::uint32_t>(q);
                            ++here;
                        }
                    }
                }
                candidates += here;
                ++queried;
                if (records[q].fine_bits >= 3072) {
                    dense_candidates += here;
                    ++dense_queried;
                }
            }
            std::size_t hits[3] = {}, total[3] = {};
            for (const auto& f : found) {
                if (f.a % 2 != static_cast<std::uint32_t>(half)) continue;
                const bool shared = share(keys[f.a], keys[f.b]);
                for (int t = 0; t < 3; ++t) {
                    if (f.score >= THRESHOLDS[t]) {
                        ++total[t];
                        hits[t] += shared;
                    }
                }
            }
            std::printf("| %s | %s | %.1f | %.1f | %.1f | %.4f (%zu) | %.4f (%zu) | %.4f (%zu) |\n", variant.name,
                        half == 0 ? "tune" : "held out", static_cast<double>(total_keys) / n,
                        static_cast<double>(candidates) / std::max<std::size_t>(1, queried),
                        static_cast<double>(dense_candidates) / std::max<std::size_t>(1, dense_queried),
                        total[0] ? static_cast<double>(hits[0]) / total[0] : 1.0, total[0],
                        total[1] ? static_cast<double>(hits[1]) / total[1] : 1.0, total[1],
                        total[2] ? static_cast<double>(hits[2]) / total[2] : 1.0, total[2]);
        }
    }
    return 0;
}

// One query at a time against a store with its index, and against the same
// store scanned in full: records listed under the query's keys and
// candidates scored (those the sketches let through) per query, query time
// (warm, one thread), and the share of the full scan's pairs the index
// finds at the default match rule (score and significance above chance) and
// at the thresholds 56, 70 and 80 alone, each with its own sketch test, as a
// search under that rule takes it (bench/speed/index_bench.sh runs it).
//
//   index_bench STORE.qvs QUERIES.qvs [--index-only]
//
// --index-only leaves the full scan and the recall out: for a store larger
// than memory, whose scans would evict the index and the records a query
// reads, so that every query ran cold.
#include <algorithm>
#include <chrono>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "io/file_content.hpp"
#include "store/stored_file.hpp"
#include "store/record_set.hpp"

using namespace quorvelin;
using namespace quorvelin;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint8_t THRESHOLDS[] = {56, 70, 80};
constexpr int RULES = 4;  // the default rule, then THRESHOLDS

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    const bool index_only = argc == 4 && std::string(argv[3]) == "--index-only";
    if (argc != 3 && !index_only) {
        std::fputs("usage: index_bench STORE.qvs QUERIES.qvs [--index-only]\n", stderr);
        return 2;
    }
    const auto report = [](const std::string& what, const std::string& reason, bool) {
        std::fprintf(stderr, "index_bench: %s: %s\n", what.c_str(), reason.c_str());
    };
    const auto open = [&](const char* path, IndexUse index) {
        auto content = FileContent::open(path);
        if (!content) {
            std::fprintf(stderr, "index_bench: %s: %s\n", path, content.error().c_str());
            std::exit(1);
        }
        return open_stored(path, std::move(content).value(), report, index);
    };
    RecordSet known;
    StoredFile loaded = open(argv[1], IndexUse::On);
    if (loaded.store == nullptr || loaded.store->index() == nullptr) {
        std::fprintf(stderr, "index_bench: %s: no store with an index\n", argv[1]);
        return 1;
    }
    known.add(std::move(loaded.store));
    known.seal();
    RecordSet queries;
    StoredFile asked = open(argv[2], IndexUse::Off);
    if (asked.store) queries.add(std::move(asked.store));
    queries.add(std::move(asked.records));
    queries.seal();
    const PairRule default_rule{ReachTable(DEFAULT_MATCH_SCORE), MATCH_SIGNIFICANCE};
    const PairRule loosest{ReachTable(std::min(DEFAULT_MATCH_SCORE, THRESHOLDS[0])), 0};

    const SketchGate gates[RULES] = {SketchGate(DEFAULT_MATCH_SCORE, MATCH_SIGNIFICANCE),
                                     SketchGate(THRESHOLDS[0], 0), SketchGate(THRESHOLDS[1], 0),
                                     SketchGate(THRESHOLDS[2], 0)};
    std::vector<double> listed_per_query, candidates_per_query, index_ms, scan_ms;
    std::size_t found[RULES] = {}, full[RULES] = {};
    for (std::size_t q = 0; q < queries.size(); ++q) {
        const auto query = queries.view(q);
        if (!query || query->small() || !query->banded()) continue;
        const RecordSummary query_summary = summary_of(*query);
        // Each pair's score, and whether it meets the default rule (bit 0)
        // and the thresholds (bits 1 to 3).
        auto score_all = [&](const std::vector<std::size_t>& candidates, const PairRule& rule) {
            std::vector<std::pair<std::size_t, unsigned>> out;
            for (std::size_t k : candidates) {
                const RecordSummary s = known.summary(k);
                if (s.small || !may_reach(query_summary, s, rule.reach)) continue;
                const auto b = known.view(k);
                // A query taken from the store is not its own pair.
                if (!b || b->path == query->path) continue;
                const auto score = record_score_at_least(*query, *b, rule);
                if (!score) continue;
                unsigned met = record_score_at_least(*query, *b, default_rule) ? 1 : 0;
                for (int t = 0; t < 3; ++t) met |= *score >= THRESHOLDS[t] ? 2U << t : 0;
                out.emplace_back(k, met);
            }
            return out;
        };
        const auto start = Clock::now();
        std::vector<std::size_t> candidates;
        known.for_each_candidate(*query, bands_meeting(query->band), 0, [&](std::size_t k) { candidates.push_back(k); });
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        const std::vector<std::size_t> listed = candidates;
        const auto sketches = RecordSet::sketches_of(*query);
        const auto passing = [&](const SketchGate& gate) {
            std::vector<std::size_t> out;
            for (std::size_t k : listed) {
                if (known.sketch_allows(sketches, k, known.summary(k), gate)) out.push_back(k);
            }
            return out;
        };
        candidates = passing(gates[0]);
        const auto by_index = score_all(candidates, default_rule);
        const auto middle = Clock::now();
        listed_per_query.push_back(static_cast<double>(listed.size()));
        candidates_per_query.push_back(static_cast<double>(candidates.size()));
        index_ms.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
        if (index_only) continue;
        std::vector<std::size_t> everything;
        known.for_each_in(bands_meeting(query->band), 0, [&](std::size_t k) { everything.push_back(k); });
        const auto by_scan = score_all(everything, default_rule);
        const auto end = Clock::now();
        scan_ms.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
        // Recall at every rule, from the loosest scoring of both.
        for (const auto& [k, met] : score_all(everything, loosest)) {
            for (int r = 0; r < RULES; ++r) full[r] += (met >> r) & 1;
        }
        for (int r = 0; r < RULES; ++r) {
            for (const auto& [k, met] : score_all(r == 0 ? candidates : passing(gates[r]), loosest)) {
                found[r] += (met >> r) & 1;
            }
        }
    }
    double total = 0;
    for (double c : candidates_per_query) total += c;
    std::printf("queries: %zu against %zu records\n", candidates_per_query.size(), known.size());
    double listed_total = 0;
    for (double c : listed_per_query) listed_total += c;
    std::printf("listed under the query's keys: mean %.0f, median %.0f, 99th percentile %.0f\n",
                listed_total / std::max<std::size_t>(1, listed_per_query.size()), percentile(listed_per_query, 0.5),
                percentile(listed_per_query, 0.99));
    std::printf("candidates scored per query (default rule): mean %.0f, median %.0f, 99th percentile %.0f\n",
                total / std::max<std::size_t>(1, candidates_per_query.size()), percentile(candidates_per_query, 0.5),
                percentile(candidates_per_query, 0.99));
    std::printf("query with the index (one thread): median %.2f ms, 99th percentile %.2f ms\n",
                percentile(index_ms, 0.5), percentile(index_ms, 0.99));
    if (index_only) return 0;
    std::printf("full scan of the same bands (one thread): median %.1f ms, 99th percentile %.1f ms\n",
                percentile(scan_ms, 0.5), percentile(scan_ms, 0.99));
    for (int r = 0; r < RULES; ++r) {
        const std::string rule = r == 0 ? "default rule (score " + std::to_string(DEFAULT_MATCH_SCORE) + ", " +
                                              std::to_string(MATCH_SIGNIFICANCE) + " deviations)"
                                        : "threshold " + std::to_string(THRESHOLDS[r - 1]) + " alone";
        std::printf("%s: the index finds %zu of the full scan's %zu pairs (%.2f%%)\n", rule.c_str(), found[r], full[r],
                    full[r] ? 100.0 * static_cast<double>(found[r]) / static_cast<double>(full[r]) : 100.0);
    }
    return 0;
}

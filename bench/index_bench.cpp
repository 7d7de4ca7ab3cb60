// One query at a time against a store with its index, and against the same
// store scanned in full: candidates scored per query, query time (warm, one
// thread), and the share of the full scan's pairs the index finds at
// thresholds 56, 70 and 80 (bench/index_bench.sh runs it).
//
//   index_bench STORE.qvs QUERIES.qvs
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "console.hpp"
#include "loader.hpp"
#include "record_set.hpp"

using namespace quorvelin;
using namespace quorvelin::cli;

namespace {

using Clock = std::chrono::steady_clock;
// The values must rise, because main builds its one rule from THRESHOLDS[0] and counts the higher
// thresholds among the pairs that rule lets through. The arrays and loops of length 3 in main have
// to change together with this list.
constexpr std::uint8_t THRESHOLDS[] = {56, 70, 80};

// Takes its values by copy, so sorting leaves the caller's list in query order. The rank is cut
// down to a whole index: with 10 values, p 0.5 gives index 5 and p 0.99 gives 9. The cap at the
// last index keeps p 1 in range.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: index_bench STORE.qvs QUERIES.qvs\n", stderr);
        return 2;
    }
    Console console(0, false);
    RecordSet known;
    Loaded loaded = read_stored_file(argv[1], console, IndexUse::On);
    // Without an index there is nothing to set against the scan. The test has to come before the
    // store is moved into the record set.
    if (loaded.store == nullptr || loaded.store->index() == nullptr) {
        std::fprintf(stderr, "index_bench: %s: no store with an index\n", argv[1]);
        return 1;
    }
    known.add(std::move(loaded.store));
    known.seal();
    RecordSet queries;
    Loaded asked = read_stored_file(argv[2], console);
    // Queries may come as a store or as loose records, so both parts go into one set.
    if (asked.store) queries.add(std::move(asked.store));
    queries.add(std::move(asked.records));
    queries.seal();
    // Scores alone, as the index is measured against a threshold on the score.
    const PairRule rule{ReachTable(THRESHOLDS[0]), 0};

    std::vector<double> candidates_per_query, index_ms, scan_ms;
    std::size_t found[3] = {}, full[3] = {};
    for (std::size_t q = 0; q < queries.size(); ++q) {
        const auto query = queries.view(q);
        // A query skipped here enters no list, so the printed query count covers just the measured
        // ones.
        if (!query || query->small() || !query->banded()) continue;
        const RecordSummary query_summary = summary_of(*query);
        // Both sides score through this one function, so they differ only in how many records they
        // are handed. The summary tests come first, to reject a record before its full view is
        // fetched.
        auto score_all = [&](const std::vector<std::size_t>& candidates) {
            std::vector<std::pair<std::size_t, std::uint8_t>> out;
            for (std::size_t k : candidates) {
                const RecordSummary s = known.summary(k);
                if (s.small || !may_reach(query_summary, s, rule.reach)) continue;
                const auto b = known.view(k);
                // A query taken from the store is not its own pair.
                if (!b || b->path == query->path) continue;
                if (const auto score = record_score_at_least(*query, *b, rule)) out.emplace_back(k, *score);
            }
            return out;
        };
        const auto start = Clock::now();
        std::vector<std::size_t> candidates;
        known.for_each_candidate(*query, bands_meeting(query->band), 0, [&](std::size_t k) { candidates.push_back(k); });
        // A record listed more than once must be scored once, or its pair would be counted
        // repeatedly in found and could push the share above 100%. This work is part of the
        // index's measured time.
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        const auto by_index = score_all(candidates);
        const auto middle = Clock::now();
        std::vector<std::size_t> everything;
        // The scan covers the same bands as the lookup above, which makes its pairs the reference
        // for what the index could have found.
        known.for_each_in(bands_meeting(query->band), 0, [&](std::size_t k) { everything.push_back(k); });
        const auto by_scan = score_all(everything);
        const auto end = Clock::now();
        candidates_per_query.push_back(static_cast<double>(candidates.size()));
        index_ms.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
        scan_ms.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
        for (int t = 0; t < 3; ++t) {
            // Each comparison adds 0 or 1, so a pair scoring 72 counts for 56 and 70 but not for
            // 80.
            for (const auto& [k, score] : by_scan) full[t] += score >= THRESHOLDS[t];
            for (const auto& [k, score] : by_index) found[t] += score >= THRESHOLDS[t];
        }
    }
    double total = 0;
    for (double c : candidates_per_query) total += c;
    std::printf("queries: %zu against %zu records\n", candidates_per_query.size(), known.size());
    std::printf("candidates per query: mean %.0f, median %.0f, 99th percentile %.0f\n",
                total / std::max<std::size_t>(1, candidates_per_query.size()), percentile(candidates_per_query, 0.5),
                percentile(candidates_per_query, 0.99));
    std::printf("query with the index (one thread): median %.2f ms, 99th percentile %.2f ms\n",
                percentile(index_ms, 0.5), percentile(index_ms, 0.99));
    std::printf("full scan of the same bands (one thread): median %.1f ms, 99th percentile %.1f ms\n",
                percentile(scan_ms, 0.5), percentile(scan_ms, 0.99));
    // When the scan finds no pair at a threshold the index has missed nothing, and the share is
    // printed as 100%.
    for (int t = 0; t < 3; ++t) {
        std::printf("threshold %d: the index finds %zu of the full scan's %zu pairs (%.2f%%)\n", THRESHOLDS[t], found[t],
                    full[t], full[t] ? 100.0 * static_cast<double>(found[t]) / static_cast<double>(full[t]) : 100.0);
    }
    return 0;
}

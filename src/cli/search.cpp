/*
 * Finds the records that match one query (matches_of) or one another (find_pairs), and collects
 * the groups that joined pairs form. Both searches narrow the records to candidates by band or
 * index, rule pairs out on their summaries, and only then read a record and score it. matches_of
 * divides one query's candidates among threads; find_pairs divides the rows into blocks, which a
 * pipeline scores side by side and delivers in order. SmallInputs is consulted on both sides of a
 * pair.
 */
#include "search.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace quorvelin::cli {
namespace {

// The score of a against record j of records when the pair meets the rule;
// summaries first, so that most pairs are passed over without reading the
// record.
std::optional<std::uint8_t> score_against(const RecordView& a, const RecordSummary& a_summary, const RecordSet& records,
                                          std::size_t j, const PairRule& rule, const SmallInputs& small) {
    const RecordSummary b_summary = records.summary(j);
    if (small.left_out(b_summary) || !may_reach(a_summary, b_summary, rule.reach)) return std::nullopt;
    const auto b = records.view(j);
    // A record whose summary was at hand may still fail to give a view; it then counts as no
    // match.
    if (!b) return std::nullopt;
    return record_score_at_least(a, *b, rule);
}

}  // namespace

void SmallInputs::tell(Console& console) const {
    // Loaded once, so that the test for zero, the plural and the printed number agree.
    const std::uint64_t count = count_.load();
    if (count == 0) return;
    console.note(std::to_string(count) + (count == 1 ? " input" : " inputs") + " under " + std::to_string(SMALL_INPUT) +
                 " bytes left out: their scores mean little (--small includes them)");
}

Matches matches_of(const RecordView& query, const RecordSet& known, const PairRule& rule, const SmallInputs& small) {
    const RecordSummary query_summary = summary_of(query);
    if (small.left_out(query_summary)) return {};
    std::vector<std::size_t> candidates;
    // Through a store's index where one is in use; a record may come twice.
    known.for_each_candidate(query, bands_to_search(query.band, rule), 0,
                             [&](std::size_t k) { candidates.push_back(k); });
    if (known.indexed()) {
        // std::unique removes only equal neighbours, so the sort has to come first.
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }
    // Parts of the candidates, each found on one thread.
    constexpr std::size_t CANDIDATES_PER_PART = 4096;
    // The division rounds up: 4096 candidates make one part, 4097 make two and none makes no part.
    // Each part appends to a vector of its own, so the threads need no lock.
    std::vector<Matches> found_by_part((candidates.size() + CANDIDATES_PER_PART - 1) / CANDIDATES_PER_PART);
    parallel_for(0, found_by_part.size(), [&](std::size_t part) {
        // The last part may be short: with 5000 candidates, part 1 runs from 4096 up to 5000.
        const std::size_t end = std::min(candidates.size(), (part + 1) * CANDIDATES_PER_PART);
        for (std::size_t c = part * CANDIDATES_PER_PART; c < end; ++c) {
            const std::size_t k = candidates[c];
            if (const auto score = score_against(query, query_summary, known, k, rule, small)) {
                found_by_part[part].emplace_back(k, *score);
            }
        }
    });
    Matches found;
    for (const Matches& part : found_by_part) found.insert(found.end(), part.begin(), part.end());
    // Equal scores fall back to the record index, so the order does not depend on how the
    // candidates were divided.
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) {
        return x.second != y.second ? x.second > y.second : x.first < y.first;
    });
    return found;
}

void find_pairs(const RecordSet& records, const PairRule& rule, const SmallInputs& small, unsigned threads,
                bool through_index, const std::function<void(std::size_t row, const Matches& pairs)>& on_row,
                const std::function<void(std::size_t rows)>& on_block) {
    // Row i holds the pairs (i, j > i). Within a block every candidate is
    // read once for all its rows, which keeps the records in the cache
    // instead of streaming them from memory once a row.
    struct Block {
        std::size_t first = 0;
        std::vector<Matches> rows;
    };
    constexpr std::size_t ROWS_PER_BLOCK = 64;
    // Two blocks per thread keep every thread busy while the block next in
    // order is finished; memory holds only these.
    constexpr unsigned BLOCKS_IN_FLIGHT_PER_THREAD = 2;
    std::size_t next = 0;
    // The three functions hand out the first row of each block, score one block, and deliver a
    // finished one. A thread count of 0 is taken as 1, which still leaves two blocks in flight.
    ordered_pipeline<std::size_t, Block>(
        BLOCKS_IN_FLIGHT_PER_THREAD * std::max(1U, threads),
        [&]() -> std::optional<std::size_t> {
            // With 130 records the blocks start at 0, 64 and 128, and the last holds two rows.
            if (next >= records.size()) return std::nullopt;
            const std::size_t first = next;
            next += ROWS_PER_BLOCK;
            return first;
        },
        [&](std::size_t first) {
            const std::size_t last = std::min(records.size(), first + ROWS_PER_BLOCK);
            Block block{first, std::vector<Matches>(last - first)};
            std::vector<std::optional<RecordView>> rows;
            std::vector<RecordSummary> summaries;
            // One bit for each band that some row of the block can meet. The scan below walks the
            // union of them once, so each row must test its own bands again there.
            std::uint64_t bands = 0;
            for (std::size_t i = first; i < last; ++i) {
                // summaries and rows get one entry for every row, an empty one for a row left out
                // or not readable, because position r must stay record first + r.
                summaries.push_back(records.summary(i));
                // A small row has no pairs to look for.
                rows.push_back(small.left_out(summaries.back()) ? std::nullopt : records.view(i));
                if (rows.back()) bands |= bands_to_search(rows.back()->band, rule);
            }
            if (through_index) {
                // Each row's candidates from the index: the cost follows the
                // records and the similar pairs, not their square.
                std::vector<std::size_t> candidates;
                for (std::size_t r = 0; r < rows.size(); ++r) {
                    if (!rows[r]) continue;
                    candidates.clear();
                    // Starting just after the row itself gives each pair once, under its lower
                    // index.
                    records.for_each_candidate(*rows[r], bands_to_search(rows[r]->band, rule), first + r + 1,
                                               [&](std::size_t j) { candidates.push_back(j); });
                    std::sort(candidates.begin(), candidates.end());
                    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
                    for (const std::size_t j : candidates) {
                        const RecordSummary b_summary = records.summary(j);
                        if (small.left_out(b_summary) || !bands_meet(summaries[r].band, b_summary.band) ||
                            !may_reach(summaries[r], b_summary, rule.reach)) {
                            continue;
                        }
                        const auto b = records.view(j);
                        if (!b) continue;
                        if (const auto score = record_score_at_least(*rows[r], *b, rule)) {
                            block.rows[r].emplace_back(j, *score);
                        }
                    }
                }
                return block;
            }
            // The scan starts inside the block, so j may be one of its rows, and the inner loop
            // stops before j. With first at 64 and j at 66, only rows 64 and 65 are compared with
            // it.
            records.for_each_in(bands, first + 1, [&](std::size_t j) {
                const RecordSummary b_summary = records.summary(j);
                if (small.left_out(b_summary)) return;
                std::optional<RecordView> b;
                // Tells a read that failed from one not yet made. The record is read when the
                // first row needs it and at most once for the block; if that fails, no other row
                // can use it either, hence the break below.
                bool read = false;
                for (std::size_t r = 0; r < rows.size() && first + r < j; ++r) {
                    if (!rows[r] || ((bands_to_search(summaries[r].band, rule) >> b_summary.band) & 1) == 0 ||
                        !may_reach(summaries[r], b_summary, rule.reach)) {
                        continue;
                    }
                    if (!read) {
                        b = records.view(j);
                        read = true;
                    }
                    if (!b) break;
                    if (const auto score = record_score_at_least(*rows[r], *b, rule)) {
                        block.rows[r].emplace_back(j, *score);
                    }
                }
            });
            // Rows are handed over in the order of j, whatever order the scan took. The index
            // branch sorted its candidates beforehand, so its rows are in order already.
            for (Matches& row : block.rows) std::sort(row.begin(), row.end());
            return block;
        },
        [&](const Block& block) {
            // Rows without pairs are delivered too, so the row numbers seen by on_row have no
            // gaps.
            for (std::size_t r = 0; r < block.rows.size(); ++r) on_row(block.first + r, block.rows[r]);
            on_block(block.rows.size());
        });
}

// join makes the smaller root the parent, so a group's root is its lowest member. Walking i
// upwards therefore lists members in order and groups by their first member, and the stable sort
// keeps that order among equal sizes. With five records and the pairs (0, 3) and (1, 4), the
// result is {0, 3}, {1, 4}; record 2 is alone and dropped.
std::vector<std::vector<std::size_t>> Groups::members() {
    std::vector<std::vector<std::size_t>> members(parent_.size());
    for (std::size_t i = 0; i < parent_.size(); ++i) members[root(i)].push_back(i);
    std::erase_if(members, [](const auto& group) { return group.size() < 2; });
    std::stable_sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
    return members;
}

}  // namespace quorvelin::cli

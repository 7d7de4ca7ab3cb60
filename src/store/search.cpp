/*
 * Finds the records that meet a pair rule, for one query against a set or for every pair within a
 * set. Queries go in blocks, where a 64-bit mask per band tells which of them a record must be
 * scored against, so that one reading of the record can serve several. The single query keeps its
 * best results in bounded heaps, one per part when run in parallel, and its answer is then checked
 * against stores that changed meanwhile. The search for all pairs runs blocks through an ordered
 * pipeline, and the groups at the end gather records that were joined.
 */
#include "store/search.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace quorvelin {

// Works out the masks that for_each_candidate() and queries_for() read. The queries, records, rule
// and small inputs are held by span or reference, so they must outlive the search.
BlockSearch::BlockSearch(std::span<const Query> queries, const RecordSet& records, const PairRule& rule,
                         const SmallInputs& small, bool through_index)
    : queries_(queries),
      records_(records),
      rule_(rule),
      small_(small),
      through_index_(through_index && index_serves(rule)),
      gate_(rule.reach.threshold(), rule.least_significance) {
    check(queries.size() <= QUERIES_PER_BLOCK, "a search block holds at most 64 queries");
    for (std::size_t q = 0; q < queries.size(); ++q) {
        // A query passed over here gets no bit in any mask, so its missing record is never
        // dereferenced, yet it keeps its number q for the caller.
        if (!queries[q].record || small.left_out(queries[q].summary)) continue;
        const std::uint64_t bit = std::uint64_t{1} << q;
        live_ |= bit;
        last_first_ = std::max(last_first_, queries[q].first);
        const std::uint64_t bands = bands_to_search(queries[q].record->band, rule);
        bands_ |= bands;
        if (rule.executables && queries[q].summary.code) {
            code_queries_ |= bit;
            // Only the scan is widened to every band. by_band_ below still takes the query's own
            // bands, so a record outside them reaches this query through code_queries_ alone,
            // which queries_for() applies just to records with code.
            bands_ = ~std::uint64_t{0};
        }
        for (unsigned band = 0; band < BANDS; ++band) {
            if (((bands >> band) & 1) != 0) by_band_[band] |= bit;
        }
    }
    if (code_queries_ != 0) through_index_ = false;
}

std::size_t BlockSearch::first_searched() const noexcept {
    std::size_t first = std::numeric_limits<std::size_t>::max();
    for (std::size_t q = 0; q < queries_.size(); ++q) {
        if (((live_ >> q) & 1) != 0) first = std::min(first, queries_[q].first);
    }
    // Stays at the largest value when no query is live; for_each_candidate() returns before asking
    // in that case.
    return first;
}

std::uint64_t BlockSearch::reaching(std::size_t record) const noexcept {
    // Past the largest first no query needs testing. In find_pairs() the loop below thus serves
    // only records inside the block: in the one starting at 0, record 3 is reached by queries 0, 1
    // and 2, whose firsts are 1, 2 and 3.
    if (record >= last_first_) return live_;
    std::uint64_t reached = 0;
    for (std::size_t q = 0; q < queries_.size(); ++q) {
        if (queries_[q].first <= record) reached |= std::uint64_t{1} << q;
    }
    return reached & live_;
}

namespace {

// The better of two results: the higher score, then the lower record.
bool better(const std::pair<std::size_t, std::uint8_t>& x, const std::pair<std::size_t, std::uint8_t>& y) noexcept {
    // As a sort order this puts the best first; as the less-than of a heap it puts the worst on
    // top. Records 4 and 7 with score 90 rank 4 before 7, and a score of 91 goes before both.
    return x.second != y.second ? x.second > y.second : x.first < y.first;
}

// The best limit results found, as a heap with the worst on top: memory
// stays bounded by limit whatever the rule lets through.
class Best {
public:
    explicit Best(std::size_t limit) : limit_(limit) {}

    void add(std::size_t record, std::uint8_t score) {
        const std::pair<std::size_t, std::uint8_t> candidate{record, score};
        if (heap_.size() == limit_) {
            // With a limit of 0 the heap is empty and full at once, so the limit is tested before
            // front() is read.
            if (limit_ == 0 || !better(candidate, heap_.front())) return;
            std::pop_heap(heap_.begin(), heap_.end(), better);
            heap_.back() = candidate;
        } else {
            heap_.push_back(candidate);
        }
        std::push_heap(heap_.begin(), heap_.end(), better);
    }
    Matches& matches() noexcept { return heap_; }

private:
    std::size_t limit_;
    Matches heap_;
};

}  // namespace

Matches matches_of(const RecordView& query, const RecordSet& known, const PairRule& rule, const SmallInputs& small,
                   bool through_index, std::size_t limit, bool parallel) {
    const Query block[1] = {{query, summary_of(query), 0}};
    // The search keeps a span over block, which is why block is a named array and not a temporary.
    const BlockSearch search(block, known, rule, small, through_index);
    const auto score_into = [&](Best& best, std::size_t record, const RecordSummary& summary, std::uint64_t queries) {
        search.score(record, summary, queries,
                     [&](std::size_t, std::size_t found, std::uint8_t score) { best.add(found, score); });
    };
    Best best(limit);
    if (!parallel) {
        search.for_each_candidate([&](std::size_t record, const RecordSummary& summary, std::uint64_t queries) {
            score_into(best, record, summary, queries);
        });
    } else {
        struct Candidate {
            std::size_t record;
            RecordSummary summary;
        };
        std::vector<Candidate> candidates;
        search.for_each_candidate([&](std::size_t record, const RecordSummary& summary, std::uint64_t) {
            candidates.push_back({record, summary});
        });
        // Parts of the candidates, each scored on one thread.
        constexpr std::size_t CANDIDATES_PER_PART = 4096;
        // Rounded up: 10000 candidates make 3 parts, the last with 1808, and none make no part.
        // Each part writes to its own heap, so the threads need no lock.
        std::vector<Best> parts((candidates.size() + CANDIDATES_PER_PART - 1) / CANDIDATES_PER_PART, Best(limit));
        parallel_for(0, parts.size(), [&](std::size_t part) {
            const std::size_t end = std::min(candidates.size(), (part + 1) * CANDIDATES_PER_PART);
            for (std::size_t c = part * CANDIDATES_PER_PART; c < end; ++c) {
                score_into(parts[part], candidates[c].record, candidates[c].summary, 1);
            }
        });
        // A result among the best limit overall is also among the best limit of its part, so
        // merging the heaps loses nothing, and the outcome does not depend on how the threads ran.
        for (Best& part : parts) {
            for (const auto& [record, score] : part.matches()) best.add(record, score);
        }
    }
    Matches found = std::move(best.matches());
    std::sort(found.begin(), found.end(), better);
    return found;
}

SearchAnswer sound_answer(const Matches& matches, const RecordSet& known) {
    SearchAnswer answer;
    for (const auto& [record, score] : matches) {
        // A record read once is read again: a damaged one is never a match.
        const auto view = known.view(record);
        if (view) answer.found.push_back({record, score, std::string(view->path)});
    }
    // Must follow the copying above: a store found changed only now may have changed while its
    // paths were being read.
    known.check_stores();
    std::erase_if(answer.found, [&](const Found& found) {
        const bool changed = known.changed(found.record);
        // Set only for a changed store; a result whose record could not be read again is left out
        // above without setting it.
        answer.store_changed = answer.store_changed || changed;
        return changed;
    });
    return answer;
}

void find_pairs(const RecordSet& records, const PairRule& rule, const SmallInputs& small, unsigned threads,
                bool through_index, const std::function<void(std::size_t row, const Matches& pairs)>& on_row,
                const std::function<void(std::size_t rows)>& on_block) {
    // Row i holds the pairs (i, j > i), its block's queries searched together.
    struct Block {
        std::size_t first = 0;
        std::vector<Matches> rows;
    };
    // Two blocks per thread keep every thread busy while the block next in
    // order is finished; memory holds only these.
    constexpr unsigned BLOCKS_IN_FLIGHT_PER_THREAD = 2;
    std::size_t next = 0;
    ordered_pipeline<std::size_t, Block>(
        BLOCKS_IN_FLIGHT_PER_THREAD * std::max(1U, threads),
        [&]() -> std::optional<std::size_t> {
            if (next >= records.size()) return std::nullopt;
            const std::size_t first = next;
            // With 130 records the blocks start at 0, 64 and 128, and the last has 2 rows.
            next += QUERIES_PER_BLOCK;
            return first;
        },
        [&](std::size_t first) {
            const std::size_t last = std::min(records.size(), first + QUERIES_PER_BLOCK);
            Block block{first, std::vector<Matches>(last - first)};
            std::vector<Query> queries;
            for (std::size_t i = first; i < last; ++i) {
                const RecordSummary summary = records.summary(i);
                // A small row has no pairs to look for, nor has a damaged one.
                const auto view = small.left_out(summary) ? std::nullopt : records.view(i);
                // Starting at i + 1 gives each pair once and never pairs a record with itself. A
                // row without a view is still added, so that query r stays row first + r.
                queries.push_back({view, summary, i + 1});
            }
            // Built once queries is complete, since a later push_back could move the elements its
            // span points to.
            const BlockSearch search(queries, records, rule, small, through_index);
            search.for_each_candidate([&](std::size_t record, const RecordSummary& summary, std::uint64_t rows) {
                search.score(record, summary, rows, [&](std::size_t r, std::size_t j, std::uint8_t score) {
                    block.rows[r].emplace_back(j, score);
                });
            });
            // Pairs compare by record first, which puts each row in the order of j.
            for (Matches& row : block.rows) std::sort(row.begin(), row.end());
            return block;
        },
        [&](const Block& block) {
            // Rows without pairs are handed over too, so on_row sees every record number.
            for (std::size_t r = 0; r < block.rows.size(); ++r) on_row(block.first + r, block.rows[r]);
            on_block(block.rows.size());
        });
}

// join() keeps the lower root, so a group gathers in the slot of its first member. With 2 joined
// to 4 and 1 to 5, slot 1 gets {1, 5} and slot 2 gets {2, 4}; the stable sort then leaves groups
// of equal size in that order.
std::vector<std::vector<std::size_t>> Groups::members() {
    std::vector<std::vector<std::size_t>> members(parent_.size());
    for (std::size_t i = 0; i < parent_.size(); ++i) members[root(i)].push_back(i);
    std::erase_if(members, [](const auto& group) { return group.size() < 2; });
    std::stable_sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.size() > y.size(); });
    return members;
}

}  // namespace quorvelin

#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store/record.hpp"
#include "store/record_set.hpp"

namespace quorvelin {

using Matches = std::vector<std::pair<std::size_t, std::uint8_t>>;  // record index, score

// Inputs under SMALL_INPUT bytes are left out of searches unless asked for;
// how many were is told once, at the end, by whoever searched.
class SmallInputs {
public:
    explicit SmallInputs(bool include) : include_(include) {}

    bool left_out(const RecordSummary& record) const noexcept { return !include_ && record.small; }
    bool left_out(const RecordSummary& a, const RecordSummary& b) const noexcept { return left_out(a) || left_out(b); }
    void count(const RecordSet& records) {
        for (std::size_t i = 0; i < records.size(); ++i) count(records.summary(i));
    }
    void count(const RecordSummary& record) noexcept {
        if (left_out(record)) count_.fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t counted() const noexcept { return count_.load(); }

private:
    bool include_;
    std::atomic<std::uint64_t> count_{0};
};

// Whether a store's index may choose the candidates of a search under rule:
// its keys and sketches were chosen for the match rule down to a least score
// of INDEX_LEAST_SCORE with INDEX_LEAST_SIGNIFICANCE deviations, and every
// stricter rule; a least score of INDEX_LEAST_THRESHOLD needs no test of
// chance. Under other rules every record of the bands that can meet is
// scored.
inline bool index_serves(const PairRule& rule) noexcept {
    return rule.reach.threshold() >= INDEX_LEAST_THRESHOLD ||
           (rule.reach.threshold() >= INDEX_LEAST_SCORE && rule.least_significance >= INDEX_LEAST_SIGNIFICANCE);
}

// One query of a search, paired with the records from first on; one with
// no record (a damaged one) holds a place in its block.
struct Query {
    std::optional<RecordView> record;
    RecordSummary summary;
    std::size_t first = 0;
};

// Up to 64 queries searched together: every candidate record is read once
// for all the queries it may meet, which keeps it in the cache instead of
// streaming it from memory once a query.
inline constexpr std::size_t QUERIES_PER_BLOCK = 64;

// One search loop for every face: the candidates of a block of queries
// (from the stores' indexes when through_index is set and the rule is one
// they serve, else every record of the bands the queries search), each
// record with the queries it must be scored against; then the scores.
// Under a rule for executables (PairRule::executables) a query with a code
// fingerprint also meets every record with one, whatever its band, and
// such pairs are decided by the executables rule. The indexes key content
// fingerprints only: a block holding such a query scans the bands instead.
class BlockSearch {
public:
    BlockSearch(std::span<const Query> queries, const RecordSet& records, const PairRule& rule,
                const SmallInputs& small, bool through_index);

    // Calls visit(record, summary, queries) for the candidates, queries a mask
    // of the block's queries the record is to be scored against (bit q for
    // query q), never 0: each record once when the bands are scanned; from
    // the index, each record once per query that lists it. An index that
    // turns out cut meanwhile gives way to the scan for the whole block.
    template <class Visit>
    void for_each_candidate(Visit&& visit) const;

    // The queries of the block a record (numbered record among the records
    // searched, or among others like them) is to be scored against; 0 when
    // none.
    std::uint64_t queries_for(std::size_t record, const RecordSummary& summary) const noexcept {
        if (small_.left_out(summary)) return 0;
        return (searching(summary.band) | (summary.code ? code_queries_ : 0)) & reaching(record);
    }

    // Scores one candidate: found(q, record, score) for each of queries
    // that the pair meets the rule for. The record is read (read() gives it,
    // or nothing when it is damaged) only if some query may reach the rule
    // by the bit counts alone.
    template <class Read, class Found>
    void score(std::size_t record, const RecordSummary& summary, std::uint64_t queries, Read&& read,
               Found&& found) const {
        std::optional<RecordView> view;
        bool was_read = false;
        for (; queries != 0; queries &= queries - 1) {
            const auto q = static_cast<std::size_t>(std::countr_zero(queries));
            const bool by_code = rule_.by_code(queries_[q].summary, summary);
            if (!by_code && !may_reach(queries_[q].summary, summary, rule_.reach)) continue;
            if (!was_read) {
                view = read();
                was_read = true;
            }
            if (!view) return;
            const auto score = by_code ? executables_score(*queries_[q].record, *view)
                                       : record_score_at_least(*queries_[q].record, *view, rule_);
            if (score) found(q, record, *score);
        }
    }
    // The same for a record of the records searched.
    template <class Found>
    void score(std::size_t record, const RecordSummary& summary, std::uint64_t queries, Found&& found) const {
        score(
            record, summary, queries, [&] { return records_.view(record); }, found);
    }

private:
    // The queries of the block that search band (bit q for query q).
    std::uint64_t searching(unsigned band) const noexcept { return by_band_[band]; }
    // The queries whose first record is at most record.
    std::uint64_t reaching(std::size_t record) const noexcept;
    // The first record some query is paired with.
    std::size_t first_searched() const noexcept;

    std::span<const Query> queries_;
    const RecordSet& records_;
    const PairRule& rule_;
    const SmallInputs& small_;
    bool through_index_;
    SketchGate gate_;
    std::uint64_t live_ = 0;      // queries not left out
    std::uint64_t code_queries_ = 0;  // live queries decided by the executables rule against records with code
    std::size_t last_first_ = 0;  // the largest first of a live query
    std::uint64_t bands_ = 0;     // every band some query searches
    std::array<std::uint64_t, BANDS> by_band_{};
};

template <class Visit>
void BlockSearch::for_each_candidate(Visit&& visit) const {
    if (live_ == 0) return;
    const auto offer = [&](std::size_t record, std::uint64_t queries) {
        const RecordSummary summary = records_.summary(record);
        queries &= queries_for(record, summary);
        if (queries != 0) visit(record, summary, queries);
    };
    const auto scan = [&] {
        records_.for_each_in(bands_, first_searched(), [&](std::size_t record) { offer(record, live_); });
    };
    if (!through_index_ || !records_.indexed()) {
        scan();
        return;
    }
    // Each query's candidates from the index: the cost follows the records
    // and the similar pairs, not their square. A record listed under
    // several keys is scored once for the query; sorting each query's list
    // alone costs less than merging the block's (records listed for several
    // queries are few beside the repeats of one query's keys).
    std::vector<std::size_t> listed;
    std::vector<std::size_t> ends(queries_.size(), 0);
    // Then the index's sketches rule out most of those that share a key by
    // chance, before their filters are read.
    for (std::size_t q = 0; q < queries_.size(); ++q) {
        const std::size_t start = listed.size();
        if (((live_ >> q) & 1) != 0) {
            const RecordView& query = *queries_[q].record;
            records_.for_each_candidate(query, bands_to_search(query.band, rule_), queries_[q].first,
                                        [&](std::size_t record) { listed.push_back(record); });
            const auto begin = listed.begin() + static_cast<std::ptrdiff_t>(start);
            std::sort(begin, listed.end());
            listed.erase(std::unique(begin, listed.end()), listed.end());
            const RecordSet::QuerySketches sketches = RecordSet::sketches_of(query);
            listed.erase(std::remove_if(listed.begin() + static_cast<std::ptrdiff_t>(start), listed.end(),
                                        [&](std::size_t record) {
                                            return !records_.sketch_allows(sketches, record, records_.summary(record),
                                                                           gate_);
                                        }),
                         listed.end());
        }
        ends[q] = listed.size();
    }
    // An index cut under the search may have given zeros for entries: the
    // block is answered from the scan instead.
    if (!records_.indexes_whole()) {
        scan();
        return;
    }
    for (std::size_t q = 0, start = 0; q < queries_.size(); start = ends[q], ++q) {
        for (std::size_t k = start; k < ends[q]; ++k) offer(listed[k], std::uint64_t{1} << q);
    }
}

// The records of known meeting the rule against query, best first, equal
// scores in the order of known; at most limit of them. The candidates are
// shared out among the worker threads when parallel is set: one query
// against a large store is the common case.
Matches matches_of(const RecordView& query, const RecordSet& known, const PairRule& rule, const SmallInputs& small,
                   bool through_index, std::size_t limit = std::numeric_limits<std::size_t>::max(),
                   bool parallel = true);

// A search's results with the paths copied out of the records, and only
// those from stores still whole once they were copied: a store rewritten
// in place (not replaced by renaming) reads as zeros where it shrank, and
// whatever was found in it since is not its.
struct Found {
    std::size_t record;
    std::uint8_t score;
    std::string path;  // raw bytes
};
struct SearchAnswer {
    std::vector<Found> found;
    bool store_changed = false;  // some results were dropped for it (reported by the store)
};
SearchAnswer sound_answer(const Matches& matches, const RecordSet& known);

// Every pair (i, j > i) of records meeting the rule, each row's candidates
// taken from the stores' indexes when through_index is set (the index's
// recall), else every record of a band the row can meet. Rows are scored in
// blocks and handed to on_row in the order of i, each row's pairs in the
// order of j, on one thread at a time; on_block follows each block with its
// number of rows. Memory holds only the blocks in flight, whatever the
// number of pairs.
void find_pairs(const RecordSet& records, const PairRule& rule, const SmallInputs& small, unsigned threads,
                bool through_index, const std::function<void(std::size_t row, const Matches& pairs)>& on_row,
                const std::function<void(std::size_t rows)>& on_block);

// Union-find over record indexes, for the groups that pairs form.
class Groups {
public:
    explicit Groups(std::size_t size) : parent_(size) { std::iota(parent_.begin(), parent_.end(), 0); }

    std::size_t root(std::size_t i) {
        while (parent_[i] != i) i = parent_[i] = parent_[parent_[i]];
        return i;
    }
    void join(std::size_t a, std::size_t b) {
        a = root(a);
        b = root(b);
        if (a != b) parent_[std::max(a, b)] = std::min(a, b);
    }
    // The groups of two or more, largest first; equal sizes in the order of
    // their first member; members in order.
    std::vector<std::vector<std::size_t>> members();

private:
    std::vector<std::size_t> parent_;
};

}  // namespace quorvelin

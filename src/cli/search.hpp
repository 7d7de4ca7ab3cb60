#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <numeric>
#include <utility>
#include <vector>

#include "console.hpp"
#include "record.hpp"
#include "record_set.hpp"

namespace quorvelin::cli {

using Matches = std::vector<std::pair<std::size_t, std::uint8_t>>;  // record index, score

// Inputs under SMALL_INPUT bytes are left out of match and cluster unless
// asked for; how many were is told once, at the end.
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

    void tell(Console& console) const;

private:
    bool include_;
    std::atomic<std::uint64_t> count_{0};
};

// The records of known meeting the rule against query, best
// first, equal scores in the order of known. The candidates are shared out
// among the worker threads: one query against a large store is the common
// case.
Matches matches_of(const RecordView& query, const RecordSet& known, const PairRule& rule, const SmallInputs& small);

// Every pair (i, j > i) of records meeting the rule, each row's candidates
// taken from the stores' indexes when through_index is set (the index's
// recall), else every record of a band the row can meet. Rows are
// scored in blocks side by side and handed to on_row in the order of i, each
// row's pairs in the order of j, on one thread at a time; on_block follows
// each block with its number of rows. Memory holds only the blocks in
// flight, whatever the number of pairs.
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

}  // namespace quorvelin::cli

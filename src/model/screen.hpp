#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "banded.hpp"
#include "fingerprint.hpp"

namespace quorvelin {

// The highest score a pair with Jaccard similarity J can reach: the score
// with a perfect entropy similarity. Each float32 step of the score is
// monotone in E, so no pair with this J scores above it.
std::uint8_t score_bound_for_jaccard(float jaccard) noexcept;

// Which pairs of filter bit counts can reach a threshold: the Jaccard
// similarity of two filters is at most the smaller count over the larger,
// and the score at most score_bound_for_jaccard of that. A table of the
// smallest passing count for every larger count makes the test one
// comparison, with exactly the float32 steps of the bound.
class ReachTable {
public:
    explicit ReachTable(std::uint8_t threshold);
    std::uint8_t threshold() const noexcept { return threshold_; }

    bool may_reach(std::uint32_t a_bits, std::uint32_t b_bits) const noexcept {
        const std::uint32_t larger = a_bits > b_bits ? a_bits : b_bits;
        const std::uint32_t smaller = a_bits > b_bits ? b_bits : a_bits;
        return larger < least_.size() && smaller >= least_[larger];
    }
    // The same once the common bits are known: with a + b bits in all, the
    // similarity grows with the common count.
    bool common_may_reach(std::uint32_t common, std::uint32_t bits_of_both) const noexcept {
        return bits_of_both < least_common_.size() && common >= least_common_[bits_of_both];
    }

private:
    std::uint8_t threshold_;
    // least_[n]: the smallest count that reaches the threshold beside a
    // count of n, or n + 1 when none does.
    std::vector<std::uint32_t> least_;
    // least_common_[s]: the smallest common count that reaches it when the
    // two counts add up to s.
    std::vector<std::uint32_t> least_common_;
};

// The score of a and b when it is at least threshold, nothing otherwise; it
// equals score(a, b) whenever that reaches threshold. A pair that cannot
// reach it is refused as soon as that is known: by the Jaccard bound before
// any entropy comparison, and by stopping the profiles' edit distance once it
// exceeds the largest distance the threshold allows. a_bits and b_bits are
// the bit counts of the filters (bit_count), which callers that compare one
// fingerprint many times keep.
std::optional<std::uint8_t> score_at_least(FingerprintView a, std::uint32_t a_bits, FingerprintView b,
                                           std::uint32_t b_bits, std::uint8_t threshold);
// The same with the threshold's table made once, for many comparisons.
std::optional<std::uint8_t> score_at_least(FingerprintView a, std::uint32_t a_bits, FingerprintView b,
                                           std::uint32_t b_bits, const ReachTable& reach);

// The same for banded fingerprints, whose score is that of their comparable
// pair (banded_score).
std::optional<std::uint8_t> banded_score_at_least(const BandedView& a, const BandedView& b, std::uint8_t threshold);

}  // namespace quorvelin

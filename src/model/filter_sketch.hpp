#pragma once

#include <array>
#include <cstdint>

#include "algo/bloom.hpp"
#include "model/filter_bins.hpp"

namespace quorvelin {

// A filter's sketch: 4 bits of each of its 256 MinHash values (the first
// binning of filter_bins.hpp), 128 bytes against the filter's 1,024. Two
// sketches agree in a value with probability J + (1 - J) / 16 for filters of
// Jaccard similarity J, so the count of agreeing values estimates J within
// about 0.03 (one standard deviation at J = 0.3). An index keeps one per
// filter, and a search reads it to rule out candidates whose filters
// cannot share what the rule asks before it reads their filters.
inline constexpr std::size_t SKETCH_VALUES = 256;
inline constexpr std::size_t SKETCH_WORDS = SKETCH_VALUES * 4 / 64;
using FilterSketch = std::array<std::uint64_t, SKETCH_WORDS>;
inline constexpr std::size_t SKETCH_BYTES = sizeof(FilterSketch);

FilterSketch filter_sketch(FilterWords words) noexcept;

// The same from the filter's bin values (bin_values with 256 bins or more),
// for a caller that has them already; filled is what bin_values returned.
FilterSketch sketch_of_values(const BinValues& values, bool filled) noexcept;

// How many of the 256 values two sketches have in common.
unsigned sketch_agreement(const FilterSketch& a, const FilterSketch& b) noexcept;

// Whether two filters whose sketches agree in so many values may meet a
// match rule: their Jaccard similarity, estimated from the sketches, is
// not far below the least the rule allows at their bit counts. A score of
// least_score needs J of at least (least_score / 100 - 0.3) / 0.7 (the
// entropy similarity weighs 0.3), and least_significance deviations need
// the common bits of that many deviations above chance. Pairs at these
// bounds are rare (the pairs found at 44 have J of 0.25 and more), so the
// estimate may lie 0.03 below the score's bound, never under 0.25, and must
// pass the bound of chance by one standard deviation of its own: unrelated
// half-full filters lie only that far below it, and would otherwise pass
// one time in six (the figures in filter_sketch.cpp and doc/stores.md).
class SketchGate {
public:
    SketchGate(std::uint8_t least_score, std::uint32_t least_significance) noexcept;

    bool passes(unsigned agreement, std::uint32_t a_bits, std::uint32_t b_bits) const noexcept;

private:
    double score_bound_;
    double significance_;
};

}  // namespace quorvelin

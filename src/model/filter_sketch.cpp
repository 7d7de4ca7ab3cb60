#include "filter_sketch.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "filter_bins.hpp"
#include "policy.hpp"

namespace quorvelin {
namespace {

// An empty filter's values: equal for every empty filter, like its keys.
constexpr std::uint32_t EMPTY_VALUE = 0xFFFF;
// How far below the rule's bound an estimate may lie, and the least
// estimate any pair needs (module comment in the header).
constexpr double ESTIMATE_SLACK = 0.03;
constexpr double LEAST_JACCARD = 0.25;
constexpr double NIBBLE_CHANCE = 1.0 / 16;
// How far above the test of chance's bound, in standard deviations of the
// estimate there, an estimate must lie. Measured on the index's benchmark
// (1,000,000 records, 295 queries): with none, the sketches pass about one
// unrelated half-full filter in six (a mean of 1,117 candidates a query,
// 15,934 at the 99th percentile); with one, 333 and 3,298, and the default
// rule's pairs found go from 99.22% to 99.18%; with two, 165 and 942 but
// 98.59%.
constexpr double SIGNIFICANCE_MARGIN = 1.0;

}  // namespace

FilterSketch filter_sketch(FilterWords words) noexcept {
    BinValues values;
    const bool filled = bin_values(words, SKETCH_VALUES, values);
    return sketch_of_values(values, filled);
}

FilterSketch sketch_of_values(const BinValues& values, bool filled) noexcept {
    FilterSketch sketch{};
    for (std::size_t i = 0; i < SKETCH_VALUES; ++i) {
        const std::uint32_t value = filled ? values[i] : EMPTY_VALUE;
        sketch[i / 16] |= (mix64(value) & 15U) << (4 * (i % 16));
    }
    return sketch;
}

unsigned sketch_agreement(const FilterSketch& a, const FilterSketch& b) noexcept {
    constexpr std::uint64_t LOW_BITS = 0x1111111111111111ULL;
    unsigned differing = 0;
    for (std::size_t w = 0; w < SKETCH_WORDS; ++w) {
        std::uint64_t x = a[w] ^ b[w];
        // Each nibble's lowest bit becomes 1 when any of its bits is.
        x |= x >> 1;
        x |= x >> 2;
        differing += static_cast<unsigned>(std::popcount(x & LOW_BITS));
    }
    return static_cast<unsigned>(SKETCH_VALUES) - differing;
}

SketchGate::SketchGate(std::uint8_t least_score, std::uint32_t least_significance) noexcept
    : score_bound_((static_cast<double>(least_score) / 100.0 - SCORE_ALPHA) / (1.0 - SCORE_ALPHA)),
      significance_(least_significance) {}

bool SketchGate::passes(unsigned agreement, std::uint32_t a_bits, std::uint32_t b_bits) const noexcept {
    if (a_bits == 0 || b_bits == 0) return true;
    const double n = BLOOM_BITS;
    const double x = a_bits;
    const double y = b_bits;
    // The score's bound allows for the estimate's error; the test of chance
    // asks a deviation of the estimate more: unrelated half-full filters lie
    // at chance, a single deviation of the estimate below the bound of six
    // deviations of their common bits, and pairs found near that bound are
    // rare (module comment in the header).
    double least = std::max(score_bound_ - ESTIMATE_SLACK, LEAST_JACCARD);
    if (significance_ > 0) {
        const double common =
            x * y / n + significance_ * std::sqrt(x * y * (n - x) * (n - y) / (n * n * (n - 1)));
        const double united = x + y - common;
        if (united > 0) {
            const double bound = common / united;
            const double agree = bound + (1 - bound) * NIBBLE_CHANCE;
            const double spread = std::sqrt(agree * (1 - agree) / SKETCH_VALUES) / (1 - NIBBLE_CHANCE);
            least = std::max(least, bound + SIGNIFICANCE_MARGIN * spread);
        }
    }
    const double estimate = (static_cast<double>(agreement) / SKETCH_VALUES - NIBBLE_CHANCE) / (1 - NIBBLE_CHANCE);
    return estimate >= least;
}

}  // namespace quorvelin

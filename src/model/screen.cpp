#include "screen.hpp"

namespace quorvelin {
namespace {

// The largest edit distance over `levels` levels whose entropy similarity
// still gives a score of at least threshold with this Jaccard similarity.
// The score falls as the distance grows, so a search over the distances
// finds it with the score's own float32 steps; the caller has made sure
// that a distance of 0 reaches the threshold.
std::uint64_t largest_distance_reaching(float jaccard, std::size_t levels, std::uint8_t threshold) noexcept {
    std::uint64_t reaching = 0;
    std::uint64_t failing = levels + 1;
    while (failing - reaching > 1) {
        const std::uint64_t middle = reaching + (failing - reaching) / 2;
        if (mix_score(similarity_of_distance(middle, levels), jaccard, SCORE_ALPHA) >= threshold) {
            reaching = middle;
        } else {
            failing = middle;
        }
    }
    return reaching;
}

// The smallest x in [0, limit] for which passes(x) holds (passes grows with
// x), or limit + 1.
template <class Passes>
std::uint32_t first_passing(std::uint32_t limit, Passes&& passes) {
    std::uint32_t low = 0;
    std::uint32_t high = limit + 1;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (passes(middle)) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

// The rest of a thresholded comparison once the filters' counts are known
// to allow the threshold.
std::optional<std::uint8_t> score_from_counts(FingerprintView a, FingerprintView b, std::uint32_t intersection,
                                              std::uint32_t union_count, std::uint8_t threshold) {
    const float jaccard = jaccard_from_counts(intersection, union_count);
    const std::size_t levels = level_count(a.entropy, b.entropy);
    const std::uint64_t limit = largest_distance_reaching(jaccard, levels, threshold);
    const std::uint64_t distance = bounded_level_distance(a.entropy, b.entropy, limit);
    if (distance > limit) return std::nullopt;
    return mix_score(similarity_of_distance(distance, levels), jaccard, SCORE_ALPHA);
}

}  // namespace

std::uint8_t score_bound_for_jaccard(float jaccard) noexcept {
    return mix_score(1.0F, jaccard, SCORE_ALPHA);
}

ReachTable::ReachTable(std::uint8_t threshold)
    : threshold_(threshold), least_(BLOOM_BITS + 1), least_common_(2 * BLOOM_BITS + 1) {
    auto reaches = [&](float jaccard) { return score_bound_for_jaccard(jaccard) >= threshold; };
    for (std::uint32_t larger = 0; larger <= BLOOM_BITS; ++larger) {
        least_[larger] = first_passing(larger, [&](std::uint32_t smaller) {
            return reaches(jaccard_from_counts(smaller, larger));
        });
    }
    for (std::uint32_t both = 0; both <= 2 * BLOOM_BITS; ++both) {
        // The common count is at most half the two counts together.
        least_common_[both] = first_passing(both / 2, [&](std::uint32_t common) {
            return reaches(jaccard_from_counts(common, both - common));
        });
    }
}

std::optional<std::uint8_t> score_at_least(FingerprintView a, std::uint32_t a_bits, FingerprintView b,
                                           std::uint32_t b_bits, std::uint8_t threshold) {
    const std::uint32_t intersection = common_bit_count(a.bloom, b.bloom);
    const std::uint32_t union_count = a_bits + b_bits - intersection;
    if (score_bound_for_jaccard(jaccard_from_counts(intersection, union_count)) < threshold) return std::nullopt;
    return score_from_counts(a, b, intersection, union_count, threshold);
}

std::optional<std::uint8_t> score_at_least(FingerprintView a, std::uint32_t a_bits, FingerprintView b,
                                           std::uint32_t b_bits, const ReachTable& reach) {
    if (!reach.may_reach(a_bits, b_bits)) return std::nullopt;
    const std::uint32_t intersection = common_bit_count(a.bloom, b.bloom);
    if (!reach.common_may_reach(intersection, a_bits + b_bits)) return std::nullopt;
    return score_from_counts(a, b, intersection, a_bits + b_bits - intersection, reach.threshold());
}

std::optional<std::uint8_t> banded_score_at_least(const BandedView& a, const BandedView& b, std::uint8_t threshold) {
    const auto pair = comparable_pair(a, b);
    if (!pair) return threshold == 0 ? std::optional<std::uint8_t>(0) : std::nullopt;
    return score_at_least(pair->first, bit_count(pair->first.bloom), pair->second, bit_count(pair->second.bloom),
                          threshold);
}

}  // namespace quorvelin

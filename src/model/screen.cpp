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

}  // namespace

std::uint8_t score_bound_for_jaccard(float jaccard) noexcept {
    return mix_score(1.0F, jaccard, SCORE_ALPHA);
}

std::optional<std::uint8_t> score_at_least(FingerprintView a, std::uint32_t a_bits, FingerprintView b,
                                           std::uint32_t b_bits, std::uint8_t threshold) {
    const std::uint32_t intersection = common_bit_count(a.bloom, b.bloom);
    const float jaccard = jaccard_from_counts(intersection, a_bits + b_bits - intersection);
    if (score_bound_for_jaccard(jaccard) < threshold) return std::nullopt;
    const std::size_t levels = level_count(a.entropy, b.entropy);
    const std::uint64_t limit = largest_distance_reaching(jaccard, levels, threshold);
    const std::uint64_t distance = bounded_level_distance(a.entropy, b.entropy, limit);
    if (distance > limit) return std::nullopt;
    return mix_score(similarity_of_distance(distance, levels), jaccard, SCORE_ALPHA);
}

std::optional<std::uint8_t> score_at_least(FingerprintView a, FingerprintView b, std::uint8_t threshold) {
    return score_at_least(a, bit_count(a.bloom), b, bit_count(b.bloom), threshold);
}

std::optional<std::uint8_t> banded_score_at_least(const BandedView& a, const BandedView& b, std::uint8_t threshold) {
    const auto pair = comparable_pair(a, b);
    if (!pair) return threshold == 0 ? std::optional<std::uint8_t>(0) : std::nullopt;
    return score_at_least(pair->first, pair->second, threshold);
}

}  // namespace quorvelin

#include "match_rule.hpp"

#include <algorithm>

namespace quorvelin {
namespace {

// The strength from the comparable pair's filters and entropy similarity:
// both the score and the strength come from one entropy comparison.
MatchVerdict verdict_of(FingerprintView a, FingerprintView b) {
    const std::uint32_t a_bits = bit_count(a.bloom);
    const std::uint32_t b_bits = bit_count(b.bloom);
    const std::uint32_t common = common_bit_count(a.bloom, b.bloom);
    const float entropy = entropy_similarity(a.entropy, b.entropy);
    const std::uint8_t score = mix_score(entropy, jaccard_from_counts(common, a_bits + b_bits - common), SCORE_ALPHA);
    // J' is below J whenever chance is above 0, but the two are rounded by
    // different steps; the bound keeps a strength from passing its score.
    const std::uint8_t strength =
        std::min(score, mix_score(entropy, jaccard_above_chance(a_bits, b_bits, common), SCORE_ALPHA));
    return MatchVerdict{false, strength, score};
}

}  // namespace

float jaccard_above_chance(std::uint32_t a_bits, std::uint32_t b_bits, std::uint32_t common) noexcept {
    const std::uint64_t n = BLOOM_BITS;
    const std::uint64_t x = std::min<std::uint64_t>(a_bits, n);
    const std::uint64_t y = std::min<std::uint64_t>(b_bits, n);
    const std::uint64_t c = std::min<std::uint64_t>({common, x, y});
    const std::uint64_t s = x + y;
    // J - J0 over 1 - J0 with J = c / (s - c) and J0 = x y / (n s - x y)
    // simplifies to s (n c - x y) / ((s - c) (n s - 2 x y)). n s >= 2 x y
    // for counts up to n, with equality only when both filters are full;
    // the union s - c is 0 only when both are empty. Every product stays
    // below 2^42.
    const std::uint64_t chance = x * y;
    const std::uint64_t union_count = s - c;
    const std::uint64_t spread = n * s - 2 * chance;
    if (union_count == 0 || spread == 0 || n * c <= chance) return 0.0F;
    const std::uint64_t above = s * (n * c - chance);
    const std::uint64_t whole = union_count * spread;
    if (above >= whole) return 1.0F;
    // Both are exact in double precision; the division rounds once to
    // double and once more to float32: the same bits on every IEEE 754 machine.
    return static_cast<float>(static_cast<double>(above) / static_cast<double>(whole));
}

std::uint8_t match_strength(FingerprintView a, FingerprintView b) {
    return verdict_of(a, b).strength;
}

std::uint8_t banded_match_strength(const BandedView& a, const BandedView& b) {
    const auto pair = comparable_pair(a, b);
    return pair ? match_strength(pair->first, pair->second) : 0;
}

MatchVerdict banded_match(const BandedView& a, const BandedView& b, std::uint8_t least_strength) {
    const auto pair = comparable_pair(a, b);
    if (!pair) return MatchVerdict{least_strength == 0, 0, 0};
    MatchVerdict verdict = verdict_of(pair->first, pair->second);
    verdict.match = verdict.strength >= least_strength;
    return verdict;
}

}  // namespace quorvelin

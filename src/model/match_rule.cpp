#include "match_rule.hpp"

#include <algorithm>
#include <cmath>

namespace quorvelin {
namespace {

__extension__ typedef unsigned __int128 Wide;

}  // namespace

std::uint32_t chance_significance(std::uint32_t a_bits, std::uint32_t b_bits, std::uint32_t common) noexcept {
    const std::uint64_t n = BLOOM_BITS;
    const std::uint64_t x = std::min<std::uint64_t>(a_bits, n);
    const std::uint64_t y = std::min<std::uint64_t>(b_bits, n);
    const std::uint64_t c = std::min<std::uint64_t>({common, x, y});
    // With d = n c - x y, the common count lies d / n above the mean and the
    // variance is v / (n^2 (n - 1)) with v = x y (n - x) (n - y), so the
    // significance k is the largest whole number with k^2 v <= d^2 (n - 1).
    // v < 2^53 and d^2 (n - 1) < 2^66: 128-bit products hold every step.
    const std::uint64_t chance = x * y;
    const std::uint64_t variance = chance * (n - x) * (n - y);
    if (variance == 0 || n * c <= chance) return 0;
    const std::uint64_t d = n * c - chance;
    const Wide square = static_cast<Wide>(d) * d * (n - 1);
    const auto fits = [&](std::uint64_t k) { return static_cast<Wide>(k) * k * variance <= square; };
    // A floating estimate, then exact steps to the largest k that fits.
    auto k = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(square) / static_cast<double>(variance)));
    while (k > 0 && !fits(k)) --k;
    while (fits(k + 1)) ++k;
    return static_cast<std::uint32_t>(k);
}

MatchVerdict match_verdict(FingerprintView a, FingerprintView b, std::uint8_t least_score,
                           std::uint32_t least_significance) {
    const std::uint32_t a_bits = bit_count(a.bloom);
    const std::uint32_t b_bits = bit_count(b.bloom);
    const std::uint32_t common = common_bit_count(a.bloom, b.bloom);
    const std::uint32_t significance = chance_significance(a_bits, b_bits, common);
    const std::uint8_t value = score(a, b);
    return MatchVerdict{value >= least_score && significance >= least_significance, value, significance};
}

MatchVerdict banded_match(const BandedView& a, const BandedView& b, std::uint8_t least_score,
                          std::uint32_t least_significance) {
    const auto pair = comparable_pair(a, b);
    if (!pair) return MatchVerdict{least_score == 0 && least_significance == 0, 0, 0};
    return match_verdict(pair->first, pair->second, least_score, least_significance);
}

bool executables_match(const MatchVerdict& content, const MatchVerdict& code, std::uint64_t first_stream,
                       std::uint64_t second_stream) noexcept {
    if (content.score >= EXECUTABLE_CONTENT_SCORE && content.significance >= EXECUTABLE_CONTENT_SIGNIFICANCE) {
        return true;
    }
    return code_counts(first_stream, second_stream) && code.score >= EXECUTABLE_CODE_SCORE &&
           code.significance >= EXECUTABLE_CODE_SIGNIFICANCE;
}

}  // namespace quorvelin

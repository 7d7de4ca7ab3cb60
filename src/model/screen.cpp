#include "screen.hpp"

namespace quorvelin {

std::uint8_t score_bound_for_jaccard(float jaccard, float alpha) noexcept {
    return mix_score(1.0F, jaccard, alpha);
}

FingerprintScreen::FingerprintScreen(std::vector<Fingerprint> fingerprints) : fingerprints_(std::move(fingerprints)) {
    bits_.reserve(fingerprints_.size());
    for (const auto& fingerprint : fingerprints_) bits_.push_back(bit_count(fingerprint.bloom));
}

std::optional<std::uint8_t> FingerprintScreen::score_if_at_least(const Fingerprint& query, std::uint32_t query_bits,
                                                                 std::size_t index, std::uint8_t threshold,
                                                                 float alpha) const {
    const Fingerprint& stored = fingerprints_[index];
    const std::uint32_t intersection = common_bit_count(query.bloom, stored.bloom);
    const float jaccard = jaccard_from_counts(intersection, query_bits + bits_[index] - intersection);
    if (score_bound_for_jaccard(jaccard, alpha) < threshold) return std::nullopt;
    const std::uint8_t score = mix_score(entropy_similarity(query.entropy, stored.entropy), jaccard, alpha);
    if (score < threshold) return std::nullopt;
    return score;
}

std::vector<FingerprintScreen::Match> FingerprintScreen::matches(const Fingerprint& query, std::uint8_t threshold,
                                                                 float alpha) const {
    std::vector<Match> found;
    const std::uint32_t query_bits = bit_count(query.bloom);
    for (std::size_t i = 0; i < fingerprints_.size(); ++i) {
        if (const auto score = score_if_at_least(query, query_bits, i, threshold, alpha)) found.push_back({i, *score});
    }
    return found;
}

}  // namespace quorvelin

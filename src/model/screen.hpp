#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fingerprint.hpp"

namespace quorvelin {

// The highest score a pair with Jaccard similarity J can reach: the score
// with a perfect entropy similarity. Each float32 step of the score is
// monotone in E, so no pair with this J scores above it.
std::uint8_t score_bound_for_jaccard(float jaccard, float alpha) noexcept;

// Fingerprints prepared for many threshold queries: the bit count of every
// filter is kept, so a query needs only the intersection to know the Jaccard
// similarity, and a pair whose bound is under the threshold costs no entropy
// comparison. Results equal comparing every pair in full.
class FingerprintScreen {
public:
    explicit FingerprintScreen(std::vector<Fingerprint> fingerprints);

    struct Match {
        std::size_t index;
        std::uint8_t score;
    };

    // Every stored fingerprint scoring at least threshold against query, in
    // stored order.
    std::vector<Match> matches(const Fingerprint& query, std::uint8_t threshold, float alpha) const;

    // The score of query against entry index when it reaches threshold.
    std::optional<std::uint8_t> score_if_at_least(const Fingerprint& query, std::uint32_t query_bits, std::size_t index,
                                                  std::uint8_t threshold, float alpha) const;

    std::size_t size() const noexcept { return fingerprints_.size(); }
    std::uint32_t bits(std::size_t index) const noexcept { return bits_[index]; }
    const Fingerprint& operator[](std::size_t index) const noexcept { return fingerprints_[index]; }

private:
    std::vector<Fingerprint> fingerprints_;
    std::vector<std::uint32_t> bits_;
};

}  // namespace quorvelin

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "banded.hpp"
#include "fingerprint.hpp"

namespace quorvelin {

// The highest score a pair with Jaccard similarity J can reach: the score
// with a perfect entropy similarity. Each float32 step of the score is
// monotone in E, so no pair with this J scores above it.
std::uint8_t score_bound_for_jaccard(float jaccard) noexcept;

// The score of a and b when it is at least threshold, nothing otherwise; it
// equals score(a, b) whenever that reaches threshold. A pair that cannot
// reach it is refused as soon as that is known: by the Jaccard bound before
// any entropy comparison, and by stopping the profiles' edit distance once it
// exceeds the largest distance the threshold allows. a_bits and b_bits are
// the bit counts of the filters (bit_count), which callers that compare one
// fingerprint many times keep.
std::optional<std::uint8_t> score_at_least(FingerprintView a, std::uint32_t a_bits, FingerprintView b,
                                           std::uint32_t b_bits, std::uint8_t threshold);
std::optional<std::uint8_t> score_at_least(FingerprintView a, FingerprintView b, std::uint8_t threshold);

// The same for banded fingerprints, whose score is that of their comparable
// pair (banded_score).
std::optional<std::uint8_t> banded_score_at_least(const BandedView& a, const BandedView& b, std::uint8_t threshold);

}  // namespace quorvelin

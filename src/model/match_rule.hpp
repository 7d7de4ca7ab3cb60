#pragma once

#include <cstdint>

#include "banded.hpp"
#include "fingerprint.hpp"

namespace quorvelin {

// Two filters of inputs that have nothing in common still share bits: with x
// and y of BLOOM_BITS bits set, independent inputs share x * y / BLOOM_BITS
// on average. Half-full filters (random, compressed, encrypted data, and
// text encodings of random bytes) reach a Jaccard similarity of a third that
// way, full ones match everything, while the sparse filters of small texts
// share almost nothing by chance. The match rule takes the filter term of
// the score relative to that chance level:
//   J' = (J - J0) / (1 - J0), J0 = the Jaccard similarity of chance,
// which is 0 at chance, 1 for equal filters, and close to J when the filters
// are sparse enough for chance not to count; the strength of a pair is the
// score's float32 mix with J' in place of J. A strength is never above the
// score, so a pair that misses a score threshold misses that strength too.
inline constexpr std::uint8_t DEFAULT_MATCH_STRENGTH = 40;

// J' from the two filters' bit counts and their common count, clamped to
// [0, 1]; 0 when the filters cannot say anything (both empty, or both full).
// Computed exactly in integers: J' = s (n c - x y) / ((s - c) (n s - 2 x y))
// with s = x + y and n = BLOOM_BITS, then one float32 division.
float jaccard_above_chance(std::uint32_t a_bits, std::uint32_t b_bits, std::uint32_t common) noexcept;

// The strength of a pair: mix_score(entropy similarity, J', SCORE_ALPHA).
std::uint8_t match_strength(FingerprintView a, FingerprintView b);
// The strength of banded fingerprints' comparable pair, 0 when they have none.
std::uint8_t banded_match_strength(const BandedView& a, const BandedView& b);

// A pair is a match when its strength reaches least_strength.
struct MatchVerdict {
    bool match;
    std::uint8_t strength;
    std::uint8_t score;
};
MatchVerdict banded_match(const BandedView& a, const BandedView& b, std::uint8_t least_strength);

}  // namespace quorvelin

#pragma once

#include <cstdint>

#include "banded.hpp"
#include "fingerprint.hpp"
#include "policy.hpp"

namespace quorvelin {

// Two filters of inputs that have nothing in common still share bits: with x
// and y of n = BLOOM_BITS bits set, independent inputs share a hypergeometric
// number of them, x y / n on average with variance
//   x y (n - x) (n - y) / (n^2 (n - 1)).
// Half-full filters (random, compressed and encrypted data, text encodings of
// random bytes) share a third of their bits that way, enough for a score in
// the fifties; a full filter shares every bit of any other. The match rule
// asks first whether two filters share more than chance explains, then how
// much the pair has in common: a pair is a match when its common count lies
// at least a given number of standard deviations above the mean of chance
// and its score reaches the least score. The scores themselves are those of
// score() and banded_score(). The defaults are MATCH_SIGNIFICANCE and
// DEFAULT_MATCH_SCORE (policy.hpp).

// How many standard deviations of chance the common count lies above the
// mean of chance, rounded down: 0 at or below it, and 0 when chance decides
// the count (an empty or a full filter). Exact integer arithmetic.
std::uint32_t chance_significance(std::uint32_t a_bits, std::uint32_t b_bits, std::uint32_t common) noexcept;

struct MatchVerdict {
    bool match;
    std::uint8_t score;
    std::uint32_t significance;  // chance_significance of the compared filters
};

// The verdict on two fingerprints: a match when the significance reaches
// least_significance and the score least_score.
MatchVerdict match_verdict(FingerprintView a, FingerprintView b, std::uint8_t least_score,
                           std::uint32_t least_significance);
// The same for banded fingerprints' comparable pair; bands two or more apart
// have score and significance 0.
MatchVerdict banded_match(const BandedView& a, const BandedView& b, std::uint8_t least_score,
                          std::uint32_t least_significance);

// The executables rule (policy.hpp, EXECUTABLE_*): a pair of programs is a
// match when its content verdict reaches the content's least score and
// significance, or its code verdict reaches the code's and both instruction
// streams (the code fingerprints' lengths) are EXECUTABLE_LEAST_CODE bytes or
// longer. Only the score and significance of each verdict are read.
bool executables_match(const MatchVerdict& content, const MatchVerdict& code, std::uint64_t first_stream,
                       std::uint64_t second_stream) noexcept;
// Whether the code half of the rule may count for streams of these lengths.
inline bool code_counts(std::uint64_t first_stream, std::uint64_t second_stream) noexcept {
    return first_stream >= EXECUTABLE_LEAST_CODE && second_stream >= EXECUTABLE_LEAST_CODE;
}

}  // namespace quorvelin

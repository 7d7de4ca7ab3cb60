#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "algo/entropy.hpp"

namespace quorvelin {

// The numbers that shape fingerprints and searches, each written once here;
// those that follow from others are derived from them.

// A fingerprint aims at this many features: its trigger modulus is about
// the input's length divided by it.
inline constexpr std::uint64_t TARGET_FEATURES = 1200;
// The smallest trigger modulus, a power of two.
inline constexpr std::uint64_t DEFAULT_MIN_MODULUS = 16;
static_assert(std::has_single_bit(DEFAULT_MIN_MODULUS));
// A band is the exponent of a banded fingerprint's finer modulus, so the
// lowest band is that of the smallest modulus.
inline constexpr unsigned MIN_BAND = std::countr_zero(DEFAULT_MIN_MODULUS);
// Band numbers: 0 for a plain record, MIN_BAND and up for banded ones. The
// band of a 64-bit length is at most 64 - log2(TARGET_FEATURES) rounded
// down, well below this.
inline constexpr unsigned BANDS = 64;

// The weight of the entropy similarity in every score the library and its
// tools report (the filters' Jaccard similarity weighs 1 - SCORE_ALPHA).
inline constexpr float SCORE_ALPHA = 0.3F;

// Inputs shorter than this carry too few features for a score to mean much:
// under 64 bytes a fingerprint has no feature at all, and a one-line edit
// moves a score by tens of points.
inline constexpr std::uint64_t SMALL_INPUT = 512;
// A plain fingerprint records no length, but its profile tells it: one level
// per ENTROPY_MIN_BLOCK bytes (the block of every input under 16 KiB), two
// levels a byte, so at most this many profile bytes mean at most SMALL_INPUT
// input bytes.
inline constexpr std::size_t SMALL_PROFILE = SMALL_INPUT / ENTROPY_MIN_BLOCK / 2;

// The match rule (match_rule.hpp): a pair is a match when its filters share
// at least MATCH_SIGNIFICANCE standard deviations more bits than chance gives
// and its score is at least DEFAULT_MATCH_SCORE. Measured with
// bench/matching/matching_eval.py and bench/matching/exe_eval.py (README, "Choosing a
// threshold"): 6 deviations lie above every pair of unrelated random or
// compressed inputs of 512 bytes or more (the highest is under 5), so random
// bytes written as text and full filters no longer match. A least score of
// 44 is the lowest at which unrelated programs that share no code stay at or
// under 20 false positives per million on the tuning half of the
// executables; on the held-aside halves it finds 97.5% of near-copies of
// texts and binaries (56 finds 94.5%) and 41% of new releases of programs
// (56: 12%), every false positive a pair of files that share a run of 256
// bytes or more. The similarity index serves it (similarity_keys.hpp);
// -t 56 -s 6 selects the earlier default.
inline constexpr std::uint32_t MATCH_SIGNIFICANCE = 6;
inline constexpr std::uint8_t DEFAULT_MATCH_SCORE = 44;

// The executables rule (match_rule.hpp): two programs, both with a code
// fingerprint (the banded fingerprint of their normalised instruction
// streams), are a match when their content fingerprints reach
// EXECUTABLE_CONTENT_SCORE with EXECUTABLE_CONTENT_SIGNIFICANCE deviations,
// or their code fingerprints reach EXECUTABLE_CODE_SCORE with
// EXECUTABLE_CODE_SIGNIFICANCE deviations, the code counting only when both
// streams are EXECUTABLE_LEAST_CODE bytes or longer: below that a program's
// code is mostly its C runtime's, the same in every program. Measured with
// bench/matching/exe_eval.py --code (README, "Executables by their code"):
// these are the values, over scores 20 to 60, significances 2 to 30 and
// least streams of 0 to 64 KiB, that find the most new releases of the
// tuning half at 20 false positives per million or fewer there (96.2% at 8);
// on the held-aside half they find 90.3% at 12 per million, where the match
// rule above finds 41% and the best rule over the content alone (42, 5
// deviations) 53.5%.
inline constexpr std::uint8_t EXECUTABLE_CONTENT_SCORE = 32;
inline constexpr std::uint32_t EXECUTABLE_CONTENT_SIGNIFICANCE = 16;
inline constexpr std::uint8_t EXECUTABLE_CODE_SCORE = 32;
inline constexpr std::uint32_t EXECUTABLE_CODE_SIGNIFICANCE = 6;
inline constexpr std::uint64_t EXECUTABLE_LEAST_CODE = 4096;

// The containment rule (containment.hpp): one input lies inside another when
// at least CONTAINMENT_SHARE percent of its features are in the other's
// filter and the common features lie at least CONTAINMENT_SIGNIFICANCE
// standard deviations above chance. Measured with
// bench/matching/containment_eval.py (README, "Containment"): on the tuning
// half, every rule from a share of 80 up with a significance of 6 to 16 found
// every part of a quarter or more and every embedded copy and reported no
// unrelated pair; this one lies inside that plateau, two steps of the grid
// from any rule that does worse, so the figures hold when the data moves.
inline constexpr std::uint8_t CONTAINMENT_SHARE = 90;
inline constexpr std::uint32_t CONTAINMENT_SIGNIFICANCE = 12;

}  // namespace quorvelin

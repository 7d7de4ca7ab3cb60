#pragma once

// The algorithms as they are written, step by step, kept out of the engine:
// the tests hold the engine's fast versions to them bit for bit, the fuzzers
// compare the two on any input, and the benchmarks time them as the
// baseline.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/engine.hpp"

namespace quorvelin {

// One BuzHash roll, one remainder and, at a trigger, one insert per window.
BloomFilter plain_scan_features(std::span<const std::uint8_t> data, std::uint64_t modulus);

// A byte count per block and a logarithm per byte value.
EntropyProfile plain_compute_entropy_profile(std::span<const std::uint8_t> data);

// The score with any alpha as the algorithm states it: alpha weighs the
// entropy similarity, 1 - alpha the Jaccard similarity (the engine's score
// is this with SCORE_ALPHA).
std::uint8_t similarity(const Fingerprint& a, const Fingerprint& b, float alpha);

// The two levels of each profile byte, the high nibble first.
std::vector<std::uint8_t> unpack_levels(std::span<const std::uint8_t> profile);

// The two-row dynamic programme of the Levenshtein distance.
std::uint64_t plain_edit_distance(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y);

}  // namespace quorvelin

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algo/edit_distance.hpp"

namespace quorvelin {

inline constexpr std::size_t ENTROPY_MIN_BLOCK = 64;
inline constexpr std::size_t ENTROPY_BLOCK_DIVISOR = 256;
inline constexpr float ENTROPY_LEVEL_SCALE = 1.875F;  // 15 levels over 8 bits per byte
// The longest profile any input gets, in bytes; the wire format allows longer.
inline constexpr std::size_t MAX_GENERATED_PROFILE = 130;

// Packed 4-bit levels, two per byte, the earlier block in the high nibble.
using EntropyProfile = std::vector<std::uint8_t>;

std::size_t entropy_block_size(std::size_t length) noexcept;
// The number of profile bytes an input of length bytes gets: at most
// MAX_GENERATED_PROFILE.
std::size_t entropy_profile_size(std::uint64_t length) noexcept;
EntropyProfile compute_entropy_profile(std::span<const std::uint8_t> data);
// Levels packed two per byte, the earlier in the high nibble; a lone last
// level takes the high nibble of a byte of its own.
EntropyProfile pack_levels(const std::vector<std::uint8_t>& levels);
// 1 - Levenshtein(levels a, levels b) / max length, in float32; 1.0 when both are empty.
float entropy_similarity(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The parts of entropy_similarity, for callers that need only to know
// whether a similarity reaches a bound: the number of levels of the longer
// profile, the levels' edit distance when it is at most limit (else a value
// above limit), and the similarity of a distance over that many levels.
std::size_t level_count(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
std::uint64_t bounded_level_distance(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                     std::uint64_t limit);
float similarity_of_distance(std::uint64_t distance, std::size_t levels) noexcept;

// How often each byte value occurs in one block. 64 bits wide: a block is
// 1/256 of the input, so from 1 TiB on a count can pass 2^32.
using ByteCounts = std::array<std::uint64_t, 256>;
ByteCounts count_block_bytes(std::span<const std::uint8_t> block) noexcept;
// The level of a block of block_length bytes with these counts, as every
// path computes it.
unsigned entropy_level(const ByteCounts& counts, std::uint64_t block_length);

}  // namespace quorvelin

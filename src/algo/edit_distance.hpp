#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvelin {

// Entropy levels are nibbles: sixteen symbols.
inline constexpr std::size_t LEVEL_SYMBOLS = 16;

// Levenshtein distance of two level sequences (unit costs, levels taken
// modulo 16), bit-parallel.
std::uint64_t edit_distance(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y);

// The distance when it is at most limit; otherwise some value above limit,
// found without finishing the programme once limit is out of reach.
std::uint64_t bounded_edit_distance(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y,
                                    std::uint64_t limit);

}  // namespace quorvelin

#pragma once

#include <array>
#include <cstdint>

#include "algo/bloom.hpp"

namespace quorvelin {

// The MinHash values of a filter that the index keys and sketches are made
// of (similarity_keys.hpp): each bin's lowest set bit as a filter position,
// an empty bin the value of the next non-empty bin after it with the
// distance above the position's 13 bits.
inline constexpr std::size_t BIN_VALUES_MAX = 512;
using BinValues = std::array<std::uint32_t, BIN_VALUES_MAX>;

// The first 256 values bin consecutive bits; with bins 512, 256 more bin the
// positions after a fixed permutation. False when the filter is empty.
bool bin_values(FilterWords words, std::uint32_t bins, BinValues& values) noexcept;

}  // namespace quorvelin

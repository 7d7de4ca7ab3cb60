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

// The finaliser of a well-mixing 64-bit hash: every input bit flips about
// half the output bits, so keys and sketch values built from different bin
// values spread evenly.
constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// The first 256 values bin consecutive bits; with bins 512, 256 more bin the
// positions after a fixed permutation. False when the filter is empty.
bool bin_values(FilterWords words, std::uint32_t bins, BinValues& values) noexcept;

}  // namespace quorvelin

#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "algo/bloom.hpp"

namespace quorvelin::testing {

// The positions of a filter's set bits, in increasing order.
inline std::vector<unsigned> bits_of(const BloomFilter& filter) {
    std::vector<unsigned> bits;
    for (unsigned k = 0; k < BLOOM_BITS; ++k) {
        if (filter.test(k)) bits.push_back(k);
    }
    return bits;
}

// Inserts count windows of exactly WINDOW_SIZE bytes each, their bits
// computed a batch at a time by window_bits, as the feature scan does.
inline void insert_windows(BloomFilter& filter, const std::uint8_t (*windows)[WINDOW_SIZE], std::size_t count) {
    constexpr std::size_t BATCH = 16;
    std::array<WindowBits, BATCH> bits;
    for (std::size_t w = 0; w < count; w += BATCH) {
        const std::size_t group = std::min(BATCH, count - w);
        window_bits(windows + w, group, bits.data());
        for (std::size_t g = 0; g < group; ++g) filter.set_bits(bits[g]);
    }
}

}  // namespace quorvelin::testing

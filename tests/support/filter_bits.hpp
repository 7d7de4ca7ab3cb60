#pragma once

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

}  // namespace quorvelin::testing

/*
 * Holds the divisibility test to the plain remainder, for chosen moduli at the extremes and for
 * random ones, over random values and multiples.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "algo/multiple_test.hpp"

namespace quorvelin {
namespace {

TEST(MultipleTest, EqualsRemainder) {
    std::mt19937_64 random(5);
    std::vector<std::uint64_t> moduli = {
        1, 2, 3, 7, 16, 873, 1ULL << 40, (1ULL << 40) - 1, 3ULL << 39, ~std::uint64_t{0}, 1ULL << 63};
    // The shift runs from 1 to 40, so random moduli of every size up to 2 to the power 40 occur,
    // and adding 1 keeps zero out.
    for (int k = 0; k < 200; ++k) moduli.push_back(1 + random() % (1ULL << (1 + random() % 40)));
    for (std::uint64_t modulus : moduli) {
        const MultipleTest is_multiple(modulus);
        for (int k = 0; k < 20000; ++k) {
            // Half of the values are multiples, so both answers are exercised.
            const std::uint64_t h = k % 2 == 0 ? random() : modulus * (random() % (~std::uint64_t{0} / modulus));
            ASSERT_EQ(is_multiple(h), h % modulus == 0) << h << " % " << modulus;
        }
        EXPECT_TRUE(is_multiple(0));
    }
}

}  // namespace
}  // namespace quorvelin

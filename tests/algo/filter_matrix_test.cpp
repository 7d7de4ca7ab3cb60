#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "algo/bloom_kernels.hpp"
#include "algo/filter_matrix.hpp"

namespace quorvelin {
namespace {

// Every kernel counts, for each filter of a full matrix, the features whose
// five bits it holds, as testing each bit of each filter does: filters from
// empty to full, so that counts from none to all occur, and features with
// repeated bits.
TEST(FilterMatrix, CountsTheFeaturesEachFilterHolds) {
    std::mt19937_64 random(5);
    std::vector<BloomFilter> filters(FilterMatrix::MATRIX_FILTERS);
    for (std::size_t j = 0; j < filters.size(); ++j) {
        // Densities from 0 to 1 across the filters.
        const std::uint64_t keep = j * (std::uint64_t{1} << 32) / (filters.size() - 1);
        for (std::size_t bit = 0; bit < BLOOM_BITS; ++bit) {
            if ((random() & 0xFFFFFFFFU) < keep || j + 1 == filters.size()) filters[j].set(bit);
        }
    }
    std::vector<WindowBits> features(3000);
    for (WindowBits& bits : features) {
        for (auto& bit : bits) bit = static_cast<std::uint16_t>(random() % BLOOM_BITS);
    }
    features[7] = {9, 9, 9, 9, 9};
    FilterMatrix matrix;
    for (const BloomFilter& filter : filters) matrix.add(filter.words());
    std::vector<std::uint64_t> expected(filters.size());
    for (std::size_t j = 0; j < filters.size(); ++j) {
        for (const WindowBits& bits : features) {
            bool all = true;
            for (auto bit : bits) all = all && filters[j].test(bit);
            expected[j] += all ? 1 : 0;
        }
    }
    EXPECT_EQ(expected.front(), 0U);
    EXPECT_EQ(expected.back(), features.size());

    // The portable kernel, and the one this processor is given.
    for (const bool portable : {true, false}) {
        SCOPED_TRACE(portable ? "portable" : "chosen");
        force_portable_kernels(portable);
        std::vector<std::uint64_t> present(filters.size());
        matrix.count_present(features, present);
        force_portable_kernels(false);
        EXPECT_EQ(present, expected);
    }

    // Cleared, the matrix holds no filter; counts add to what is there.
    matrix.clear();
    EXPECT_EQ(matrix.size(), 0U);
    matrix.add(filters.back().words());
    std::vector<std::uint64_t> present(FilterMatrix::MATRIX_FILTERS);
    present[0] = 5;
    matrix.count_present(features, present);
    EXPECT_EQ(present[0], 5 + features.size());
    EXPECT_EQ(present[1], 0U);
}

}  // namespace
}  // namespace quorvelin

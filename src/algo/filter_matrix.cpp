/*
 * Stores each added filter as one bit column across the rows, then counts for a batch of features
 * how many of them each column holds. Filters are numbered in the order added, and the same number
 * indexes the counts until clear restarts at 0. Counting only reads the rows, through whichever
 * kernel kernels() supplies.
 */
#include "filter_matrix.hpp"

#include <bit>

#include "bloom_kernels.hpp"
#include "utils/check.hpp"

namespace quorvelin {

FilterMatrix::FilterMatrix() : rows_(BLOOM_BITS * ROW_WORDS, 0) {}

void FilterMatrix::add(FilterWords filter) noexcept {
    check(size_ < MATRIX_FILTERS, "filter matrix is full");
    const std::size_t word = size_ / 64;
    // Filter 70, for example, owns bit 6 of word 1 in every row.
    const std::uint64_t bit = std::uint64_t{1} << (size_ % 64);
    for (std::size_t w = 0; w < BLOOM_WORDS; ++w) {
        for (std::uint64_t set = filter[w]; set != 0; set &= set - 1) {
            const std::size_t row = w * 64 + static_cast<std::size_t>(std::countr_zero(set));
            rows_[row * ROW_WORDS + word] |= bit;
        }
    }
    ++size_;
}

void FilterMatrix::clear() noexcept {
    // add only ORs bits in, so bits left here would show up in the next filters.
    std::fill(rows_.begin(), rows_.end(), 0);
    size_ = 0;
}

void FilterMatrix::count_present(std::span<const WindowBits> features, std::span<std::uint64_t> present) const noexcept {
    // Checked against the full capacity, not size_: the kernel gets a bare pointer, and the
    // AVX-512 one updates all 512 counts.
    check(present.size() >= MATRIX_FILTERS, "too few counts for the filter matrix");
    kernels().count_present(rows_.data(), features, present.data());
}

void count_present_portable(const std::uint64_t* rows, std::span<const WindowBits> features,
                            std::uint64_t* present) noexcept {
    constexpr std::size_t W = FilterMatrix::ROW_WORDS;
    for (const WindowBits& bits : features) {
        const std::uint64_t* r0 = rows + std::size_t{bits[0]} * W;
        const std::uint64_t* r1 = rows + std::size_t{bits[1]} * W;
        const std::uint64_t* r2 = rows + std::size_t{bits[2]} * W;
        const std::uint64_t* r3 = rows + std::size_t{bits[3]} * W;
        const std::uint64_t* r4 = rows + std::size_t{bits[4]} * W;
        for (std::size_t w = 0; w < W; ++w) {
            // Most features lie in few filters: the counting loop is skipped
            // for the words where they lie in none.
            for (std::uint64_t held = r0[w] & r1[w] & r2[w] & r3[w] & r4[w]; held != 0; held &= held - 1) {
                // Bit 6 of word 1 counts for filter 70, the inverse of the split in add.
                ++present[w * 64 + static_cast<std::size_t>(std::countr_zero(held))];
            }
        }
    }
}

}  // namespace quorvelin

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algo/bloom.hpp"

namespace quorvelin {

// Up to MATRIX_FILTERS filters held transposed, for testing many features
// against all of them at once: row p has bit j of its word j / 64 set when
// filter j has bit p. A feature lies in filter j when all its rows have bit
// j, so one feature is tested against every filter with five row reads and
// their AND, instead of five bit tests per filter. This is what makes one
// long input's millions of features against a store's filters affordable.
class FilterMatrix {
public:
    static constexpr std::size_t ROW_WORDS = 8;
    static constexpr std::size_t MATRIX_FILTERS = ROW_WORDS * 64;

    FilterMatrix();

    // Filter number size(), which must stay below MATRIX_FILTERS.
    void add(FilterWords filter) noexcept;
    std::size_t size() const noexcept { return size_; }
    // Empties the matrix for the next filters, keeping its storage.
    void clear() noexcept;

    // Adds to present[j], for each filter j, how many of features have
    // every bit in filter j; present holds MATRIX_FILTERS counts (those past
    // size() gain nothing).
    void count_present(std::span<const WindowBits> features, std::span<std::uint64_t> present) const noexcept;

private:
    std::vector<std::uint64_t> rows_;  // BLOOM_BITS rows of ROW_WORDS words
    std::size_t size_ = 0;
};

// count_present in plain C++, and for processors with AVX-512 F (one row a
// vector); the results are the same counts. The matrix uses the second
// where the processor has it and the portable kernels are not asked for.
void count_present_portable(const std::uint64_t* rows, std::span<const WindowBits> features,
                            std::uint64_t* present) noexcept;
#if defined(__x86_64__)
void count_present_avx512(const std::uint64_t* rows, std::span<const WindowBits> features,
                          std::uint64_t* present) noexcept;
#endif

}  // namespace quorvelin

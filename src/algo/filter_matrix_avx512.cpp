#include "filter_matrix.hpp"

#include "avx512_intrinsics.hpp"

#if defined(__x86_64__)

#include <bit>

// Named on the function, not the file: see bloom_kernel_avx512.cpp.
#define QUORVELIN_AVX512 __attribute__((target("avx512f")))

namespace quorvelin {

static_assert(FilterMatrix::ROW_WORDS == 8, "one row is one 512-bit vector");

namespace {

// The count of each of the 512 filters, kept below 2^PLANES in PLANES
// vectors of bits (plane i holds bit i of every filter's count) and
// carried into present when a count passes it. Adding one feature's
// 512-bit mask is then a few vector operations whatever the number of
// filters that hold it, where counting each filter apart took a branch per
// filter, mispredicted as often as not.
constexpr unsigned PLANES = 8;

QUORVELIN_AVX512 void carry_out(__m512i carry, std::uint64_t* present) noexcept {
    alignas(64) std::uint64_t lanes[8];
    _mm512_store_si512(lanes, carry);
    for (std::size_t w = 0; w < 8; ++w) {
        for (std::uint64_t set = lanes[w]; set != 0; set &= set - 1) {
            present[w * 64 + static_cast<std::size_t>(std::countr_zero(set))] += std::uint64_t{1} << PLANES;
        }
    }
}

}  // namespace

QUORVELIN_AVX512 void count_present_avx512(const std::uint64_t* rows, std::span<const WindowBits> features,
                                           std::uint64_t* present) noexcept {
    __m512i planes[PLANES];
    for (__m512i& plane : planes) plane = _mm512_setzero_si512();
    for (const WindowBits& bits : features) {
        // 0x80: the AND of three operands.
        const __m512i three =
            _mm512_ternarylogic_epi64(_mm512_loadu_si512(rows + std::size_t{bits[0]} * 8),
                                      _mm512_loadu_si512(rows + std::size_t{bits[1]} * 8),
                                      _mm512_loadu_si512(rows + std::size_t{bits[2]} * 8), 0x80);
        __m512i carry = _mm512_ternarylogic_epi64(three, _mm512_loadu_si512(rows + std::size_t{bits[3]} * 8),
                                                  _mm512_loadu_si512(rows + std::size_t{bits[4]} * 8), 0x80);
        for (__m512i& plane : planes) {
            const __m512i next = _mm512_and_si512(plane, carry);
            plane = _mm512_xor_si512(plane, carry);
            carry = next;
        }
        if (_mm512_test_epi64_mask(carry, carry) != 0) [[unlikely]] carry_out(carry, present);
    }
    alignas(64) std::uint64_t lanes[PLANES][8];
    for (unsigned i = 0; i < PLANES; ++i) _mm512_store_si512(lanes[i], planes[i]);
    for (std::size_t j = 0; j < FilterMatrix::MATRIX_FILTERS; ++j) {
        for (unsigned i = 0; i < PLANES; ++i) present[j] += ((lanes[i][j / 64] >> (j % 64)) & 1U) << i;
    }
}

}  // namespace quorvelin

#endif

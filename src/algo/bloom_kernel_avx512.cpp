#include "bloom_kernels.hpp"

#if defined(__x86_64__)
// GCC 12's intrinsic headers make their "undefined" vectors by
// self-initialisation, which its own uninitialised-use warning then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

// The instruction set is named on each function rather than given to the
// whole file: inline library code (std::array, std::rotl) compiled here then
// stays plain, so the linker cannot hand an AVX-512 copy of it to callers on
// other processors.
#define QUORVELIN_AVX512 __attribute__((target("avx512f,avx512dq,avx512bw")))

namespace quorvelin {

// One 512-bit vector per window, one lane per seed (three lanes idle), and
// four windows in flight so that the multiply latency is hidden.
QUORVELIN_AVX512 void window_bits_avx512(const std::uint8_t (*windows)[BLOOM_WINDOW], std::size_t count,
                                         WindowBits* bits) noexcept {
    constexpr std::size_t IN_FLIGHT = 4;
    const __m512i seeds =
        _mm512_setr_epi64(static_cast<long long>(BLOOM_SEEDS[0]), static_cast<long long>(BLOOM_SEEDS[1]),
                          static_cast<long long>(BLOOM_SEEDS[2]), static_cast<long long>(BLOOM_SEEDS[3]),
                          static_cast<long long>(BLOOM_SEEDS[4]), 0, 0, 0);
    const __m512i multiplier = _mm512_set1_epi64(static_cast<long long>(BLOOM_MULTIPLIER));
    for (std::size_t w = 0; w < count; w += IN_FLIGHT) {
        const std::size_t group = count - w < IN_FLIGHT ? count - w : IN_FLIGHT;
        alignas(64) std::uint64_t wide[IN_FLIGHT][BLOOM_WINDOW];
        for (std::size_t g = 0; g < IN_FLIGHT; ++g) {
            const std::uint8_t* window = windows[w + (g < group ? g : group - 1)];
            for (std::size_t k = 0; k < BLOOM_WINDOW; k += 8) {
                const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(window + k));
                _mm512_store_si512(reinterpret_cast<__m512i*>(&wide[g][k]), _mm512_cvtepu8_epi64(bytes));
            }
        }
        __m512i h[IN_FLIGHT];
        for (auto& lane : h) lane = seeds;
        for (std::size_t k = 0; k < BLOOM_WINDOW; ++k) {
            for (std::size_t g = 0; g < IN_FLIGHT; ++g) {
                const __m512i byte = _mm512_set1_epi64(static_cast<long long>(wide[g][k]));
                h[g] = _mm512_mullo_epi64(_mm512_add_epi64(_mm512_rol_epi64(h[g], 5), byte), multiplier);
            }
        }
        for (std::size_t g = 0; g < group; ++g) {
            alignas(64) std::uint64_t lanes[8];
            _mm512_store_si512(reinterpret_cast<__m512i*>(lanes), h[g]);
            for (std::size_t s = 0; s < BLOOM_HASHES; ++s) {
                bits[w + g][s] = static_cast<std::uint16_t>(lanes[s] % BLOOM_BITS);
            }
        }
    }
}

}  // namespace quorvelin

#endif

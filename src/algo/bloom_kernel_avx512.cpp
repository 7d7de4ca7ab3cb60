#include "bloom_kernels.hpp"

#include "avx512_intrinsics.hpp"

#if defined(__x86_64__)

#include <bit>

// The instruction set is named on each function rather than given to the
// whole file: inline library code (std::array, std::rotl) compiled here then
// stays plain, so the linker cannot hand an AVX-512 copy of it to callers on
// other processors.
#define QUORVELIN_AVX512 __attribute__((target("avx512f,avx512dq,avx512bw")))

namespace quorvelin {
namespace {

// Lane i of every vector belongs to window i of a group of eight, and each
// vector carries one seed's chain. Two groups of five seeds give ten
// independent chains: enough to keep the multiplier busy through the 64-bit
// multiply's latency, about 15 cycles on recent Intel Xeons and 3 on AMD EPYC.
constexpr std::size_t LANES = 8;

static_assert(sizeof(WindowBits) == BLOOM_HASHES * sizeof(std::uint16_t), "window bits are packed 16-bit words");
static_assert(BLOOM_BITS <= 65536 && std::has_single_bit(BLOOM_BITS), "a filter bit is the low bits of a word");

// Indexes of 16-bit words for the permutes, aligned for one load each.
template <std::size_t N>
struct WordIndexes {
    alignas(64) std::uint16_t words[N];
};

// Inside a 64-bit column of eight windows, after the bytes of windows 2q and
// 2q + 1 are paired up in 128-bit quarter q, word 8q + b holds their byte b;
// row b of the column collects words 8q + b for q = 0..3.
constexpr WordIndexes<32> BYTE_ROWS = [] {
    WordIndexes<32> index{};
    for (std::size_t b = 0; b < 8; ++b) {
        for (std::size_t q = 0; q < 4; ++q) index.words[4 * b + q] = static_cast<std::uint16_t>(8 * q + b);
    }
    return index;
}();

// The results arrive as one 16-bit word per window and seed, seed s of
// window i at word 8s + i of (seeds 0 to 3, seed 4); WindowBits wants them
// at word 5i + s. Output words 0 to 31, then 32 to 39.
constexpr WordIndexes<64> INTERLEAVED_BITS = [] {
    WordIndexes<64> index{};
    for (std::size_t o = 0; o < LANES * BLOOM_HASHES; ++o) {
        index.words[o] = static_cast<std::uint16_t>(8 * (o % BLOOM_HASHES) + o / BLOOM_HASHES);
    }
    return index;
}();

QUORVELIN_AVX512 __m512i load_index(const std::uint16_t* words) noexcept {
    return _mm512_load_si512(words);
}

// Rows of one group: row k holds byte k of the eight windows, so that one
// zero-extending load spreads it over the lanes. Lanes past count repeat
// the last window; their results are never stored.
QUORVELIN_AVX512 void transpose_group(const std::uint8_t (*windows)[WINDOW_SIZE], std::size_t count,
                                      std::uint8_t (*rows)[LANES]) noexcept {
    __m512i r[LANES];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < LANES; ++i) r[i] = _mm512_loadu_si512(windows[i < count ? i : count - 1]);

    // 8 x 8 transpose of 64-bit words, so that column j holds word j of each
    // window: pairs of windows first (quarter q of t[2p + e] holds word
    // 2q + e of windows 2p and 2p + 1), then quarters gathered in two steps.
    __m512i t[LANES];
#pragma GCC unroll 4
    for (std::size_t p = 0; p < LANES; p += 2) {
        t[p] = _mm512_unpacklo_epi64(r[p], r[p + 1]);
        t[p + 1] = _mm512_unpackhi_epi64(r[p], r[p + 1]);
    }
    __m512i columns[LANES];
#pragma GCC unroll 2
    for (std::size_t e = 0; e < 2; ++e) {
        const __m512i low01 = _mm512_shuffle_i64x2(t[e], t[2 + e], _MM_SHUFFLE(1, 0, 1, 0));
        const __m512i low23 = _mm512_shuffle_i64x2(t[e], t[2 + e], _MM_SHUFFLE(3, 2, 3, 2));
        const __m512i high01 = _mm512_shuffle_i64x2(t[4 + e], t[6 + e], _MM_SHUFFLE(1, 0, 1, 0));
        const __m512i high23 = _mm512_shuffle_i64x2(t[4 + e], t[6 + e], _MM_SHUFFLE(3, 2, 3, 2));
        columns[e] = _mm512_shuffle_i64x2(low01, high01, _MM_SHUFFLE(2, 0, 2, 0));
        columns[2 + e] = _mm512_shuffle_i64x2(low01, high01, _MM_SHUFFLE(3, 1, 3, 1));
        columns[4 + e] = _mm512_shuffle_i64x2(low23, high23, _MM_SHUFFLE(2, 0, 2, 0));
        columns[6 + e] = _mm512_shuffle_i64x2(low23, high23, _MM_SHUFFLE(3, 1, 3, 1));
    }

    // 8 x 8 transpose of the bytes inside each column.
    const __m512i pair_bytes =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15));
    const __m512i byte_rows = load_index(BYTE_ROWS.words);
#pragma GCC unroll 8
    for (std::size_t j = 0; j < LANES; ++j) {
        const __m512i paired = _mm512_shuffle_epi8(columns[j], pair_bytes);
        _mm512_store_si512(rows[8 * j], _mm512_permutexvar_epi16(byte_rows, paired));
    }
}

QUORVELIN_AVX512 __mmask32 first_words(std::size_t count) noexcept {
    return static_cast<__mmask32>((std::uint64_t{1} << count) - 1);
}

// Writes the filter bits of count windows (1 to 8) of one group.
QUORVELIN_AVX512 void store_bits(const __m512i (&h)[BLOOM_HASHES], std::size_t count, WindowBits* bits) noexcept {
    __m512i seeds0to3 = _mm512_zextsi128_si512(_mm512_cvtepi64_epi16(h[0]));
    seeds0to3 = _mm512_inserti32x4(seeds0to3, _mm512_cvtepi64_epi16(h[1]), 1);
    seeds0to3 = _mm512_inserti32x4(seeds0to3, _mm512_cvtepi64_epi16(h[2]), 2);
    seeds0to3 = _mm512_inserti32x4(seeds0to3, _mm512_cvtepi64_epi16(h[3]), 3);
    const __m512i seed4 = _mm512_zextsi128_si512(_mm512_cvtepi64_epi16(h[4]));
    const __m512i bit_mask = _mm512_set1_epi16(static_cast<short>(BLOOM_BITS - 1));

    auto* out = reinterpret_cast<std::uint16_t*>(bits);
    const std::size_t words = count * BLOOM_HASHES;
    const __m512i low = _mm512_permutex2var_epi16(seeds0to3, load_index(INTERLEAVED_BITS.words), seed4);
    _mm512_mask_storeu_epi16(out, first_words(words < 32 ? words : 32), _mm512_and_si512(low, bit_mask));
    if (words > 32) {
        const __m512i high = _mm512_permutex2var_epi16(seeds0to3, load_index(INTERLEAVED_BITS.words + 32), seed4);
        _mm512_mask_storeu_epi16(out + 32, first_words(words - 32), _mm512_and_si512(high, bit_mask));
    }
}

// Hashes count windows, more than 8 * (GROUPS - 1) and at most 8 * GROUPS.
template <std::size_t GROUPS>
QUORVELIN_AVX512 void hash_groups(const std::uint8_t (*windows)[WINDOW_SIZE], std::size_t count,
                                  WindowBits* bits) noexcept {
    alignas(64) std::uint8_t rows[GROUPS][WINDOW_SIZE][LANES];
#pragma GCC unroll 2
    for (std::size_t g = 0; g < GROUPS; ++g) {
        const std::size_t in_group = count - g * LANES < LANES ? count - g * LANES : LANES;
        transpose_group(windows + g * LANES, in_group, rows[g]);
    }

    const __m512i multiplier = _mm512_set1_epi64(static_cast<long long>(BLOOM_MULTIPLIER));
    __m512i h[GROUPS][BLOOM_HASHES];
#pragma GCC unroll 2
    for (std::size_t g = 0; g < GROUPS; ++g) {
#pragma GCC unroll 5
        for (std::size_t s = 0; s < BLOOM_HASHES; ++s) {
            h[g][s] = _mm512_set1_epi64(static_cast<long long>(BLOOM_SEEDS[s]));
        }
    }
    for (std::size_t k = 0; k < WINDOW_SIZE; ++k) {
#pragma GCC unroll 2
        for (std::size_t g = 0; g < GROUPS; ++g) {
            const __m512i bytes = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[g][k])));
#pragma GCC unroll 5
            for (std::size_t s = 0; s < BLOOM_HASHES; ++s) {
                h[g][s] = _mm512_mullo_epi64(_mm512_add_epi64(_mm512_rol_epi64(h[g][s], 5), bytes), multiplier);
            }
        }
    }
#pragma GCC unroll 2
    for (std::size_t g = 0; g < GROUPS; ++g) {
        const std::size_t in_group = count - g * LANES < LANES ? count - g * LANES : LANES;
        store_bits(h[g], in_group, bits + g * LANES);
    }
}

}  // namespace

QUORVELIN_AVX512 void window_bits_avx512(const std::uint8_t (*windows)[WINDOW_SIZE], std::size_t count,
                                         WindowBits* bits) noexcept {
    std::size_t w = 0;
    while (count - w > LANES) {
        const std::size_t batch = count - w < 2 * LANES ? count - w : 2 * LANES;
        hash_groups<2>(windows + w, batch, bits + w);
        w += batch;
    }
    // A last group alone: five chains, latency bound on Intel, but no
    // multiplies spent on an empty second group.
    if (w < count) hash_groups<1>(windows + w, count - w, bits + w);
}

#define QUORVELIN_AVX512_POPCOUNT __attribute__((target("avx512f,avx512vpopcntdq")))

// Four accumulators keep four population counts in flight.
QUORVELIN_AVX512_POPCOUNT std::uint32_t count_common_avx512(const std::uint64_t* a, const std::uint64_t* b) noexcept {
    __m512i sums[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    for (std::size_t w = 0; w < BLOOM_WORDS; w += 8) {
        const __m512i both = _mm512_and_si512(_mm512_loadu_si512(a + w), _mm512_loadu_si512(b + w));
        sums[(w / 8) % 4] = _mm512_add_epi64(sums[(w / 8) % 4], _mm512_popcnt_epi64(both));
    }
    const __m512i total = _mm512_add_epi64(_mm512_add_epi64(sums[0], sums[1]), _mm512_add_epi64(sums[2], sums[3]));
    return static_cast<std::uint32_t>(_mm512_reduce_add_epi64(total));
}

QUORVELIN_AVX512_POPCOUNT std::uint32_t count_set_avx512(const std::uint64_t* a) noexcept {
    __m512i sums[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    for (std::size_t w = 0; w < BLOOM_WORDS; w += 8) {
        sums[(w / 8) % 4] = _mm512_add_epi64(sums[(w / 8) % 4], _mm512_popcnt_epi64(_mm512_loadu_si512(a + w)));
    }
    const __m512i total = _mm512_add_epi64(_mm512_add_epi64(sums[0], sums[1]), _mm512_add_epi64(sums[2], sums[3]));
    return static_cast<std::uint32_t>(_mm512_reduce_add_epi64(total));
}

}  // namespace quorvelin

#endif

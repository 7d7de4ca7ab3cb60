#include "bloom.hpp"

#include <algorithm>
#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvelin {
namespace {

// Population counts are the whole cost of comparing filters; the processor's
// instruction is chosen at load time where it exists, the portable form
// elsewhere. Both count the same bits.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QUORVELIN_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define QUORVELIN_POPCOUNT_CLONES
#endif

QUORVELIN_POPCOUNT_CLONES
std::uint32_t count_common(const std::uint64_t* a, const std::uint64_t* b) noexcept {
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < BLOOM_WORDS; ++i) total += static_cast<std::uint32_t>(std::popcount(a[i] & b[i]));
    return total;
}

QUORVELIN_POPCOUNT_CLONES
std::uint32_t count_set(const std::uint64_t* a) noexcept {
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < BLOOM_WORDS; ++i) total += static_cast<std::uint32_t>(std::popcount(a[i]));
    return total;
}

}  // namespace

std::uint32_t bit_count(FilterWords words) noexcept {
    return count_set(words.data());
}

std::uint32_t common_bit_count(FilterWords a, FilterWords b) noexcept {
    return count_common(a.data(), b.data());
}

float jaccard_from_counts(std::uint32_t intersection, std::uint32_t union_count) noexcept {
    if (union_count == 0) return 1.0F;
    return static_cast<float>(intersection) / static_cast<float>(union_count);
}

float jaccard_of_words(FilterWords a, FilterWords b) noexcept {
    // |A or B| = |A| + |B| - |A and B|: the same union count with one pass less.
    const std::uint32_t intersection = common_bit_count(a, b);
    return jaccard_from_counts(intersection, bit_count(a) + bit_count(b) - intersection);
}

std::uint64_t feature_hash(std::uint64_t seed, std::span<const std::uint8_t> window) noexcept {
    std::uint64_t h = seed;
    for (std::uint8_t byte : window) {
        h = (std::rotl(h, 5) + byte) * BLOOM_MULTIPLIER;
    }
    return h;
}

BloomFilter BloomFilter::from_words(std::span<const std::uint64_t, BLOOM_WORDS> words) noexcept {
    BloomFilter filter;
    std::copy(words.begin(), words.end(), filter.words_.begin());
    return filter;
}

std::array<std::uint8_t, BLOOM_BYTES> BloomFilter::to_bytes() const noexcept {
    std::array<std::uint8_t, BLOOM_BYTES> bytes{};
    for (std::size_t w = 0; w < BLOOM_WORDS; ++w) {
        for (std::size_t b = 0; b < 8; ++b) {
            bytes[8 * w + b] = static_cast<std::uint8_t>(words_[w] >> (8 * b));
        }
    }
    return bytes;
}

void BloomFilter::insert(std::span<const std::uint8_t> window) noexcept {
    for (std::uint64_t seed : BLOOM_SEEDS) {
        set(feature_hash(seed, window) % BLOOM_BITS);
    }
}

void BloomFilter::insert_windows(const std::uint8_t (*windows)[BLOOM_WINDOW], std::size_t count) noexcept {
    constexpr std::size_t BATCH = 16;
    std::array<WindowBits, BATCH> bits;
    for (std::size_t w = 0; w < count; w += BATCH) {
        const std::size_t group = std::min(BATCH, count - w);
        window_bits(windows + w, group, bits.data());
        for (std::size_t g = 0; g < group; ++g) set_bits(bits[g]);
    }
}

void window_bits(const std::uint8_t (*windows)[BLOOM_WINDOW], std::size_t count, WindowBits* bits) noexcept {
    static const bool use_vectors = vector_insert_available();
    if (use_vectors) {
        vector_window_bits(windows, count, bits);
    } else {
        portable_window_bits(windows, count, bits);
    }
}

void portable_window_bits(const std::uint8_t (*windows)[BLOOM_WINDOW], std::size_t count, WindowBits* bits) noexcept {
    for (std::size_t w = 0; w < count; ++w) {
        // The five chains are independent: written side by side, their
        // multiplies overlap instead of waiting on one another.
        std::array<std::uint64_t, BLOOM_HASHES> h = BLOOM_SEEDS;
        for (std::size_t k = 0; k < BLOOM_WINDOW; ++k) {
            for (std::size_t s = 0; s < BLOOM_HASHES; ++s) {
                h[s] = (std::rotl(h[s], 5) + windows[w][k]) * BLOOM_MULTIPLIER;
            }
        }
        for (std::size_t s = 0; s < BLOOM_HASHES; ++s) bits[w][s] = static_cast<std::uint16_t>(h[s] % BLOOM_BITS);
    }
}

#if defined(__x86_64__)
bool vector_insert_available() noexcept {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
}

// One 512-bit vector per window, one lane per seed (three lanes idle), and
// four windows in flight so that the multiply latency is hidden.
// GCC 12's own intrinsic headers trip its uninitialised-use warning here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512dq"))) void vector_window_bits(const std::uint8_t (*windows)[BLOOM_WINDOW],
                                                                    std::size_t count, WindowBits* bits) noexcept {
    constexpr std::size_t IN_FLIGHT = 4;
    const __m512i seeds =
        _mm512_setr_epi64(static_cast<long long>(BLOOM_SEEDS[0]), static_cast<long long>(BLOOM_SEEDS[1]),
                          static_cast<long long>(BLOOM_SEEDS[2]), static_cast<long long>(BLOOM_SEEDS[3]),
                          static_cast<long long>(BLOOM_SEEDS[4]), 0, 0, 0);
    const __m512i multiplier = _mm512_set1_epi64(static_cast<long long>(BLOOM_MULTIPLIER));
    std::size_t w = 0;
    for (; w < count; w += IN_FLIGHT) {
        const std::size_t group = std::min(IN_FLIGHT, count - w);
        alignas(64) std::uint64_t wide[IN_FLIGHT][BLOOM_WINDOW];
        for (std::size_t g = 0; g < IN_FLIGHT; ++g) {
            const std::uint8_t* window = windows[w + std::min(g, group - 1)];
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
#pragma GCC diagnostic pop
#else
bool vector_insert_available() noexcept {
    return false;
}

void vector_window_bits(const std::uint8_t (*windows)[BLOOM_WINDOW], std::size_t count, WindowBits* bits) noexcept {
    portable_window_bits(windows, count, bits);
}
#endif

void BloomFilter::merge(const BloomFilter& other) noexcept {
    for (std::size_t i = 0; i < BLOOM_WORDS; ++i) {
        words_[i] |= other.words_[i];
    }
}

float BloomFilter::jaccard(const BloomFilter& other) const noexcept {
    return jaccard_of_words(words_, other.words_);
}

std::size_t BloomFilter::count() const noexcept {
    return bit_count(words_);
}

}  // namespace quorvelin

/*
 * Turns byte windows into bits of a fixed-size filter and compares filters by their shared bits.
 * Each seed gives a window one hash, whose remainder modulo BLOOM_BITS is the bit to set. Bit
 * counts and batched windows go through kernels(), while insert hashes a single window here.
 */
#include "bloom.hpp"

#include <algorithm>
#include <bit>

#include "bloom_kernels.hpp"
#include "utils/little_endian.hpp"

namespace quorvelin {
std::uint32_t bit_count(FilterWords words) noexcept {
    return kernels().count_set(words.data());
}

std::uint32_t common_bit_count(FilterWords a, FilterWords b) noexcept {
    return kernels().count_common(a.data(), b.data());
}

float jaccard_from_counts(std::uint32_t intersection, std::uint32_t union_count) noexcept {
    // Two empty filters count as identical; without this case 0 / 0 would give NaN.
    if (union_count == 0) return 1.0F;
    return static_cast<float>(intersection) / static_cast<float>(union_count);
}

float jaccard_of_words(FilterWords a, FilterWords b) noexcept {
    // |A or B| = |A| + |B| - |A and B|: the same union count with one pass less.
    const std::uint32_t intersection = common_bit_count(a, b);
    // Counts of 100 and 80 with 60 in common give a union of 120 and a result of 0.5.
    return jaccard_from_counts(intersection, bit_count(a) + bit_count(b) - intersection);
}

std::uint64_t feature_hash(std::uint64_t seed, std::span<const std::uint8_t> window) noexcept {
    std::uint64_t h = seed;
    for (std::uint8_t byte : window) {
        // Sum and product wrap modulo 2^64. The AVX-512 kernel repeats this step in its lanes, so
        // both must change together.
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
    store_le64_words(bytes.data(), words_.data(), BLOOM_WORDS);
    return bytes;
}

void BloomFilter::insert(std::span<const std::uint8_t> window) noexcept {
    // Seeds may select the same bit, so a window sets at most five.
    for (std::uint64_t seed : BLOOM_SEEDS) {
        set(feature_hash(seed, window) % BLOOM_BITS);
    }
}

void window_bits(const std::uint8_t (*windows)[WINDOW_SIZE], std::size_t count, WindowBits* bits) noexcept {
    kernels().window_bits(windows, count, bits);
}

void BloomFilter::merge(const BloomFilter& other) noexcept {
    for (std::size_t i = 0; i < BLOOM_WORDS; ++i) {
        // A bit set in both filters counts once after the merge.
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

#include "bloom.hpp"

#include <algorithm>
#include <bit>

namespace quorvelin {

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

void BloomFilter::merge(const BloomFilter& other) noexcept {
    for (std::size_t i = 0; i < BLOOM_WORDS; ++i) {
        words_[i] |= other.words_[i];
    }
}

float BloomFilter::jaccard(const BloomFilter& other) const noexcept {
    std::uint32_t intersection = 0;
    std::uint32_t union_count = 0;
    for (std::size_t i = 0; i < BLOOM_WORDS; ++i) {
        intersection += static_cast<std::uint32_t>(std::popcount(words_[i] & other.words_[i]));
        union_count += static_cast<std::uint32_t>(std::popcount(words_[i] | other.words_[i]));
    }
    if (union_count == 0) {
        return 1.0F;
    }
    // Both counts are at most 8192, so the conversions are exact and the one
    // division is the only rounding.
    return static_cast<float>(intersection) / static_cast<float>(union_count);
}

std::size_t BloomFilter::count() const noexcept {
    std::size_t bits = 0;
    for (std::uint64_t word : words_) bits += static_cast<std::size_t>(std::popcount(word));
    return bits;
}

}  // namespace quorvelin

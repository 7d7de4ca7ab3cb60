#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "buzhash.hpp"

namespace quorvelin {

inline constexpr std::size_t BLOOM_WORDS = 128;
inline constexpr std::size_t BLOOM_BITS = BLOOM_WORDS * 64;
inline constexpr std::size_t BLOOM_BYTES = BLOOM_WORDS * 8;
inline constexpr std::size_t BLOOM_HASHES = 5;
inline constexpr std::uint64_t BLOOM_MULTIPLIER = 0x517cc1b727220a95;
// Filters made with other seeds select other bits and cannot be compared.
inline constexpr std::array<std::uint64_t, BLOOM_HASHES> BLOOM_SEEDS = {
    0x517cc1b727220a95, 0x5bc42f4b7f0db7e3, 0x9e3779b97f4a7c15, 0xc3a5c85c97cb3127, 0xb492b66fbe98f273,
};

// The filter bits one window selects, one per seed in the order of
// BLOOM_SEEDS: feature_hash(seed, window) % BLOOM_BITS.
using WindowBits = std::array<std::uint16_t, BLOOM_HASHES>;

// The hash of one window under one seed; its low 13 bits select a filter bit.
std::uint64_t feature_hash(std::uint64_t seed, std::span<const std::uint8_t> window) noexcept;

// 8192-bit set: bit k is bit k mod 64 of word k / 64.
class BloomFilter {
public:
    using Words = std::array<std::uint64_t, BLOOM_WORDS>;

    BloomFilter() = default;

    static BloomFilter from_words(std::span<const std::uint64_t, BLOOM_WORDS> words) noexcept;
    // Words in order, each least significant byte first.
    std::array<std::uint8_t, BLOOM_BYTES> to_bytes() const noexcept;

    void insert(std::span<const std::uint8_t> window) noexcept;
    void set_bits(const WindowBits& bits) noexcept {
        for (std::uint16_t bit : bits) set(bit);
    }
    void merge(const BloomFilter& other) noexcept;
    float jaccard(const BloomFilter& other) const noexcept;

    bool test(std::size_t bit) const noexcept { return (words_[bit / 64] >> (bit % 64)) & 1U; }
    void set(std::size_t bit) noexcept { words_[bit / 64] |= std::uint64_t{1} << (bit % 64); }
    const Words& words() const noexcept { return words_; }
    std::size_t count() const noexcept;

    friend bool operator==(const BloomFilter&, const BloomFilter&) = default;

private:
    Words words_{};
};

// The bits of count windows of exactly WINDOW_SIZE bytes each, hashed side
// by side. A scan that fills several filters from one pass computes each
// window's bits once. Batches of a multiple of 16 windows keep every chain
// of the vector kernel busy.
void window_bits(const std::uint8_t (*windows)[WINDOW_SIZE], std::size_t count, WindowBits* bits) noexcept;

// A filter's words wherever they are kept (a filter, a record, a mapped file).
using FilterWords = std::span<const std::uint64_t, BLOOM_WORDS>;

// Bit counts of filters given as their words, for comparisons that need no
// filter object.
std::uint32_t bit_count(FilterWords words) noexcept;
std::uint32_t common_bit_count(FilterWords a, FilterWords b) noexcept;
// Intersection over union, 1.0 when the union is empty; both counts are at
// most 8192, so the conversions are exact and the one division is the only
// rounding.
float jaccard_from_counts(std::uint32_t intersection, std::uint32_t union_count) noexcept;
float jaccard_of_words(FilterWords a, FilterWords b) noexcept;

}  // namespace quorvelin

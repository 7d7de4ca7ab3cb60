#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "algo/bloom.hpp"
#include "banded.hpp"
#include "filter_sketch.hpp"

namespace quorvelin {

// Index keys: a banded fingerprint is given a few dozen 64-bit keys so that
// two fingerprints whose comparable filters are similar share at least one
// key with high probability, and unrelated ones almost never do. A search
// then scores only the records that share a key with the query; the scores
// themselves are always the exact ones.
//
// The scheme is MinHash with bands (locality-sensitive hashing for the
// Jaccard similarity, which is what a score weighs most). The filter bits are
// already hash positions, so no permutation is needed: the 8192 bits are cut
// into bins of 32 consecutive bits and each bin's value is its lowest set
// bit. For two filters whose bits are scattered at random, the lowest bit of
// their union within a bin is equally likely to be any bit of the union, so
// the two bins agree with probability J, the Jaccard similarity of the
// filters. An empty bin borrows the value of the next non-empty one
// (rotation densification), tagged with the distance, so that sparse
// filters (small inputs) keep the same collision probability. Schemes with
// more bins than 256 bin the filter a second time after a fixed
// permutation of the positions, which gives 256 more values that are
// nearly independent of the first.
//
// A band hashes `rows` bin values together; two filters share it with
// probability J^rows, and share at least one of `bands` bands with
// 1 - (1 - J^rows)^bands. A key is tagged with the modulus its filter was
// made at, so only fingerprints that are compared at that modulus can share
// it: a banded fingerprint has keys at m and at 2m, which meet exactly the
// fingerprints of the neighbouring bands that it is compared with.
//
// Dense filters share more bits by chance than sparse ones (unrelated
// filters filled to fractions p and q share about pq / (p + q - pq) of
// their bits), so they need more rows per band to keep their candidates
// few. The rows are chosen by the filter's bit count through families of
// counts; a filter near the upper end of its family also gets the keys of
// the next family (its count times the scheme's reach falls there), so two
// filters whose counts differ by less than that factor always have one
// family in common. Pairs whose counts differ by more have a Jaccard
// similarity below 1 / reach.
struct KeyFamily {
    std::uint32_t below;  // filters with fewer bits than this (and more than the family before)
    std::uint8_t rows;
    std::uint8_t bands;
};

inline constexpr std::size_t KEY_FAMILIES_MAX = 5;
struct KeyScheme {
    std::uint32_t id;  // tagged into every key: keys of two schemes never meet
    std::uint32_t bins;  // 256, or 512 with the second binning
    std::size_t family_count;
    std::array<KeyFamily, KEY_FAMILIES_MAX> families;
    float reach;  // counts within this factor share a family
};
// The loosest rules the index keys and sketches serve: a least score of
// INDEX_LEAST_SCORE with INDEX_LEAST_SIGNIFICANCE deviations above chance,
// or INDEX_LEAST_THRESHOLD with no test of chance (below it, unrelated
// half-full filters reach the score by chance and cannot be told apart).
inline constexpr std::uint8_t INDEX_LEAST_SCORE = 44;
inline constexpr std::uint32_t INDEX_LEAST_SIGNIFICANCE = 6;
inline constexpr std::uint8_t INDEX_LEAST_THRESHOLD = 56;
inline constexpr std::size_t KEY_BIN_BITS = 32;
inline constexpr std::size_t FILTER_BINS = BLOOM_BITS / KEY_BIN_BITS;

// The keys the stores' indexes use (parameters and their reasons in
// similarity_keys.cpp).
extern const KeyScheme INDEX_KEY_SCHEME;
// The first scheme, for scores of 56 and above, which hf_index_keys and
// the PostgreSQL indexes built on it keep giving.
extern const KeyScheme FIRST_KEY_SCHEME;

// The most keys one filter can have under a scheme.
constexpr std::size_t filter_keys_max(const KeyScheme& scheme) noexcept {
    std::size_t most = 1;
    for (std::size_t family = 0; family < scheme.family_count; ++family) {
        const std::size_t next = family + 1 < scheme.family_count ? scheme.families[family + 1].bands : 0;
        most = std::max(most, std::size_t{scheme.families[family].bands} + next);
    }
    return most;
}
// Room for the keys of a banded fingerprint (both filters) under any scheme.
inline constexpr std::size_t INDEX_KEYS_MAX = 192;
inline constexpr std::size_t FIRST_KEYS_MAX = 96;

// The keys of one filter made at modulus 2^modulus_exponent, appended to
// out, which has room for filter_keys_max(scheme); returns how many. An
// empty filter has one key of its own (two empty filters have Jaccard
// similarity 1).
std::size_t filter_keys(FilterWords words, unsigned modulus_exponent, const KeyScheme& scheme,
                        std::int64_t* out) noexcept;
// The index keys of one filter (INDEX_KEY_SCHEME) and its sketch, from one
// binning of its bits: what building an index needs of every filter.
std::size_t filter_keys_and_sketch(FilterWords words, unsigned modulus_exponent, std::int64_t* out,
                                   FilterSketch& sketch) noexcept;

// The keys of a banded fingerprint: those of its filter at m and at 2m,
// sorted and without repeats, written to out (room for 2 *
// filter_keys_max(scheme)); returns how many.
std::size_t index_keys(const BandedView& banded, const KeyScheme& scheme, std::span<std::int64_t> out) noexcept;
// The same keys unsorted, a key in the rare case of two equal hashes
// repeated: for building and querying an index, which need no order.
std::size_t banded_keys(const BandedView& banded, const KeyScheme& scheme, std::span<std::int64_t> out) noexcept;
std::size_t banded_keys(const BandedView& banded, std::span<std::int64_t, INDEX_KEYS_MAX> out) noexcept;

}  // namespace quorvelin

#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "algo/bloom.hpp"
#include "banded.hpp"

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
// into KEY_BINS bins of consecutive bits and each bin's value is its lowest
// set bit. For two filters whose bits are scattered at random, the lowest
// bit of their union within a bin is equally likely to be any bit of the
// union, so the two bins agree with probability J, the Jaccard similarity
// of the filters. An empty bin borrows the value of the next non-empty one
// (rotation densification), tagged with the distance, so that sparse
// filters (small inputs) keep the same collision probability.
//
// A band hashes `rows` bin values together; two filters share it with
// probability J^rows, and share at least one of `bands` bands with
// 1 - (1 - J^rows)^bands. A key is tagged with the modulus its filter was
// made at, so only fingerprints that are compared at that modulus can share
// it: a banded fingerprint has keys at m and at 2m, which meet exactly the
// fingerprints of the neighbouring bands that it is compared with.
//
// Dense filters (random, compressed, encrypted inputs fill about half the
// bits) share about a third of their bits when unrelated, so they need more
// rows per band to keep their candidates few. The rows are chosen by the
// filter's bit count through families of counts; a filter near the upper
// end of its family also gets the keys of the next family (its count times
// FAMILY_REACH falls there), so two filters whose counts differ by less than
// that factor always have one family in common. Pairs whose counts differ by
// more have a Jaccard similarity below 1 / FAMILY_REACH.
inline constexpr std::size_t KEY_BINS = 256;
// The least threshold the keys were chosen for: below it a pair may reach
// the threshold with filters too different to share a key.
inline constexpr unsigned INDEX_LEAST_THRESHOLD = 56;
inline constexpr std::size_t KEY_BIN_BITS = BLOOM_BITS / KEY_BINS;

struct KeyFamily {
    std::uint32_t below;  // filters with fewer bits than this (and more than the family before)
    std::uint8_t rows;
    std::uint8_t bands;
};

inline constexpr std::size_t KEY_FAMILIES = 3;
struct KeyScheme {
    std::array<KeyFamily, KEY_FAMILIES> families;
    float reach;  // FAMILY_REACH: counts within this factor share a family
};

// The scheme every face uses; the parameters and their reasons are in
// similarity_keys.cpp.
extern const KeyScheme INDEX_KEY_SCHEME;

// The most keys one filter or one banded fingerprint can have under a scheme.
constexpr std::size_t filter_keys_max(const KeyScheme& scheme) noexcept {
    std::size_t most = 1;
    for (std::size_t family = 0; family < KEY_FAMILIES; ++family) {
        const std::size_t next = family + 1 < KEY_FAMILIES ? scheme.families[family + 1].bands : 0;
        most = std::max(most, std::size_t{scheme.families[family].bands} + next);
    }
    return most;
}
inline constexpr std::size_t INDEX_KEYS_MAX = 96;

// The keys of one filter made at modulus 2^modulus_exponent, appended to
// out, which has room for filter_keys_max(scheme); returns how many. An
// empty filter has one key of its own (two empty filters have Jaccard
// similarity 1).
std::size_t filter_keys(FilterWords words, unsigned modulus_exponent, const KeyScheme& scheme,
                        std::int64_t* out) noexcept;

// The keys of a banded fingerprint: those of its filter at m and at 2m,
// sorted and without repeats, written to out (room for INDEX_KEYS_MAX);
// returns how many.
std::size_t index_keys(const BandedView& banded, std::span<std::int64_t, INDEX_KEYS_MAX> out) noexcept;
std::size_t index_keys(const BandedView& banded, const KeyScheme& scheme, std::span<std::int64_t> out) noexcept;
// The same keys unsorted, a key in the rare case of two equal hashes
// repeated: for building and querying an index, which need no order.
std::size_t banded_keys(const BandedView& banded, std::span<std::int64_t, INDEX_KEYS_MAX> out) noexcept;
std::size_t banded_keys(const BandedView& banded, const KeyScheme& scheme, std::span<std::int64_t> out) noexcept;

}  // namespace quorvelin

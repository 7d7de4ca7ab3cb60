#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "algo/bloom.hpp"
#include "algo/filter_matrix.hpp"
#include "banded.hpp"
#include "fingerprint.hpp"
#include "policy.hpp"

namespace quorvelin {

// How much of one input lies inside another. The score measures the
// resemblance of whole inputs and falls as their sizes part; containment
// asks what share of one side's features the other side holds, at one
// modulus, so a truncated copy, a file with data appended or a member of an
// archive is found inside its whole.
//
// Filters of unrelated inputs hold each other's bits by chance, a half-full
// one about half of any other's, so a share alone says nothing; each share
// comes with a significance above chance, and the containment rule asks for
// both (CONTAINMENT_SHARE and CONTAINMENT_SIGNIFICANCE, policy.hpp).

enum class Inside : std::uint8_t {
    Neither,        // nothing compared: bands two or more apart, or a plain record
    FirstInSecond,  // the first side's features lie in the second's
    SecondInFirst,
};

struct Containment {
    std::uint8_t share = 0;          // percent of the inside side's features held, rounded down
    std::uint32_t significance = 0;  // standard deviations above chance, rounded down
    Inside inside = Inside::Neither;
    std::uint64_t modulus = 0;  // the trigger modulus compared at, 0 when nothing was

    friend bool operator==(const Containment&, const Containment&) = default;
};

// Whether a containment passes the rule least_share, least_significance.
// Nothing compared never passes.
inline bool contained(const Containment& found, std::uint8_t least_share, std::uint32_t least_significance) noexcept {
    return found.inside != Inside::Neither && found.share >= least_share && found.significance >= least_significance;
}

// Filters made at one modulus: the side with fewer bits is inside the other
// (a set cannot lie inside one with fewer members; bits count distinct
// features, so a long input of repeats can be the one inside), ties going to
// the shorter input and then to the first. The share is the common bits over
// that side's bits, floor(100 c / x) in integers; the significance is
// chance_significance of the two filters, as for the match rule. An empty
// filter holds nothing: share and significance 0.
Containment filter_containment(FilterWords a, std::uint64_t a_length, FilterWords b, std::uint64_t b_length,
                               std::uint64_t modulus) noexcept;

// Two banded fingerprints at the finest modulus both carry (comparable_pair).
// Bands two or more apart, and a plain record (band 0, no modulus), give
// Inside::Neither. Records of bands that meet have sizes within about twice
// each other, so this finds parts down to about half of a whole; smaller
// parts need the bytes of one side (bytes_containment).
Containment banded_containment(const BandedView& a, const BandedView& b) noexcept;

// The distinct features of an input at a modulus, tested against a filter.
struct FeatureTally {
    std::uint64_t features = 0;  // distinct features (distinct filter bits of a window)
    std::uint64_t present = 0;   // those whose every bit the filter holds
    BloomFilter scanned;         // the input's own filter: scan_features(input, modulus)
    BloomFilter found;           // the bits of the present features: part of the tested filter
};
FeatureTally tally_features(std::span<const std::uint8_t> input, std::uint64_t modulus, FilterWords filter);

// How many standard deviations present lies above what features windows
// independent of a filter with filter_bits bits would give: each holds all
// of its BLOOM_HASHES bits with chance q = (filter_bits / BLOOM_BITS)^5,
// taken rounded up to a multiple of 2^-32 (which can only lower the result),
// and present is held to the binomial mean N q and spread sqrt(N q (1 - q)).
// 0 at or below the mean and for an empty or a full filter. Exact integer
// arithmetic; counts of 2^30 features and more are halved until below it,
// which can only lower the result.
std::uint32_t feature_significance(std::uint64_t features, std::uint64_t present, std::uint32_t filter_bits) noexcept;

// A known input's banded fingerprint against the bytes of another input, at
// the known one's finer modulus, whatever their sizes. An input no longer
// than the known one is tested inside it: its filter at that modulus against
// the known filter, as filter_containment gives (Inside::SecondInFirst). A
// longer input is tested for holding the known one (Inside::FirstInSecond):
// each of its distinct features is tested against the known filter; the
// share is the known filter's bits that the present features set, over all
// its bits, and the significance is feature_significance of the present
// count, since the longer input's own filter may fill up. A plain record
// gives Inside::Neither.
Containment bytes_containment(const BandedView& known, std::span<const std::uint8_t> input);

// A known input found by bytes_held: its number among the known ones.
struct KnownHeld {
    std::size_t known;
    Containment found;

    friend bool operator==(const KnownHeld&, const KnownHeld&) = default;
};

// The known fingerprints whose bytes_containment against one input passes
// the rule least_share, least_significance, in their order, with exactly
// those containments. Built for one long input against a store: the input
// is scanned once, at the finest modulus among the known ones (a feature at
// a power-of-two modulus carries the coarser ones it also belongs to), and
// its features are counted in up to FilterMatrix::MATRIX_FILTERS known
// filters at a time; the significance needs only those counts, so the
// shares are worked out for the known inputs that reach the least
// significance alone.
//
// The pieces of work (a band's known inputs at least as long as this one,
// or a matrix of those it may hold) are independent: parallel, when given,
// runs work(i) for every i below count, on as many threads as it likes.
using ParallelFor = std::function<void(std::size_t count, const std::function<void(std::size_t)>& work)>;
std::vector<KnownHeld> bytes_held(std::span<const BandedView> known, std::span<const std::uint8_t> input,
                                  std::uint8_t least_share, std::uint32_t least_significance,
                                  const ParallelFor& parallel = {});

}  // namespace quorvelin

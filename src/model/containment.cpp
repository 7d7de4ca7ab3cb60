#include "containment.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "algo/feature_scan.hpp"
#include "match_rule.hpp"

namespace quorvelin {
namespace {

__extension__ typedef unsigned __int128 Wide;

// The modulus of a half of a banded record of this band.
std::uint64_t half_modulus(unsigned band, Half half) noexcept {
    return band_modulus(half == Half::Fine ? band : band + 1);
}

// Every feature's bits, kept to be counted once each afterwards.
class FeatureList final : public FeatureSink {
public:
    void add(std::span<const WindowBits> features, std::span<const std::uint64_t>) override {
        features_.insert(features_.end(), features.begin(), features.end());
    }
    std::vector<WindowBits> distinct() && {
        std::sort(features_.begin(), features_.end());
        features_.erase(std::unique(features_.begin(), features_.end()), features_.end());
        return std::move(features_);
    }

private:
    std::vector<WindowBits> features_;
};

bool holds_all(FilterWords filter, const WindowBits& bits) noexcept {
    return std::all_of(bits.begin(), bits.end(),
                       [&](std::uint16_t bit) { return ((filter[bit / 64] >> (bit % 64)) & 1U) != 0; });
}

std::uint8_t percent(std::uint64_t part, std::uint64_t whole) noexcept {
    return whole == 0 ? 0 : static_cast<std::uint8_t>(std::min<std::uint64_t>(part, whole) * 100 / whole);
}

}  // namespace

Containment filter_containment(FilterWords a, std::uint64_t a_length, FilterWords b, std::uint64_t b_length,
                               std::uint64_t modulus) noexcept {
    const std::uint32_t a_bits = bit_count(a);
    const std::uint32_t b_bits = bit_count(b);
    const std::uint32_t common = common_bit_count(a, b);
    // Equal bit counts and lengths: the lower filter (word by word) is the one
    // inside, so that the answer does not depend on the order of the pair.
    // The share is the same either way.
    const bool first_inside =
        a_bits != b_bits       ? a_bits < b_bits
        : a_length != b_length ? a_length < b_length
                               : !std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
    Containment found;
    found.inside = first_inside ? Inside::FirstInSecond : Inside::SecondInFirst;
    found.share = percent(common, first_inside ? a_bits : b_bits);
    found.significance = chance_significance(a_bits, b_bits, common);
    found.modulus = modulus;
    return found;
}

Containment banded_containment(const BandedView& a, const BandedView& b) noexcept {
    if (a.band == 0 || b.band == 0) return {};
    const Meetings meetings = halves_meeting(a.band, b.band);
    if (meetings.count == 0) return {};
    const Meeting m = meetings.pairs[0];
    const FingerprintView first = m.a == Half::Fine ? a.fine : a.coarse;
    const FingerprintView second = m.b == Half::Fine ? b.fine : b.coarse;
    return filter_containment(first.bloom, a.length, second.bloom, b.length, half_modulus(a.band, m.a));
}

FeatureTally tally_features(std::span<const std::uint8_t> input, std::uint64_t modulus, FilterWords filter) {
    FeatureList list;
    FeatureTally tally;
    tally.scanned = scan_features_into(input, modulus, list);
    const std::vector<WindowBits> distinct = std::move(list).distinct();
    tally.features = distinct.size();
    for (const WindowBits& bits : distinct) {
        if (!holds_all(filter, bits)) continue;
        ++tally.present;
        tally.found.set_bits(bits);
    }
    return tally;
}

std::uint32_t feature_significance(std::uint64_t features, std::uint64_t present, std::uint32_t filter_bits) noexcept {
    static_assert(BLOOM_BITS == std::size_t{1} << 13 && BLOOM_HASHES == 5);
    constexpr std::uint64_t UNIT = std::uint64_t{1} << 32;
    const Wide x = std::min<std::uint64_t>(filter_bits, BLOOM_BITS);
    // q = x^5 / 2^65 in units of 2^-32, rounded up: x^5 < 2^66 fits.
    const auto q = static_cast<std::uint64_t>((x * x * x * x * x + ((Wide{1} << 33) - 1)) >> 33);
    if (q == 0 || q >= UNIT) return 0;
    present = std::min(present, features);
    while (features >= (std::uint64_t{1} << 30)) {
        features >>= 1;
        present >>= 1;
    }
    // In units of 2^-32: the mean N q, the observed count p, and the
    // variance N q (1 - q) in units of 2^-64. p < 2^30, so d < 2^62 and
    // d^2 < 2^124; the variance is below 2^94.
    const Wide mean = static_cast<Wide>(features) * q;
    const Wide observed = static_cast<Wide>(present) * UNIT;
    if (observed <= mean) return 0;
    const Wide d = observed - mean;
    const Wide square = d * d;
    const Wide variance = static_cast<Wide>(features) * q * (UNIT - q);
    const auto fits = [&](std::uint64_t k) { return static_cast<Wide>(k) * k * variance <= square; };
    // A floating estimate, then exact steps to the largest k that fits.
    auto k = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(square) / static_cast<double>(variance)));
    while (k > 0 && !fits(k)) --k;
    while (fits(k + 1)) ++k;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(k, std::numeric_limits<std::uint32_t>::max()));
}

namespace {

// The known filter against an input no longer than its input: the input's
// filter cannot fill up beyond the known one's, so the filters' chance test
// holds, and no feature needs keeping.
Containment input_inside(FilterWords filter, const BloomFilter& scanned, std::uint64_t modulus) noexcept {
    const std::uint32_t input_bits = bit_count(scanned.words());
    const std::uint32_t common = common_bit_count(filter, scanned.words());
    Containment found;
    found.modulus = modulus;
    found.inside = Inside::SecondInFirst;
    found.share = percent(common, input_bits);
    found.significance = chance_significance(bit_count(filter), input_bits, common);
    return found;
}

// The known filter against a longer input's distinct features.
Containment input_holds(FilterWords filter, std::span<const WindowBits> distinct, std::uint64_t modulus) {
    BloomFilter present_bits;
    std::uint64_t present = 0;
    for (const WindowBits& bits : distinct) {
        if (!holds_all(filter, bits)) continue;
        ++present;
        present_bits.set_bits(bits);
    }
    const std::uint32_t known_bits = bit_count(filter);
    Containment found;
    found.modulus = modulus;
    found.inside = Inside::FirstInSecond;
    found.share = percent(bit_count(present_bits.words()), known_bits);
    found.significance = feature_significance(distinct.size(), present, known_bits);
    return found;
}

}  // namespace

Containment bytes_containment(const BandedView& known, std::span<const std::uint8_t> input) {
    if (known.band == 0) return {};
    const std::uint64_t modulus = band_modulus(known.band);
    if (input.size() <= known.length) return input_inside(known.fine.bloom, scan_features(input, modulus), modulus);
    FeatureList list;
    scan_features_into(input, modulus, list);
    const std::vector<WindowBits> distinct = std::move(list).distinct();
    return input_holds(known.fine.bloom, distinct, modulus);
}

namespace {

// A scan's distinct features with the coarsest power-of-two modulus each
// belongs to (the trailing zero bits of its window's hash; a feature's bits
// can come from several windows, and the coarsest counts), coarsest first,
// so that the features of a modulus are a prefix of the list.
class LevelledFeatures final : public FeatureSink {
public:
    explicit LevelledFeatures(std::size_t expected) { found_.reserve(std::min<std::size_t>(expected, 1U << 24)); }

    // Each feature as one number that sorts by its bits, then by its level
    // downwards: the five 13-bit positions above the level's complement.
    void add(std::span<const WindowBits> features, std::span<const std::uint64_t> hashes) override {
        static_assert(BLOOM_BITS == 1U << 13 && BLOOM_HASHES == 5);
        for (std::size_t k = 0; k < features.size(); ++k) {
            Wide key = 0;
            for (const std::uint16_t bit : features[k]) key = key << 13 | bit;
            const auto level = static_cast<unsigned>(std::countr_zero(hashes[k]));
            found_.push_back(key << 8 | (255U - level));
        }
    }

    // Keeps each feature once, at its coarsest level, and lays the features
    // out coarsest first.
    void settle() {
        // By the first position into 2^13 buckets, then each bucket, small
        // enough to sort in the cache.
        constexpr unsigned SHIFT = 8 + 13 * (BLOOM_HASHES - 1);
        std::vector<std::size_t> bucket_starts(BLOOM_BITS + 1);
        for (const Wide key : found_) ++bucket_starts[static_cast<std::size_t>(key >> SHIFT) + 1];
        for (std::size_t b = 1; b <= BLOOM_BITS; ++b) bucket_starts[b] += bucket_starts[b - 1];
        std::vector<Wide> bucketed(found_.size());
        std::vector<std::size_t> next(bucket_starts.begin(), bucket_starts.end() - 1);
        for (const Wide key : found_) bucketed[next[static_cast<std::size_t>(key >> SHIFT)]++] = key;
        for (std::size_t b = 0; b < BLOOM_BITS; ++b) {
            std::sort(bucketed.begin() + static_cast<std::ptrdiff_t>(bucket_starts[b]),
                      bucketed.begin() + static_cast<std::ptrdiff_t>(bucket_starts[b + 1]));
        }
        found_ = std::move(bucketed);
        found_.erase(std::unique(found_.begin(), found_.end(), [](Wide a, Wide b) { return a >> 8 == b >> 8; }),
                     found_.end());
        // A counting sort on the level, highest first.
        std::array<std::size_t, 256> starts{};
        for (const Wide key : found_) ++starts[key & 255U];
        std::size_t total = 0;
        for (std::size_t& start : starts) total += std::exchange(start, total);
        bits_.resize(found_.size());
        levels_.resize(found_.size());
        for (const Wide key : found_) {
            const std::size_t at = starts[key & 255U]++;
            for (std::size_t i = 0; i < BLOOM_HASHES; ++i) {
                bits_[at][i] = static_cast<std::uint16_t>((key >> (8 + 13 * (BLOOM_HASHES - 1 - i))) & 0x1FFFU);
            }
            levels_[at] = static_cast<std::uint8_t>(255U - (key & 255U));
        }
        found_ = {};
    }

    // The distinct features of a scan at 2^level: those of level or above.
    std::span<const WindowBits> at_level(unsigned level) const noexcept {
        const auto end = std::partition_point(levels_.begin(), levels_.end(),
                                              [&](std::uint8_t l) { return l >= level; });
        return std::span(bits_).first(static_cast<std::size_t>(end - levels_.begin()));
    }

private:
    std::vector<Wide> found_;
    std::vector<WindowBits> bits_;
    std::vector<std::uint8_t> levels_;
};

}  // namespace

std::vector<KnownHeld> bytes_held(std::span<const BandedView> known, std::span<const std::uint8_t> input,
                                  std::uint8_t least_share, std::uint32_t least_significance,
                                  const ParallelFor& parallel) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < known.size(); ++i) {
        if (known[i].band != 0) order.push_back(i);
    }
    if (order.empty()) return {};
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return known[x].band < known[y].band; });
    const std::uint64_t finest = band_modulus(known[order.front()].band);
    LevelledFeatures features(input.size() / finest + 64);
    scan_features_into(input, finest, features);
    features.settle();

    // The work in pieces of one band: the known inputs at least as long as
    // this one, tested against its filter, and those it may hold, a matrix
    // at a time.
    struct Piece {
        unsigned band;
        bool holds;
        std::size_t first;  // in grouped
        std::size_t count;
    };
    std::vector<Piece> pieces;
    std::vector<std::size_t> grouped;
    grouped.reserve(order.size());
    for (std::size_t first = 0; first < order.size();) {
        const unsigned band = known[order[first]].band;
        std::size_t last = first;
        while (last < order.size() && known[order[last]].band == band) ++last;
        const std::size_t start = grouped.size();
        for (std::size_t k = first; k < last; ++k) {
            if (input.size() <= known[order[k]].length) grouped.push_back(order[k]);
        }
        if (grouped.size() > start) pieces.push_back({band, false, start, grouped.size() - start});
        const std::size_t holders = grouped.size();
        for (std::size_t k = first; k < last; ++k) {
            if (input.size() > known[order[k]].length) grouped.push_back(order[k]);
        }
        for (std::size_t at = holders; at < grouped.size(); at += FilterMatrix::MATRIX_FILTERS) {
            pieces.push_back({band, true, at, std::min(FilterMatrix::MATRIX_FILTERS, grouped.size() - at)});
        }
        first = last;
    }

    std::vector<std::vector<KnownHeld>> found(pieces.size());
    const auto work = [&](std::size_t p) {
        const Piece& piece = pieces[p];
        const std::uint64_t modulus = band_modulus(piece.band);
        const std::span<const WindowBits> distinct = features.at_level(piece.band);
        const std::span<const std::size_t> piece_known = std::span(grouped).subspan(piece.first, piece.count);
        const auto keep = [&](std::size_t k, const Containment& one) {
            if (contained(one, least_share, least_significance)) found[p].push_back({k, one});
        };
        if (!piece.holds) {
            BloomFilter scanned;
            for (const WindowBits& bits : distinct) scanned.set_bits(bits);
            for (const std::size_t k : piece_known) keep(k, input_inside(known[k].fine.bloom, scanned, modulus));
            return;
        }
        // The feature counts give the significance; only the known inputs
        // that reach the least one are tested again for their shares.
        // Each thread keeps its matrix: made anew for every piece, its half
        // a megabyte came from the system and went back each time, and
        // clearing those pages cost as much as the counting.
        thread_local FilterMatrix matrix;
        thread_local std::vector<std::uint64_t> present(FilterMatrix::MATRIX_FILTERS);
        matrix.clear();
        std::fill(present.begin(), present.end(), 0);
        for (const std::size_t k : piece_known) matrix.add(known[k].fine.bloom);
        matrix.count_present(distinct, present);
        for (std::size_t j = 0; j < piece_known.size(); ++j) {
            const FilterWords filter = known[piece_known[j]].fine.bloom;
            if (feature_significance(distinct.size(), present[j], bit_count(filter)) < least_significance) continue;
            keep(piece_known[j], input_holds(filter, distinct, modulus));
        }
    };
    if (parallel) {
        parallel(pieces.size(), work);
    } else {
        for (std::size_t p = 0; p < pieces.size(); ++p) work(p);
    }
    std::vector<KnownHeld> held;
    for (auto& some : found) held.insert(held.end(), some.begin(), some.end());
    std::sort(held.begin(), held.end(), [](const KnownHeld& a, const KnownHeld& b) { return a.known < b.known; });
    return held;
}

}  // namespace quorvelin

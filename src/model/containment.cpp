#include "containment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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
    void add(std::span<const WindowBits> features) override {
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

std::vector<Containment> bytes_containments(std::span<const BandedView> known, std::span<const std::uint8_t> input) {
    std::vector<Containment> found(known.size());
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < known.size(); ++i) {
        if (known[i].band != 0) order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return known[x].band < known[y].band; });
    for (std::size_t first = 0; first < order.size();) {
        const unsigned band = known[order[first]].band;
        std::size_t last = first;
        bool any_shorter = false;
        while (last < order.size() && known[order[last]].band == band) {
            any_shorter = any_shorter || input.size() > known[order[last]].length;
            ++last;
        }
        const std::uint64_t modulus = band_modulus(band);
        // The one scan of this modulus; the features are kept only when some
        // known input is shorter than this one and so may lie inside it.
        BloomFilter scanned;
        std::vector<WindowBits> distinct;
        if (any_shorter) {
            FeatureList list;
            scanned = scan_features_into(input, modulus, list);
            distinct = std::move(list).distinct();
        } else {
            scanned = scan_features(input, modulus);
        }
        for (std::size_t k = first; k < last; ++k) {
            const BandedView& one = known[order[k]];
            found[order[k]] = input.size() <= one.length ? input_inside(one.fine.bloom, scanned, modulus)
                                                          : input_holds(one.fine.bloom, distinct, modulus);
        }
        first = last;
    }
    return found;
}

}  // namespace quorvelin

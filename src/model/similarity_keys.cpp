#include "similarity_keys.hpp"

#include <algorithm>
#include <bit>

#include "utils/check.hpp"

namespace quorvelin {
namespace {

// Rows and bands per family, chosen on real fingerprints (bench/index_eval.py:
// 31,641 files of this machine with 14,000 planted near-copies; parameters
// chosen on half the queries, figures from the other half in the README).
// The pairs a full scan finds have a Jaccard similarity J of at least 0.38
// at threshold 56 (1% of them below 0.46, median 0.81), at least 0.58 at 70
// (1% below 0.63) and 0.72 at 80. Unrelated filters filled to fractions p
// and q share about pq / (p + q - pq) of their bits by chance: 0.05 for
// filters under 1,536 bits (a fifth of 8,192), up to 0.23 under 3,072, and a
// third for the half-full filters of random, compressed or encrypted data.
// With b bands of r rows a pair shares a key with 1 - (1 - J^r)^b; per
// modulus, with 24 bands:
// - under 1,536 bits, 3 rows: 0.999 at J = 0.63, 0.91 at 0.46; a chance
//   pair at 0.05, 0.003;
// - under 3,072 bits, 4 rows: 0.9995 at J = 0.72, 0.98 at 0.63; a chance
//   pair at 0.15, 0.012;
// - denser, 7 rows: 0.9965 at J = 0.8 (near-copies of such data share far
//   more than chance), a chance pair at a third, 0.011.
// Pairs of the same band meet at both moduli, which is why the measured
// recall is above these figures.
// A filter whose count times 1.5 reaches the next family has that family's
// keys too; pairs whose counts differ more have J below 2/3 and still meet
// through their other modulus or the rows of the lower family.
constexpr KeyScheme DEFAULT_SCHEME{
    {{
        {1536, 3, 24},
        {3072, 4, 24},
        {BLOOM_BITS + 1, 7, 24},
    }},
    1.5F,
};

constexpr std::uint32_t EMPTY_BIN = 0xFFFFFFFFU;
constexpr std::uint64_t KEY_SEED = 0x6a09e667f3bcc908ULL;

// The finaliser of a well-mixing 64-bit hash: every input bit flips about
// half the output bits, so keys built from different values spread evenly.
constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// A fixed shuffle of the bins, so that the rows of a band lie far apart in
// the filter; the bands of a family take consecutive runs of it.
constexpr std::array<std::uint8_t, KEY_BINS> make_bin_order() {
    std::array<std::uint8_t, KEY_BINS> order{};
    for (std::size_t i = 0; i < KEY_BINS; ++i) order[i] = static_cast<std::uint8_t>(i);
    std::uint64_t state = KEY_SEED;
    for (std::size_t i = KEY_BINS - 1; i > 0; --i) {
        state = mix64(state + 0x9e3779b97f4a7c15ULL);
        const std::size_t j = state % (i + 1);
        const std::uint8_t held = order[i];
        order[i] = order[j];
        order[j] = held;
    }
    return order;
}
constexpr std::array<std::uint8_t, KEY_BINS> BIN_ORDER = make_bin_order();

using BinValues = std::array<std::uint32_t, KEY_BINS>;

// Each bin's lowest set bit (as a filter position); an empty bin takes the
// value of the next non-empty bin after it, with the distance above the
// position's 13 bits. False when the filter is empty.
bool bin_values(FilterWords words, BinValues& values) noexcept {
    static_assert(KEY_BIN_BITS == 32);
    std::size_t last_filled = KEY_BINS;
    for (std::size_t bin = 0; bin < KEY_BINS; ++bin) {
        const auto part = static_cast<std::uint32_t>(words[bin / 2] >> (32 * (bin % 2)));
        if (part == 0) {
            values[bin] = EMPTY_BIN;
        } else {
            values[bin] = static_cast<std::uint32_t>(bin * KEY_BIN_BITS) +
                          static_cast<std::uint32_t>(std::countr_zero(part));
            last_filled = bin;
        }
    }
    if (last_filled == KEY_BINS) return false;
    // Walking backwards from the last filled bin, every empty bin meets its
    // next filled one (circularly) before any other.
    std::uint32_t donor = values[last_filled];
    std::uint32_t distance = 0;
    for (std::size_t step = 1; step <= KEY_BINS; ++step) {
        const std::size_t bin = (last_filled + KEY_BINS - step) % KEY_BINS;
        if (values[bin] == EMPTY_BIN) {
            ++distance;
            values[bin] = donor | (distance << 13);
        } else if (values[bin] < (1U << 13)) {
            donor = values[bin];
            distance = 0;
        }
    }
    return true;
}

std::size_t family_of(std::uint32_t bits, const KeyScheme& scheme) noexcept {
    std::size_t family = 0;
    while (family + 1 < KEY_FAMILIES && bits >= scheme.families[family].below) ++family;
    return family;
}

// Each row folds in with one multiply; the finaliser then spreads every
// row's bits over the whole key.
std::int64_t key_of(std::uint64_t tag, const std::uint32_t* first, std::size_t count) noexcept {
    std::uint64_t hash = KEY_SEED ^ tag;
    for (std::size_t i = 0; i < count; ++i) hash = (hash ^ first[i]) * 0x9e3779b97f4a7c15ULL;
    return std::bit_cast<std::int64_t>(mix64(hash));
}

std::size_t family_keys(const BinValues& values, unsigned modulus_exponent, std::size_t family,
                        const KeyFamily& parameters, std::int64_t* out) noexcept {
    std::array<std::uint32_t, KEY_BINS> rows{};
    for (std::size_t band = 0; band < parameters.bands; ++band) {
        for (std::size_t row = 0; row < parameters.rows; ++row) {
            rows[row] = values[BIN_ORDER[(band * parameters.rows + row) % KEY_BINS]];
        }
        const std::uint64_t tag = (std::uint64_t{modulus_exponent} << 24) | (std::uint64_t{family} << 16) | band;
        out[band] = key_of(tag, rows.data(), parameters.rows);
    }
    return parameters.bands;
}

}  // namespace

static_assert(2 * filter_keys_max(DEFAULT_SCHEME) <= INDEX_KEYS_MAX);
const KeyScheme INDEX_KEY_SCHEME = DEFAULT_SCHEME;

std::size_t filter_keys(FilterWords words, unsigned modulus_exponent, const KeyScheme& scheme,
                        std::int64_t* out) noexcept {
    BinValues values;
    if (!bin_values(words, values)) {
        out[0] = key_of(std::uint64_t{modulus_exponent} << 24 | std::uint64_t{0xFFFF}, nullptr, 0);
        return 1;
    }
    const std::uint32_t bits = bit_count(words);
    const std::size_t home = family_of(bits, scheme);
    const std::size_t reached = family_of(static_cast<std::uint32_t>(static_cast<float>(bits) * scheme.reach), scheme);
    std::size_t written = family_keys(values, modulus_exponent, home, scheme.families[home], out);
    if (reached != home) {
        written += family_keys(values, modulus_exponent, home + 1, scheme.families[home + 1], out + written);
    }
    return written;
}

std::size_t banded_keys(const BandedView& banded, const KeyScheme& scheme, std::span<std::int64_t> out) noexcept {
    check(out.size() >= 2 * filter_keys_max(scheme), "room for the keys of both filters");
    const std::size_t written = filter_keys(banded.fine.bloom, banded.band, scheme, out.data());
    return written + filter_keys(banded.coarse.bloom, banded.band + 1, scheme, out.data() + written);
}

std::size_t index_keys(const BandedView& banded, const KeyScheme& scheme, std::span<std::int64_t> out) noexcept {
    const std::size_t written = banded_keys(banded, scheme, out);
    std::sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written));
    return static_cast<std::size_t>(std::unique(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written)) -
                                    out.begin());
}

std::size_t index_keys(const BandedView& banded, std::span<std::int64_t, INDEX_KEYS_MAX> out) noexcept {
    return index_keys(banded, INDEX_KEY_SCHEME, std::span<std::int64_t>(out));
}

std::size_t banded_keys(const BandedView& banded, std::span<std::int64_t, INDEX_KEYS_MAX> out) noexcept {
    return banded_keys(banded, INDEX_KEY_SCHEME, std::span<std::int64_t>(out));
}

}  // namespace quorvelin

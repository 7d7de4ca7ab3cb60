#include "similarity_keys.hpp"

#include <algorithm>
#include <bit>

#include "filter_bins.hpp"
#include "utils/check.hpp"

namespace quorvelin {
namespace {

// The first scheme: rows and bands per family chosen for scores of 56 and
// above on real fingerprints. The pairs a full scan finds there have a
// Jaccard similarity J of at least 0.38 (1% of them below 0.46); with 24
// bands per modulus, 3 rows under 1,536 bits, 4 under 3,072 and 7 above.
constexpr KeyScheme FIRST_SCHEME{
    1,
    256,
    3,
    {{
        {1536, 3, 24},
        {3072, 4, 24},
        {BLOOM_BITS + 1, 7, 24},
    }},
    1.5F,
};

// The scheme the indexes use, chosen for the match rule down to a least
// score of 44 with 6 deviations (bench/matching/index_keys_eval.cpp: the
// matching evaluation's 35,652 real fingerprints, parameters chosen on the
// even queries, figures from the odd ones in doc/stores.md).
//
// A score of 44 needs 0.7 J + 0.3 E >= 0.44, so J can be as low as 0.2 when
// the entropy profiles agree; the pairs the full scan finds at 44 with 6
// deviations have J of 0.25 at least, 1% of them under 0.32 to 0.35 at every
// density (under 0.45 above 4,096 bits). Unrelated filters share by chance
// about 0.03 of their bits under 768 bits, 0.07 under 1,536, 0.14 to 0.22
// under 3,072 and a quarter to a third above. No choice of rows separates
// J = 0.33 from 0.22 with few candidates, so the keys are chosen for recall
// and the sketches of the index (filter_sketch.hpp) rule out the chance
// candidates before their filters are read. Per family, with 512 bins and
// 48 bands a modulus:
// - under 768 bits, 2 rows: 0.995 at J = 0.33; a chance pair at 0.03, 0.04;
// - under 1,536 and under 3,072 bits, 3 rows: 0.83 at J = 0.33 and 0.9996 at
//   0.5; a chance pair at 0.07, 0.016, at 0.2, 0.32;
// - denser, 5 rows: 0.91 at J = 0.5 and 1.0 at 0.7; a chance pair at a
//   third, 0.18.
// Pairs of the same band meet at both moduli, and a pair's bins are not
// independent draws (a near-copy's differences cluster), which is why the
// measured recall is above these figures: 99.4% of the pairs at 44, 99.99%
// at 56 and 70, 100% at 80.
constexpr KeyScheme SECOND_SCHEME{
    2,
    512,
    4,
    {{
        {768, 2, 48},
        {1536, 3, 48},
        {3072, 3, 48},
        {BLOOM_BITS + 1, 5, 48},
    }},
    1.5F,
};

constexpr std::uint64_t KEY_SEED = 0x6a09e667f3bcc908ULL;
// The most rows a band of any scheme hashes.
constexpr std::size_t ROWS_MAX = 8;
static_assert(std::max({FIRST_SCHEME.families[0].rows, FIRST_SCHEME.families[1].rows, FIRST_SCHEME.families[2].rows,
                        SECOND_SCHEME.families[0].rows, SECOND_SCHEME.families[1].rows,
                        SECOND_SCHEME.families[2].rows, SECOND_SCHEME.families[3].rows}) <= ROWS_MAX);

// A fixed shuffle of the bins, so that the rows of a band lie far apart in
// the filter; the bands of a family take consecutive runs of it.
template <std::size_t N>
constexpr std::array<std::uint16_t, N> make_bin_order() {
    std::array<std::uint16_t, N> order{};
    for (std::size_t i = 0; i < N; ++i) order[i] = static_cast<std::uint16_t>(i);
    std::uint64_t state = KEY_SEED;
    for (std::size_t i = N - 1; i > 0; --i) {
        state = mix64(state + 0x9e3779b97f4a7c15ULL);
        const std::size_t j = state % (i + 1);
        const std::uint16_t held = order[i];
        order[i] = order[j];
        order[j] = held;
    }
    return order;
}
constexpr std::array<std::uint16_t, 256> BIN_ORDER_256 = make_bin_order<256>();
constexpr std::array<std::uint16_t, 512> BIN_ORDER_512 = make_bin_order<512>();

std::size_t family_of(std::uint32_t bits, const KeyScheme& scheme) noexcept {
    std::size_t family = 0;
    while (family + 1 < scheme.family_count && bits >= scheme.families[family].below) ++family;
    return family;
}

// The tag of a scheme's keys: the first scheme's keys carry none, so they
// stay what they always were.
constexpr std::uint64_t scheme_tag(const KeyScheme& scheme) noexcept {
    return scheme.id == 1 ? 0 : std::uint64_t{scheme.id} << 40;
}

// Each row folds in with one multiply; the finaliser then spreads every
// row's bits over the whole key.
std::int64_t key_of(std::uint64_t tag, const std::uint32_t* first, std::size_t count) noexcept {
    std::uint64_t hash = KEY_SEED ^ tag;
    for (std::size_t i = 0; i < count; ++i) hash = (hash ^ first[i]) * 0x9e3779b97f4a7c15ULL;
    return std::bit_cast<std::int64_t>(mix64(hash));
}

std::size_t family_keys(const BinValues& values, const KeyScheme& scheme, unsigned modulus_exponent,
                        std::size_t family, std::int64_t* out) noexcept {
    const KeyFamily& parameters = scheme.families[family];
    const std::uint16_t* order = scheme.bins == 256 ? BIN_ORDER_256.data() : BIN_ORDER_512.data();
    check(parameters.rows <= ROWS_MAX, "a band hashes at most ROWS_MAX rows");
    std::array<std::uint32_t, ROWS_MAX> rows;
    for (std::size_t band = 0; band < parameters.bands; ++band) {
        for (std::size_t row = 0; row < parameters.rows; ++row) {
            rows[row] = values[order[(band * parameters.rows + row) % scheme.bins]];
        }
        const std::uint64_t tag = scheme_tag(scheme) | (std::uint64_t{modulus_exponent} << 24) |
                                  (std::uint64_t{family} << 16) | band;
        out[band] = key_of(tag, rows.data(), parameters.rows);
    }
    return parameters.bands;
}

}  // namespace

static_assert(2 * filter_keys_max(FIRST_SCHEME) <= FIRST_KEYS_MAX);
static_assert(2 * filter_keys_max(SECOND_SCHEME) <= INDEX_KEYS_MAX);
const KeyScheme FIRST_KEY_SCHEME = FIRST_SCHEME;
const KeyScheme INDEX_KEY_SCHEME = SECOND_SCHEME;

namespace {

std::size_t keys_of_values(const BinValues& values, bool filled, std::uint32_t bits, unsigned modulus_exponent,
                           const KeyScheme& scheme, std::int64_t* out) noexcept {
    if (!filled) {
        out[0] = key_of(scheme_tag(scheme) | std::uint64_t{modulus_exponent} << 24 | std::uint64_t{0xFFFF}, nullptr,
                        0);
        return 1;
    }
    const std::size_t home = family_of(bits, scheme);
    const std::size_t reached = family_of(static_cast<std::uint32_t>(static_cast<float>(bits) * scheme.reach), scheme);
    std::size_t written = family_keys(values, scheme, modulus_exponent, home, out);
    if (reached != home) written += family_keys(values, scheme, modulus_exponent, home + 1, out + written);
    return written;
}

}  // namespace

std::size_t filter_keys(FilterWords words, unsigned modulus_exponent, const KeyScheme& scheme,
                        std::int64_t* out) noexcept {
    BinValues values;
    const bool filled = bin_values(words, scheme.bins, values);
    return keys_of_values(values, filled, bit_count(words), modulus_exponent, scheme, out);
}

std::size_t filter_keys_and_sketch(FilterWords words, unsigned modulus_exponent, std::int64_t* out,
                                   FilterSketch& sketch) noexcept {
    static_assert(SKETCH_VALUES <= 512);
    BinValues values;
    const bool filled = bin_values(words, INDEX_KEY_SCHEME.bins, values);
    sketch = sketch_of_values(values, filled);
    return keys_of_values(values, filled, bit_count(words), modulus_exponent, INDEX_KEY_SCHEME, out);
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

std::size_t banded_keys(const BandedView& banded, std::span<std::int64_t, INDEX_KEYS_MAX> out) noexcept {
    return banded_keys(banded, INDEX_KEY_SCHEME, std::span<std::int64_t>(out));
}

}  // namespace quorvelin

// Index keys and sketches choose search candidates: near-copies compared at
// a modulus must share keys there and pass the sketches, unrelated inputs
// must rarely do both.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "model/filter_bins.hpp"
#include "model/filter_sketch.hpp"
#include "model/match_rule.hpp"
#include "model/screen.hpp"
#include "model/similarity_keys.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

void silent(std::string_view) {}

using Keys = std::vector<std::int64_t>;

Keys keys_of(const BandedFingerprint& banded) {
    std::array<std::int64_t, INDEX_KEYS_MAX> out{};
    const std::size_t count = index_keys(banded.view(), INDEX_KEY_SCHEME, out);
    return Keys(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count));
}

Keys filter_keys_of(const BloomFilter::Words& words, unsigned exponent) {
    Keys out(filter_keys_max(INDEX_KEY_SCHEME));
    out.resize(filter_keys(words, exponent, INDEX_KEY_SCHEME, out.data()));
    return out;
}

bool share_a_key(const Keys& a, const Keys& b) {
    Keys common;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
    return !common.empty();
}

BandedFingerprint banded(const std::string& recipe) {
    return *generate_banded(testing::make_input(recipe), HashConfig{});
}

// What a search through the index asks of a pair under the rule: a shared
// key, and sketches of the filters that meet agreeing enough.
bool index_passes(const BandedFingerprint& a, const BandedFingerprint& b, const SketchGate& gate) {
    if (!share_a_key(keys_of(a), keys_of(b))) return false;
    const auto pair = comparable_pair(a.view(), b.view());
    if (!pair) return false;
    return gate.passes(sketch_agreement(filter_sketch(pair->first.bloom), filter_sketch(pair->second.bloom)),
                       bit_count(pair->first.bloom), bit_count(pair->second.bloom));
}

class SimilarityKeys : public ::testing::Test {
protected:
    void SetUp() override { set_diagnostic_sink(&silent); }
    void TearDown() override { set_diagnostic_sink(&write_to_stderr); }
};

TEST_F(SimilarityKeys, SameInputSameKeysSortedAndUnique) {
    for (const char* recipe : {"text:1:700", "text:2:40000", "rand:3:300000", "fill:61:5000+text:4:9000"}) {
        const auto first = keys_of(banded(recipe));
        ASSERT_FALSE(first.empty()) << recipe;
        EXPECT_EQ(first, keys_of(banded(recipe))) << recipe;
        EXPECT_TRUE(std::is_sorted(first.begin(), first.end())) << recipe;
        EXPECT_EQ(std::adjacent_find(first.begin(), first.end()), first.end()) << recipe;
        EXPECT_LE(first.size(), INDEX_KEYS_MAX);
    }
}

// Edited copies of several kinds and sizes, some across a band edge: every
// pair the search would report under the default rule shares a key and
// passes the sketches.
TEST_F(SimilarityKeys, ComparableNearCopiesShareKeys) {
    struct Family {
        std::string base;
        std::vector<std::string> copies;
    };
    const std::vector<Family> families = {
        {"text:5:20000", {"text:5:10000+fill:2e:40+text:5:10000:10000", "text:5:19000", "text:5:20000+text:6:300"}},
        {"text:7:77000", {"text:7:77000+text:8:2048", "text:7:30000+text:7:46000:31000", "text:9:500+text:7:77000"}},
        {"rand:1:1048576", {"rand:1:524288+fill:0:4000+rand:1:520000:528288", "rand:1:1048576+rand:2:9000"}},
        {"text:3:1300000", {"text:3:650000+text:4:5000+text:3:650000:650000"}},
    };
    int compared = 0;
    for (const auto& family : families) {
        const auto base = banded(family.base);
        for (const auto& recipe : family.copies) {
            const auto copy = banded(recipe);
            const auto verdict = banded_match(base.view(), copy.view(), DEFAULT_MATCH_SCORE, MATCH_SIGNIFICANCE);
            if (!verdict.match) continue;
            ++compared;
            EXPECT_TRUE(index_passes(base, copy, SketchGate(DEFAULT_MATCH_SCORE, MATCH_SIGNIFICANCE)))
                << family.base << " and " << recipe << " score " << int{verdict.score};
        }
    }
    EXPECT_GE(compared, 8);  // the fixture still holds pairs that match
}

// Keys alone let many unrelated pairs through (they are chosen for recall);
// the sketches rule out nearly all of them. Texts made of one vocabulary
// share over a quarter of their bits by chance, at the edge of the test of
// chance, so a few may pass: the search scores them and finds no match.
TEST_F(SimilarityKeys, FewUnrelatedInputsPass) {
    std::vector<BandedFingerprint> all;
    for (int seed = 10; seed < 30; ++seed) all.push_back(banded("text:" + std::to_string(seed) + ":30000"));
    // Half-full filters share a third of their bits by chance.
    for (int seed = 1; seed < 6; ++seed) all.push_back(banded("rand:" + std::to_string(seed) + ":1048576"));
    const SketchGate gate(DEFAULT_MATCH_SCORE, MATCH_SIGNIFICANCE);
    std::size_t keyed = 0;
    std::size_t passed = 0;
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            ASSERT_FALSE(banded_match(all[i].view(), all[j].view(), DEFAULT_MATCH_SCORE, MATCH_SIGNIFICANCE).match);
            ++pairs;
            keyed += share_a_key(keys_of(all[i]), keys_of(all[j]));
            passed += index_passes(all[i], all[j], gate);
        }
    }
    EXPECT_LE(passed * 20, pairs) << passed << " of " << pairs;
    EXPECT_LE(passed * 3, keyed) << passed << " of " << keyed;
}

// A sketch agrees with itself everywhere; the gate follows the rule: a
// pair whose filters share about half their bits passes at 44 and fails at
// 80, which needs J of at least 0.71.
TEST_F(SimilarityKeys, SketchesEstimateTheSharedBits) {
    const auto base = banded("text:21:60000");
    const auto sketch = filter_sketch(base.fine.bloom);
    EXPECT_EQ(sketch_agreement(sketch, sketch), SKETCH_VALUES);
    const auto other = banded("text:21:30000+text:22:30000");
    ASSERT_EQ(other.band, base.band);
    const float j = jaccard_of_words(base.fine.bloom, other.fine.bloom);
    ASSERT_GT(j, 0.4F);
    ASSERT_LT(j, 0.6F);
    const unsigned agreement = sketch_agreement(sketch, filter_sketch(other.fine.bloom));
    const std::uint32_t a_bits = bit_count(base.fine.bloom);
    const std::uint32_t b_bits = bit_count(other.fine.bloom);
    EXPECT_TRUE(SketchGate(44, 6).passes(agreement, a_bits, b_bits)) << agreement;
    EXPECT_FALSE(SketchGate(80, 6).passes(agreement, a_bits, b_bits)) << agreement;
}

// Keys are tagged by modulus: the same filter at another modulus shares
// nothing, since such fingerprints are never compared.
TEST_F(SimilarityKeys, KeysAreTaggedByModulus) {
    const auto fingerprint = banded("text:11:50000");
    EXPECT_FALSE(share_a_key(filter_keys_of(fingerprint.fine.bloom, 6), filter_keys_of(fingerprint.fine.bloom, 7)));
    EXPECT_EQ(filter_keys_of(fingerprint.fine.bloom, 6), filter_keys_of(fingerprint.fine.bloom, 6));
}

// Sparse filters borrow values for their empty bins: one set bit fills every
// bin, the same bit gives the same keys, another bit none of them; an empty
// filter has one key, the same for every empty filter at a modulus.
TEST_F(SimilarityKeys, SparseAndEmptyFilters) {
    BloomFilter::Words one{};
    one[3] = 1U << 5;
    BloomFilter::Words other{};
    other[77] = 1U << 9;
    EXPECT_EQ(filter_keys_of(one, 5), filter_keys_of(one, 5));
    EXPECT_FALSE(share_a_key(filter_keys_of(one, 5), filter_keys_of(other, 5)));
    const BloomFilter::Words empty{};
    const auto empty_keys = filter_keys_of(empty, 5);
    EXPECT_EQ(empty_keys.size(), 1U);
    EXPECT_FALSE(share_a_key(empty_keys, filter_keys_of(one, 5)));
    EXPECT_NE(empty_keys, filter_keys_of(empty, 6));
}

// The second binning's values as defined: each bin of the permuted
// positions holds the lowest of them whose bit is set. The binning finds
// them another way in dense filters.
TEST(FilterBins, PermutedBinsHoldTheLowestMovedPositionAtEveryDensity) {
    std::uint64_t state = 88172645463325252ULL;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (const std::uint32_t bits : {1U, 7U, 300U, 1364U, 1365U, 1366U, 2500U, 4096U, 7000U, 8191U, 8192U}) {
        BloomFilter::Words words{};
        for (std::uint32_t set = 0; set < bits;) {
            const std::uint64_t position = next() % BLOOM_BITS;
            if ((words[position / 64] >> (position % 64) & 1U) != 0) continue;
            words[position / 64] |= std::uint64_t{1} << (position % 64);
            ++set;
        }
        std::array<std::uint32_t, 256> lowest;
        lowest.fill(0xFFFFFFFFU);
        for (std::uint32_t position = 0; position < BLOOM_BITS; ++position) {
            if ((words[position / 64] >> (position % 64) & 1U) == 0) continue;
            const std::uint32_t moved = (position * 2533 + 1237) % BLOOM_BITS;
            lowest[moved / 32] = std::min(lowest[moved / 32], moved);
        }
        BinValues values{};
        ASSERT_TRUE(bin_values(words, 512, values));
        for (std::size_t bin = 0; bin < 256; ++bin) {
            // An empty bin borrows its next filled one's value (above 13 bits).
            if (lowest[bin] != 0xFFFFFFFFU) EXPECT_EQ(values[256 + bin], lowest[bin]) << bits << " bits, bin " << bin;
            else EXPECT_GE(values[256 + bin], 1U << 13) << bits << " bits, bin " << bin;
        }
    }
}

}  // namespace
}  // namespace quorvelin

// Index keys choose search candidates: near-copies compared at a modulus
// must share keys there, unrelated inputs must rarely share any.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "model/screen.hpp"
#include "model/similarity_keys.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

void silent(std::string_view) {}

using Keys = std::vector<std::int64_t>;

Keys keys_of(const BandedFingerprint& banded) {
    std::array<std::int64_t, INDEX_KEYS_MAX> out{};
    const std::size_t count = index_keys(banded.view(), out);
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
// pair the search would report at 56 or above shares a key.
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
        const auto base_keys = keys_of(base);
        for (const auto& recipe : family.copies) {
            const auto copy = banded(recipe);
            const auto found = banded_score_at_least(base.view(), copy.view(), 56);
            if (!found) continue;
            ++compared;
            EXPECT_TRUE(share_a_key(base_keys, keys_of(copy))) << family.base << " and " << recipe << " score "
                                                               << int{*found};
        }
    }
    EXPECT_GE(compared, 8);  // the fixture still holds pairs that match
}

TEST_F(SimilarityKeys, UnrelatedInputsShareNoKeys) {
    std::vector<Keys> all;
    for (int seed = 10; seed < 30; ++seed) all.push_back(keys_of(banded("text:" + std::to_string(seed) + ":30000")));
    // Half-full filters share a third of their bits by chance.
    for (int seed = 1; seed < 6; ++seed) all.push_back(keys_of(banded("rand:" + std::to_string(seed) + ":1048576")));
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_FALSE(share_a_key(all[i], all[j])) << i << " " << j;
    }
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

}  // namespace
}  // namespace quorvelin

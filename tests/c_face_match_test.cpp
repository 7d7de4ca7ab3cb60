// hf_match: its score is hf_compare_banded's, its verdict follows the least
// strength asked for, and half-full filters of unrelated random inputs,
// which the score alone ranks close to near-copies, are no match.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvelin.h"
#include "support/known_answers.hpp"

namespace {

using quorvelin::testing::make_input;
using Bytes = std::vector<std::uint8_t>;

// The config is freed before the result is read, so the result must not depend on it.
Bytes banded(const Bytes& data) {
    HashConfig* config = hf_config_new();
    hf_config_set_diagnostics(config, false);
    const hf_result result = hf_hash_banded(data.data(), data.size(), config);
    hf_config_free(config);
    Bytes bytes(result.data, result.data + result.len);
    hf_result_free(result);
    return bytes;
}

// The output starts zeroed, so a failed call leaves defined values for the caller's checks to
// read.
hf_match_result matched(const Bytes& a, const Bytes& b, std::uint8_t least) {
    hf_match_result out{};
    EXPECT_EQ(hf_match(a.data(), a.size(), b.data(), b.size(), least, &out), HF_OK);
    return out;
}

TEST(CFaceMatch, VerdictFollowsStrengthAndScoreIsTheBandedScore) {
    const auto text = banded(make_input("text:4:90000"));
    const auto edited = banded(make_input("text:4:40000+text:9:900+text:4:49000:41000"));
    const auto appended = banded(make_input("text:4:90000+text:5:9000"));  // the next band
    const auto third = banded(make_input("text:4:30000"));                 // two bands away
    const auto random_a = banded(make_input("rand:1:90000"));
    const auto random_b = banded(make_input("rand:2:90000"));
    const Bytes* all[] = {&text, &edited, &appended, &third, &random_a, &random_b};
    // Runs all 36 ordered pairs, each input with itself included, so both argument orders are
    // covered, at 21 thresholds each.
    for (const Bytes* a : all) {
        for (const Bytes* b : all) {
            const int score = hf_compare_banded(a->data(), a->size(), b->data(), b->size());
            for (int least = 0; least <= 100; least += 5) {
                const hf_match_result out = matched(*a, *b, static_cast<std::uint8_t>(least));
                ASSERT_EQ(out.score, score);
                ASSERT_LE(out.strength, out.score);
                // The threshold is inclusive: strength equal to least is a match, and with least 0
                // even a pair that scores 0 matches.
                ASSERT_EQ(out.match, out.strength >= least);
            }
        }
    }
    // Equal fingerprints must reach the full 100, or the strictest threshold would reject exact
    // copies.
    EXPECT_EQ(matched(text, text, 100).strength, 100);
    EXPECT_TRUE(matched(text, edited, HF_DEFAULT_MATCH_STRENGTH).match);
    EXPECT_TRUE(matched(text, appended, HF_DEFAULT_MATCH_STRENGTH).match);
    // Two bands apart leaves nothing to compare, so the score itself is 0, although the shorter
    // text comes from the same source.
    const hf_match_result far = matched(text, third, HF_DEFAULT_MATCH_STRENGTH);
    EXPECT_FALSE(far.match);
    EXPECT_EQ(far.score, 0);
    // If each bit is set with even odds in both filters, a quarter of the positions are set in
    // both and three quarters in at least one, which gives the third. The score may therefore
    // reach 40 or more while strength has to stay at 32 or below.
    const hf_match_result unrelated = matched(random_a, random_b, HF_DEFAULT_MATCH_STRENGTH);
    EXPECT_FALSE(unrelated.match);
    EXPECT_GE(unrelated.score, 40);  // half-full filters share a third of their bits by chance
    EXPECT_LE(unrelated.strength, 32);
}

TEST(CFaceMatch, RefusedInputsLeaveAZeroResult) {
    const auto good = banded(make_input("text:1:3000"));
    const Bytes garbage(3000, 0x42);
    // Filled with nonzero values so that the zeros checked below can only have been written by
    // hf_match.
    hf_match_result out{7, 7, true};
    // With least 0 every accepted pair is a match, so a false verdict here comes from the refusal
    // and not from the threshold.
    EXPECT_EQ(hf_match(good.data(), good.size(), garbage.data(), garbage.size(), 0, &out),
              HF_ERROR_INVALID_FINGERPRINT);
    EXPECT_EQ(out.score, 0);
    EXPECT_EQ(out.strength, 0);
    EXPECT_FALSE(out.match);
    // Filled again because the refusal above has already cleared it.
    out = hf_match_result{7, 7, true};
    EXPECT_EQ(hf_match(nullptr, 5, good.data(), good.size(), 0, &out), HF_ERROR_INVALID_ARGUMENT);
    EXPECT_FALSE(out.match);
    // A valid pointer with length 0 counts as a bad argument, not as a bad fingerprint.
    EXPECT_EQ(hf_match(good.data(), 0, good.data(), good.size(), 0, &out), HF_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(hf_match(good.data(), good.size(), good.data(), good.size(), 0, nullptr), HF_ERROR_INVALID_ARGUMENT);
    // One byte short still passes the argument checks, so it must be caught when the fingerprint
    // itself is examined.
    EXPECT_EQ(hf_match(good.data(), good.size() - 1, good.data(), good.size(), 0, &out),
              HF_ERROR_INVALID_FINGERPRINT);
}

}  // namespace

/*
 * Checks the screening of many stored fingerprints against comparing them one by one. The first
 * test shows that the bound from the Jaccard value never falls below the mixed score in the
 * sampled values; the second builds one FingerprintScreen and expects its matches to equal, in
 * index, score and order, those found by calling similarity on every stored entry.
 */
#include <gtest/gtest.h>

#include <random>

#include "lib/diagnostic.hpp"
#include "lib/generate.hpp"
#include "model/screen.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

void silent(std::string_view) {}

TEST(Screen, BoundIsNeverBelowAScore) {
    std::mt19937 random(9);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    for (int k = 0; k < 200000; ++k) {
        // Some draws are exact multiples of 1/8192, ends included, where a bound that rounds
        // differently from the score would show first.
        const float jaccard = k % 7 == 0 ? static_cast<float>(random() % 8193) / 8192.0F : unit(random);
        const float entropy = k % 5 == 0 ? static_cast<float>(random() % 261) / 260.0F : unit(random);
        ASSERT_LE(mix_score(entropy, jaccard, DEFAULT_ALPHA), score_bound_for_jaccard(jaccard, DEFAULT_ALPHA));
    }
    EXPECT_EQ(score_bound_for_jaccard(1.0F, DEFAULT_ALPHA), 100);
    EXPECT_EQ(score_bound_for_jaccard(0.0F, DEFAULT_ALPHA), 30);
}

TEST(Screen, MatchesEqualFullComparison) {
    set_diagnostic_sink(&silent);
    // Families of edited copies, so that scores spread over the whole range.
    std::vector<Fingerprint> stored;
    for (int family = 0; family < 6; ++family) {
        const std::string seed = std::to_string(family);
        for (int edit = 0; edit < 8; ++edit) {
            const std::string cut = std::to_string(20000 + 1500 * edit);
            const auto data = testing::make_input("text:" + seed + ":" + cut + "+fill:2e:" + std::to_string(50 * edit) +
                                                  "+text:" + seed + ":20000:" + cut);
            stored.push_back(*generate_fingerprint(data, HashConfig{}));
        }
    }
    stored.push_back(*generate_fingerprint(testing::make_input("hex:00"), HashConfig{}));
    // Built once, after the last push_back, and then asked by every query at every threshold, so
    // an answer must not depend on earlier ones.
    const FingerprintScreen screen(stored);
    for (const auto& query : stored) {
        // Threshold 0 has to return every stored entry and 101, above the top score of 100, none.
        for (int threshold = 0; threshold <= 101; threshold += 1) {
            std::vector<std::pair<std::size_t, std::uint8_t>> expected;
            for (std::size_t i = 0; i < stored.size(); ++i) {
                const auto score = similarity(query, stored[i], DEFAULT_ALPHA);
                if (score >= threshold) expected.emplace_back(i, score);
            }
            std::vector<std::pair<std::size_t, std::uint8_t>> found;
            for (const auto& match : screen.matches(query, static_cast<std::uint8_t>(threshold), DEFAULT_ALPHA)) {
                found.emplace_back(match.index, match.score);
            }
            // Vectors are compared in order, so the screen must report its matches by rising
            // index, and each with its full score.
            ASSERT_EQ(found, expected) << "threshold " << threshold;
        }
    }
    set_diagnostic_sink(nullptr);
}

}  // namespace
}  // namespace quorvelin

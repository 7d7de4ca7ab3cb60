/*
 * Checks that the shortcuts for skipping a full fingerprint comparison decide exactly as the full
 * score would. The tests build on one another: the bound taken from the Jaccard value alone must
 * not fall below a mixed score, ReachTable must answer as that bound does for given bit counts,
 * and score_at_least must then agree with score on whole fingerprints. Inputs are drawn from
 * generators with fixed seeds or made from recipes, so a failure comes back on the next run.
 * Thresholds run past the ends of the useful range, where everything or nothing may match.
 */
#include <gtest/gtest.h>

#include <random>

#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "model/screen.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

// Swallows the diagnostics that generating fingerprints would otherwise send to the sink.
void silent(std::string_view) {}

TEST(Screen, BoundIsNeverBelowAScore) {
    std::mt19937 random(9);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    for (int k = 0; k < 200000; ++k) {
        // Every seventh draw is an exact multiple of 1/8192, with 0 and 1 both possible, because
        // rounding is most likely to go wrong on exact ratios and at the ends. The entropy below
        // gets the same treatment in steps of 1/260.
        const float jaccard = k % 7 == 0 ? static_cast<float>(random() % 8193) / 8192.0F : unit(random);
        const float entropy = k % 5 == 0 ? static_cast<float>(random() % 261) / 260.0F : unit(random);
        ASSERT_LE(mix_score(entropy, jaccard, SCORE_ALPHA), score_bound_for_jaccard(jaccard));
    }
    EXPECT_EQ(score_bound_for_jaccard(1.0F), 100);
    // With no bits shared the bound is still 30, so the filters alone cannot rule out a pair at a
    // threshold of 30 or lower.
    EXPECT_EQ(score_bound_for_jaccard(0.0F), 30);
}

// The table answers exactly what the bound says, for every threshold.
TEST(Screen, ReachTableEqualsTheBound) {
    std::mt19937 random(3);
    // 101 lies above the bound of 100 for equal filters, so there the table has to turn down even
    // a perfect pair.
    for (int threshold = 0; threshold <= 101; ++threshold) {
        const ReachTable reach(static_cast<std::uint8_t>(threshold));
        for (int k = 0; k < 20000; ++k) {
            // The first 50 rounds walk through the nearly empty filters one by one; round 0 also
            // sets b to a, which gives the pair of two empty filters.
            const std::uint32_t a = k < 50 ? static_cast<std::uint32_t>(k) : random() % (BLOOM_BITS + 1);
            const std::uint32_t b = k % 3 == 0 ? a : random() % (BLOOM_BITS + 1);
            // Two filters share the most when the smaller lies wholly inside the larger: counts of
            // 100 and 400 can reach 100/400 = 0.25 at best. Two empty filters count as equal,
            // which also avoids 0/0.
            const float most = std::max(a, b) == 0 ? 1.0F : jaccard_from_counts(std::min(a, b), std::max(a, b));
            ASSERT_EQ(reach.may_reach(a, b), score_bound_for_jaccard(most) >= threshold) << a << " " << b << " " << threshold;
            const std::uint32_t common = std::min(a, b) == 0 ? 0 : random() % (std::min(a, b) + 1);
            // The table takes the sum of both counts, not the union. With counts 300 and 200 and
            // 100 in common it is given 500, while the expected side works from the union of 400,
            // a Jaccard value of 0.25.
            ASSERT_EQ(reach.common_may_reach(common, a + b),
                      score_bound_for_jaccard(jaccard_from_counts(common, a + b - common)) >= threshold)
                << common << " of " << a << " and " << b << " at " << threshold;
        }
    }
}

TEST(Screen, MatchesEqualFullComparison) {
    set_diagnostic_sink(&silent);
    // Families of edited copies, so that scores spread over the whole range.
    std::vector<Fingerprint> stored;
    for (int family = 0; family < 6; ++family) {
        const std::string seed = std::to_string(family);
        for (int edit = 0; edit < 8; ++edit) {
            // For edit 2 the cut is 23000: that much text, 100 filler bytes, then 20000 more of
            // the same text from 23000 on. Later edits move the cut and widen the filler, so
            // copies drift apart step by step.
            const std::string cut = std::to_string(20000 + 1500 * edit);
            const auto data = testing::make_input("text:" + seed + ":" + cut + "+fill:2e:" + std::to_string(50 * edit) +
                                                  "+text:" + seed + ":20000:" + cut);
            stored.push_back(*generate_fingerprint(data, HashConfig{}));
        }
    }
    stored.push_back(*generate_fingerprint(testing::make_input("hex:00"), HashConfig{}));
    for (const auto& query : stored) {
        for (int threshold = 0; threshold <= 101; threshold += 1) {
            std::vector<std::pair<std::size_t, std::uint8_t>> expected;
            for (std::size_t i = 0; i < stored.size(); ++i) {
                const auto full = score(query, stored[i]);
                if (full >= threshold) expected.emplace_back(i, full);
            }
            std::vector<std::pair<std::size_t, std::uint8_t>> found;
            // Counted outside the loop over the stored fingerprints, since the query's count is
            // the same for each pair.
            const std::uint32_t query_bits = bit_count(query.bloom);
            for (std::size_t i = 0; i < stored.size(); ++i) {
                const auto thresholded = score_at_least(query, query_bits, stored[i], bit_count(stored[i].bloom),
                                                        static_cast<std::uint8_t>(threshold));
                // This tests whether a score is present, not whether it is nonzero: at threshold 0
                // a pair scoring 0 must still be listed.
                if (thresholded) found.emplace_back(i, *thresholded);
            }
            ASSERT_EQ(found, expected) << "threshold " << threshold;
        }
    }
    set_diagnostic_sink(nullptr);
}

// Stored fingerprints from others may carry any profile the format allows;
// thresholded comparisons stop their edit distance early and must still give
// exactly the full score whenever it reaches the threshold.
TEST(Screen, ThresholdedScoreEqualsFullScoreForAnyProfiles) {
    std::mt19937_64 random(11);
    // Builds a fingerprint without any input: each filter bit is set with the given chance in
    // percent, and each profile byte packs two values below symbols, one in each half.
    auto crafted = [&](std::size_t profile_bytes, unsigned fill_percent, unsigned symbols) {
        Fingerprint fingerprint;
        for (auto& word : fingerprint.bloom) {
            for (int bit = 0; bit < 64; ++bit) {
                if (random() % 100 < fill_percent) word |= std::uint64_t{1} << bit;
            }
        }
        fingerprint.entropy.resize(profile_bytes);
        for (auto& byte : fingerprint.entropy) {
            byte = static_cast<std::uint8_t>((random() % symbols) << 4 | (random() % symbols));
        }
        fingerprint.entropy_len = static_cast<std::uint16_t>(profile_bytes);
        return fingerprint;
    };
    for (int round = 0; round < 400; ++round) {
        const std::size_t sizes[] = {0, 1, 8, 129, 130, 700, 3000};
        const unsigned fills[] = {0, 5, 50, 100};
        // From 1 to 16, so that a value fits in four bits. With 1 the whole profile is zeros; with
        // few symbols, unrelated profiles still agree in many places.
        const unsigned symbols = 1 + static_cast<unsigned>(random() % 16);
        const Fingerprint a = crafted(sizes[random() % 7], fills[random() % 4], symbols);
        Fingerprint b = crafted(sizes[random() % 7], fills[random() % 4], symbols);
        if (round % 3 == 0) b = a;  // near copies: same filter, a few profile edits
        // The XOR changes both halves of one byte, for instance 0x43 to 0x62, so the profiles are
        // sure to differ while the filters stay equal.
        if (round % 3 == 0 && !b.entropy.empty()) b.entropy[random() % b.entropy.size()] ^= 0x21;
        const std::uint8_t full = score(a, b);
        for (int threshold = 0; threshold <= 100; ++threshold) {
            const auto thresholded = score_at_least(a, b, static_cast<std::uint8_t>(threshold));
            if (full >= threshold) {
                // Comparing with an optional makes a missing result fail here too, instead of
                // being read as a score.
                ASSERT_EQ(thresholded, std::optional<std::uint8_t>(full)) << round << " at " << threshold;
            } else {
                ASSERT_EQ(thresholded, std::nullopt) << round << " at " << threshold;
            }
        }
    }
}

}  // namespace
}  // namespace quorvelin

/*
 * Checks how much two fingerprints share beyond what chance explains, and the match decision built
 * on it. The formula comes first, on chosen counts and then on random ones against a reference in
 * long double. Next come fingerprints put together by hand, with chosen filter bits and equal
 * profiles, so that only the filters differ. Last, generated banded fingerprints go through
 * banded_match, whose verdict carries the decision, the strength and the score.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib/diagnostic.hpp"
#include "lib/generate.hpp"
#include "model/match_rule.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

void silent(std::string_view) {}

// J' straight from its definition, (J - J0) / (1 - J0), in long double.
double reference_above_chance(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    const long double n = BLOOM_BITS;
    // The caller must keep out two cases: an empty union divides by zero here, and two full
    // filters make 1 - J0 zero below.
    const long double jaccard = static_cast<long double>(c) / (x + y - c);
    // The bits two unrelated filters share on average: two with 4096 of 8192 bits share 2048, so
    // J0 is 2048 / 6144, a third.
    const long double chance = static_cast<long double>(x) * y / n;
    const long double jaccard_of_chance = chance / (x + y - chance);
    const long double above = (jaccard - jaccard_of_chance) / (1.0L - jaccard_of_chance);
    // Fewer common bits than chance would give a negative value, which counts as 0.
    return static_cast<double>(std::clamp(above, 0.0L, 1.0L));
}

TEST(MatchRule, JaccardAboveChanceCases) {
    struct Case {
        const char* what;
        std::uint32_t x, y, common;
        float expected;
    };
    // Worked for the last case: J is 300 / 600 = 0.5, chance gives 300 * 600 / 8192 = 21.97 common
    // bits, J0 is 21.97 / 878.03 = 0.025, and (0.5 - 0.025) / 0.975 is about 0.487. For the full
    // filter against a half-full one J and J0 are both 0.5, which leaves 0.
    const Case cases[] = {
        {"both filters empty", 0, 0, 0, 0.0F},
        {"one filter empty", 0, 900, 0, 0.0F},
        {"a full filter holds every bit of the other", 8192, 4096, 4096, 0.0F},
        {"both full", 8192, 8192, 8192, 0.0F},
        {"half-full filters at chance", 4096, 4096, 2048, 0.0F},
        {"half-full filters below chance", 4096, 4096, 1900, 0.0F},
        {"equal half-full filters", 4096, 4096, 4096, 1.0F},
        {"equal sparse filters", 300, 300, 300, 1.0F},
        {"a sparse filter inside another", 300, 600, 300, 0.48717F},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(jaccard_above_chance(c.x, c.y, c.common), c.expected, 5e-4) << c.what;
    }
}

TEST(MatchRule, JaccardAboveChanceEqualsItsDefinition) {
    std::mt19937 random(25);
    for (int k = 0; k < 200000; ++k) {
        const std::uint32_t x = random() % (BLOOM_BITS + 1);
        const std::uint32_t y = random() % (BLOOM_BITS + 1);
        // The common count lies between what the union allows and the smaller filter.
        const std::uint32_t least = x + y > BLOOM_BITS ? x + y - static_cast<std::uint32_t>(BLOOM_BITS) : 0;
        const std::uint32_t most = std::min(x, y);
        // With 8192 bits, counts of 6000 and 5000 must share at least 2808 and at most 5000. The +
        // 1 lets the upper end be drawn and keeps the divisor from being zero when both ends are
        // equal.
        const std::uint32_t c = least + random() % (most - least + 1);
        const float above = jaccard_above_chance(x, y, c);
        // Taking chance away can only lower a Jaccard value, as that is at most 1. Checked before
        // the skip below, so the degenerate counts are held to it as well.
        ASSERT_LE(above, jaccard_from_counts(c, x + y - c)) << x << " " << y << " " << c;
        // The reference would divide by zero here; the table of cases above covers both
        // situations.
        if (x + y - c == 0 || (x == BLOOM_BITS && y == BLOOM_BITS)) continue;
        ASSERT_NEAR(above, reference_above_chance(x, y, c), 1e-6) << x << " " << y << " " << c;
    }
}

Fingerprint with_bits(const std::vector<unsigned>& bits, std::vector<std::uint8_t> profile) {
    Fingerprint fingerprint;
    // Bit 130 is bit 2 of word 2. A bit listed twice is set once, so the filter can hold fewer
    // bits than the list has entries.
    for (const unsigned bit : bits) fingerprint.bloom[bit / 64] |= std::uint64_t{1} << (bit % 64);
    fingerprint.entropy = std::move(profile);
    // Read from the member, since profile has been moved from. The length must follow the vector's
    // size.
    fingerprint.entropy_len = static_cast<std::uint16_t>(fingerprint.entropy.size());
    return fingerprint;
}

std::vector<unsigned> random_bits(std::mt19937& random, unsigned count) {
    std::vector<unsigned> all(BLOOM_BITS);
    for (unsigned k = 0; k < BLOOM_BITS; ++k) all[k] = k;
    // Shuffling all positions and keeping the first ones gives distinct bits, so exactly count are
    // set. The count must not exceed BLOOM_BITS, or resize would append zeros.
    std::shuffle(all.begin(), all.end(), random);
    all.resize(count);
    return all;
}

// Fingerprints whose profiles are equal, as those of random data are: the
// score then rests on the filters, and the strength on how far they are
// above chance.
TEST(MatchRule, StrengthOfFilterShapes) {
    std::mt19937 random(7);
    const std::vector<std::uint8_t> flat(40, 0xFF);
    std::vector<unsigned> every(BLOOM_BITS);
    for (unsigned k = 0; k < BLOOM_BITS; ++k) every[k] = k;
    const auto half = random_bits(random, 4096);
    const auto other_half = random_bits(random, 4096);
    auto near_half = half;
    // Keeps 3700 of the 4096 bits and adds 300 drawn from the whole filter. Some of these may be
    // set already, so the result has between 3700 and 4000 bits.
    near_half.resize(3700);
    const auto near_extra = random_bits(random, 300);
    near_half.insert(near_half.end(), near_extra.begin(), near_extra.end());
    const auto sparse = random_bits(random, 700);
    auto sparse_copy = sparse;
    // 560 of the 700 bits and no others: a Jaccard value of 0.8.
    sparse_copy.resize(560);

    struct Case {
        const char* what;
        std::vector<unsigned> a, b;
        bool match;
    };
    const Case cases[] = {
        {"full filter against a half-full one", every, half, false},
        {"unrelated half-full filters", half, other_half, false},
        {"empty filters", {}, {}, false},
        {"a half-full filter against itself", half, half, true},
        {"half-full near-copies", half, near_half, true},
        {"sparse near-copies", sparse, sparse_copy, true},
    };
    for (const Case& c : cases) {
        const Fingerprint a = with_bits(c.a, flat);
        const Fingerprint b = with_bits(c.b, flat);
        const std::uint8_t strength = match_strength(a, b);
        // Strength may lower a score but not raise it.
        EXPECT_LE(strength, score(a, b)) << c.what;
        EXPECT_EQ(strength >= DEFAULT_MATCH_STRENGTH, c.match)
            << c.what << ": strength " << int(strength) << ", score " << int(score(a, b));
    }
}

// Real inputs: text encodings of random bytes fill half their filters and
// have equal profiles, so unrelated ones score near the default threshold
// of the score; above chance they share nothing.
TEST(MatchRule, RandomBytesAsHexTextAreNoMatch) {
    set_diagnostic_sink(&silent);
    std::vector<BandedFingerprint> hex;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        // As xxd -p writes them: 30 bytes a line.
        const auto bytes = testing::make_input("rand:" + std::to_string(seed) + ":10020");
        std::string text;
        // 10020 is 334 times 30, so the last line is full too and to_hex does not read past the
        // end; another length must stay a multiple of 30. Each text has 334 * 61 = 20374 bytes, so
        // all twelve fall into the same band and their fine halves are compared.
        for (std::size_t at = 0; at < bytes.size(); at += 30) text += testing::to_hex(&bytes[at], 30) + "\n";
        hex.push_back(*generate_banded(std::vector<std::uint8_t>(text.begin(), text.end()), HashConfig{}));
    }
    int highest_score = 0;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        for (std::size_t j = i + 1; j < hex.size(); ++j) {
            const MatchVerdict verdict = banded_match(hex[i].view(), hex[j].view(), DEFAULT_MATCH_STRENGTH);
            EXPECT_FALSE(verdict.match) << i << " " << j << ": strength " << int(verdict.strength);
            // The verdict must agree with the functions that compute each value alone.
            EXPECT_EQ(verdict.score, banded_score(hex[i], hex[j]));
            EXPECT_EQ(verdict.strength, banded_match_strength(hex[i].view(), hex[j].view()));
            highest_score = std::max<int>(highest_score, verdict.score);
        }
    }
    // Keeps the test meaningful: at least one pair has to score this high while none matches.
    EXPECT_GE(highest_score, 45);  // the score alone sees much in common
}

TEST(MatchRule, EditedTextsMatchAndFarSizesDoNot) {
    set_diagnostic_sink(&silent);
    const auto original = *generate_banded(testing::make_input("text:3:60000"), HashConfig{});
    const auto edited =
        *generate_banded(testing::make_input("text:3:30000+fill:2e:300+text:3:29000:31000"), HashConfig{});
    const auto quarter = *generate_banded(testing::make_input("text:3:15000"), HashConfig{});
    const MatchVerdict near = banded_match(original.view(), edited.view(), DEFAULT_MATCH_STRENGTH);
    EXPECT_TRUE(near.match) << "strength " << int(near.strength) << ", score " << int(near.score);
    // 15,000 bytes are in band 4 and 60,000 at least two bands higher, so no halves meet and both
    // values are 0.
    const MatchVerdict far = banded_match(original.view(), quarter.view(), DEFAULT_MATCH_STRENGTH);
    EXPECT_FALSE(far.match);
    EXPECT_EQ(far.strength, 0);
    EXPECT_EQ(far.score, 0);
    // The threshold is inclusive: asked for 0, even a strength of 0 is a match.
    EXPECT_TRUE(banded_match(original.view(), quarter.view(), 0).match);
}

}  // namespace
}  // namespace quorvelin

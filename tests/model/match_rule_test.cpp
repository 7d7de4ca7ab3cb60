/*
 * Tests the rules that decide whether two fingerprints match. A score alone is not enough, since
 * well-filled filters share many bits by chance, so a match also needs the common bits to exceed
 * chance by a number of standard deviations. The tests go from that number, checked against its
 * definition, to verdicts on made-up filters, then to fingerprints of generated inputs, and end
 * with the separate rule for executables, which joins a content verdict and a code verdict.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "model/match_rule.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

// Drops diagnostics; the tests that generate fingerprints install it before their first one.
void silent(std::string_view) {}

// The significance from its definition, in long double: (c - mean) / spread
// of the hypergeometric count.
long double reference_significance(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    // Being a long double, n carries the products below into floating point, where four factors of
    // up to 8192 would overflow 32 bits. Neither count may be 0 or n, as the variance is then 0
    // and the division has no meaning; the caller sorts those out first.
    const long double n = BLOOM_BITS;
    const long double mean = static_cast<long double>(x) * y / n;
    const long double variance = static_cast<long double>(x) * y * (n - x) * (n - y) / (n * n * (n - 1));
    return (c - mean) / std::sqrt(variance);
}

TEST(MatchRule, SignificanceCases) {
    struct Case {
        const char* what;
        std::uint32_t x, y, common;
        std::uint32_t expected;
    };
    // For two half-full filters the mean is 4096 * 4096 / 8192 = 2048 and the spread 22.63. So 133
    // bits more is 5.88 deviations and gives 5, 136 more is 6.01 and gives 6, and full agreement
    // is 2048 / 22.63 = 90.5. For 600 and 600 the mean is 43.9 and the spread 6.14, so 500 common
    // bits give 74. With an empty or full filter the common count is forced, and the answer is 0.
    const Case cases[] = {
        {"both filters empty", 0, 0, 0, 0},
        {"one filter empty", 0, 900, 0, 0},
        {"a full filter holds every bit of the other", 8192, 4096, 4096, 0},
        {"both full", 8192, 8192, 8192, 0},
        {"half-full filters at chance", 4096, 4096, 2048, 0},
        {"half-full filters below chance", 4096, 4096, 1900, 0},
        {"half-full filters 5.9 deviations above chance", 4096, 4096, 2048 + 133, 5},
        {"half-full filters 6.0 deviations above chance", 4096, 4096, 2048 + 136, 6},
        {"equal half-full filters: sqrt(8191)", 4096, 4096, 4096, 90},
        {"sparse near-copies", 600, 600, 500, 74},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chance_significance(c.x, c.y, c.common), c.expected) << c.what;
    }
}

// Whole standard deviations exactly, over the whole range of counts,
// including values that fall just either side of a whole number.
TEST(MatchRule, SignificanceEqualsItsDefinition) {
    std::mt19937 random(25);
    for (int k = 0; k < 300000; ++k) {
        const std::uint32_t x = random() % (BLOOM_BITS + 1);
        const std::uint32_t y = random() % (BLOOM_BITS + 1);
        // The common count lies between what the union allows and the smaller filter.
        const std::uint32_t least = x + y > BLOOM_BITS ? x + y - static_cast<std::uint32_t>(BLOOM_BITS) : 0;
        const std::uint32_t most = std::min(x, y);
        // Both ends can be drawn. Two filters of 5,000 bits must share at least 10,000 - 8,192 =
        // 1,808 and can share at most 5,000; a count outside that range could not come from real
        // filters.
        const std::uint32_t c = least + random() % (most - least + 1);
        const std::uint32_t found = chance_significance(x, y, c);
        // These have no spread, so they are checked and left before the reference would divide by
        // zero.
        if (x == 0 || y == 0 || x == BLOOM_BITS || y == BLOOM_BITS) {
            ASSERT_EQ(found, 0U) << x << " " << y << " " << c;
            continue;
        }
        const long double z = reference_significance(x, y, c);
        if (z <= 0) {
            ASSERT_EQ(found, 0U) << x << " " << y << " " << c;
        } else if (std::abs(z - std::round(z)) > 1e-9L) {
            // The reference is not trusted within 1e-9 of a whole number, where its own rounding
            // could change the floor.
            ASSERT_EQ(found, static_cast<std::uint32_t>(std::floor(z))) << x << " " << y << " " << c;
        }
    }
}

// Fills the members directly, so entropy_len has to be set here to agree with the profile. Bit 700
// goes to word 10, position 60. A bit listed twice is set once, which the near-copy below depends
// on.
Fingerprint with_bits(const std::vector<unsigned>& bits, std::vector<std::uint8_t> profile) {
    Fingerprint fingerprint;
    for (const unsigned bit : bits) fingerprint.bloom[bit / 64] |= std::uint64_t{1} << (bit % 64);
    fingerprint.entropy = std::move(profile);
    fingerprint.entropy_len = static_cast<std::uint16_t>(fingerprint.entropy.size());
    return fingerprint;
}

// Shuffling all bit numbers and keeping the first few gives distinct bits, so the filter has
// exactly count bits set. The count must not exceed BLOOM_BITS, or resize would append zeros. The
// C++ standard does not fix what std::shuffle draws, so the sets may differ between standard
// libraries.
std::vector<unsigned> random_bits(std::mt19937& random, unsigned count) {
    std::vector<unsigned> all(BLOOM_BITS);
    for (unsigned k = 0; k < BLOOM_BITS; ++k) all[k] = k;
    std::shuffle(all.begin(), all.end(), random);
    all.resize(count);
    return all;
}

// Fingerprints whose profiles are equal, as those of random data are: the
// score then rests on the filters alone.
TEST(MatchRule, VerdictOnFilterShapes) {
    // One generator feeds all the sets, so adding or moving a call changes the sets drawn after
    // it.
    std::mt19937 random(7);
    const std::vector<std::uint8_t> flat(40, 0xFF);
    const auto every = random_bits(random, BLOOM_BITS);
    const auto half = random_bits(random, 4096);
    const auto fuller = random_bits(random, 5200);
    auto near_half = half;
    // Keeps 3,700 of the 4,096 bits and adds 300 drawn from the whole range. Some of those may
    // already be set, so the result has at most 4,000 bits.
    near_half.resize(3700);
    const auto extra = random_bits(random, 300);
    near_half.insert(near_half.end(), extra.begin(), extra.end());
    const auto sparse = random_bits(random, 700);
    const auto other_sparse = random_bits(random, 700);
    auto sparse_copy = sparse;
    // Keeps 560 of the 700 bits, so the copy is a true subset with four fifths of the original.
    sparse_copy.resize(560);

    struct Case {
        const char* what;
        std::vector<unsigned> a, b;
        bool score_reaches;  // the score alone reaches LOW_SCORE
        bool match;
    };
    // The rows with true and false matter most: the score passes but the match must fail. A full
    // filter holds all 4,096 bits of the half-full one, yet that was certain beforehand and has
    // significance 0. Two empty filters also score high enough and are refused for the same
    // reason.
    const Case cases[] = {
        {"full filter against a half-full one", every, half, true, false},
        {"unrelated fuller than half filters", fuller, random_bits(random, 5200), true, false},
        {"unrelated half-full filters", half, random_bits(random, 4096), true, false},
        {"unrelated sparse filters", sparse, other_sparse, false, false},
        {"empty filters", {}, {}, true, false},
        {"a half-full filter against itself", half, half, true, true},
        {"half-full near-copies", half, near_half, true, true},
        {"sparse near-copies", sparse, sparse_copy, true, true},
    };
    // The lowest least score the rule is offered with (-t 44 -s 6), where
    // chance alone reaches it for dense filters.
    constexpr std::uint8_t LOW_SCORE = 44;
    for (const Case& c : cases) {
        const Fingerprint a = with_bits(c.a, flat);
        const Fingerprint b = with_bits(c.b, flat);
        const MatchVerdict verdict = match_verdict(a, b, LOW_SCORE, MATCH_SIGNIFICANCE);
        // The verdict must carry the same score as the plain function, whether or not the pair
        // matches.
        EXPECT_EQ(verdict.score, score(a, b)) << c.what;
        EXPECT_EQ(verdict.score >= LOW_SCORE, c.score_reaches) << c.what << ": score " << int(verdict.score);
        EXPECT_EQ(verdict.match, c.match) << c.what << ": significance " << verdict.significance;
        // Least values of 0 and 0 accept all these pairs, so both limits are inclusive and
        // significance 0 is not refused as such.
        EXPECT_TRUE(match_verdict(a, b, 0, 0).match) << c.what;
    }
}

// Real inputs: text encodings of random bytes, as xxd -p writes them, fill
// more than half their filters and have equal profiles, so unrelated ones
// score in the fifties; above chance they share nothing.
TEST(MatchRule, RandomBytesAsHexTextAreNoMatch) {
    set_diagnostic_sink(&silent);
    std::vector<BandedFingerprint> hex;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        // The length is a multiple of 30: 10,020 bytes make 334 full lines, so the fixed 30 bytes
        // read for each line stay inside the buffer. With 60 digits and a line end each, the text
        // is 20,374 characters.
        const auto bytes = testing::make_input("rand:" + std::to_string(seed) + ":10020");
        std::string text;
        for (std::size_t at = 0; at < bytes.size(); at += 30) text += testing::to_hex(&bytes[at], 30) + "\n";
        hex.push_back(*generate_banded(std::vector<std::uint8_t>(text.begin(), text.end()), HashConfig{}));
    }
    int highest_score = 0;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        // Starting after i takes each of the 66 pairs once and does not compare an input with
        // itself.
        for (std::size_t j = i + 1; j < hex.size(); ++j) {
            const MatchVerdict verdict = banded_match(hex[i].view(), hex[j].view(), DEFAULT_MATCH_SCORE,
                                                      MATCH_SIGNIFICANCE);
            EXPECT_FALSE(verdict.match) << i << " " << j << ": significance " << verdict.significance;
            EXPECT_EQ(verdict.score, banded_score(hex[i].view(), hex[j].view()));
            highest_score = std::max<int>(highest_score, verdict.score);
        }
    }
    EXPECT_GE(highest_score, DEFAULT_MATCH_SCORE);  // the score alone would report them
}

TEST(MatchRule, EditedTextsMatchAndFarSizesDoNot) {
    set_diagnostic_sink(&silent);
    const auto original = *generate_banded(testing::make_input("text:3:60000"), HashConfig{});
    const auto edited =
        *generate_banded(testing::make_input("text:3:30000+fill:2e:300+text:3:29000:31000"), HashConfig{});
    // A quarter of the original's length puts the two too far apart in size to be compared, which
    // the rule reports as score 0 and significance 0.
    const auto quarter = *generate_banded(testing::make_input("text:3:15000"), HashConfig{});
    const MatchVerdict near = banded_match(original.view(), edited.view(), DEFAULT_MATCH_SCORE, MATCH_SIGNIFICANCE);
    EXPECT_TRUE(near.match) << "significance " << near.significance << ", score " << int(near.score);
    const MatchVerdict far = banded_match(original.view(), quarter.view(), DEFAULT_MATCH_SCORE, MATCH_SIGNIFICANCE);
    EXPECT_FALSE(far.match);
    EXPECT_EQ(far.significance, 0U);
    EXPECT_EQ(far.score, 0);
    // No comparison counts as plain zeros here: limits of 0 and 0 still accept the pair, and
    // asking for a single deviation refuses it. This differs from containment, where contained
    // refuses such a pair even at 0 and 0.
    EXPECT_TRUE(banded_match(original.view(), quarter.view(), 0, 0).match);
    EXPECT_FALSE(banded_match(original.view(), quarter.view(), 0, 1).match);
}

// Each half of the executables rule at its edges: the content half alone,
// the code half alone, the code half only when both streams reach the least
// length, and a pair short of every edge.
TEST(MatchRule, ExecutablesRuleAtItsEdges) {
    // The match flag is false in all the verdicts made here, including those in rows that expect a
    // match. The executables rule therefore has to work from score and significance and cannot
    // lean on the flag.
    const auto verdict = [](std::uint8_t score, std::uint32_t significance) {
        return MatchVerdict{false, score, significance};
    };
    const MatchVerdict none = verdict(0, 0);
    const std::uint64_t enough = EXECUTABLE_LEAST_CODE;
    // Rows that expect a match sit exactly on the least values, and their neighbours fall one
    // point, one deviation or one byte short while the other value is generous. A limit changed
    // from inclusive to exclusive, or moved by one, so fails a row.
    struct Case {
        const char* name;
        MatchVerdict content;
        MatchVerdict code;
        std::uint64_t first_stream;
        std::uint64_t second_stream;
        bool match;
    } const cases[] = {
        {"content at both least values", verdict(EXECUTABLE_CONTENT_SCORE, EXECUTABLE_CONTENT_SIGNIFICANCE), none, 0, 0,
         true},
        {"content a point short", verdict(EXECUTABLE_CONTENT_SCORE - 1, 99), none, enough, enough, false},
        {"content a deviation short", verdict(99, EXECUTABLE_CONTENT_SIGNIFICANCE - 1), none, enough, enough, false},
        {"default rule's content pair short of 16 deviations", verdict(DEFAULT_MATCH_SCORE, MATCH_SIGNIFICANCE), none,
         enough, enough, false},
        {"code at both least values", none, verdict(EXECUTABLE_CODE_SCORE, EXECUTABLE_CODE_SIGNIFICANCE), enough,
         enough, true},
        {"code a point short", none, verdict(EXECUTABLE_CODE_SCORE - 1, 99), enough, enough, false},
        {"code a deviation short", none, verdict(99, EXECUTABLE_CODE_SIGNIFICANCE - 1), enough, enough, false},
        {"code with the first stream a byte short", none, verdict(100, 99), enough - 1, enough, false},
        {"code with the second stream a byte short", none, verdict(100, 99), enough, enough - 1, false},
        {"content decides whatever the streams", verdict(100, 99), none, 1, 1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(executables_match(c.content, c.code, c.first_stream, c.second_stream), c.match) << c.name;
        // Swapping the stream lengths must not change the answer, as the code half needs both to
        // be long enough and the content half looks at neither.
        EXPECT_EQ(executables_match(c.content, c.code, c.second_stream, c.first_stream), c.match) << c.name;
    }
}

}  // namespace
}  // namespace quorvelin

/*
 * Tests how much of one input lies inside another, judged by the bits their Bloom filters share
 * and by how far that sharing exceeds chance. The first tests fix the arithmetic with hand-worked
 * tables and with references written straight from the definitions. The later ones build
 * fingerprints from text recipes and compare them by three routes: fingerprint against
 * fingerprint, fingerprint against raw bytes, and many known fingerprints against one input. These
 * routes are held to one another, so a faster path has to reproduce the result of the plainer one.
 * Tests that generate fingerprints run in a fixture that installs its own diagnostic sink first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "model/containment.hpp"
#include "support/filter_bits.hpp"
#include "support/known_answers.hpp"
#include "support/plain_reference.hpp"

namespace quorvelin {
namespace {

using testing::bits_of;
using testing::make_input;

// Accepts a message and drops it, so that diagnostics raised while fingerprints are generated do
// not mix with the test output.
void silent(std::string_view) {}

// The sink is set outside the fixture object, so SetUp has to install it before the test body
// generates anything, and TearDown hands over nullptr so that silent does not stay in place for
// the tests that follow.
class Containing : public ::testing::Test {
protected:
    void SetUp() override { set_diagnostic_sink(&silent); }
    void TearDown() override { set_diagnostic_sink(nullptr); }
};

// Throws instead of returning an empty result, so a recipe that yields no fingerprint ends the
// test with the recipe's name in the message. Callers can therefore use the value without checking
// it.
BandedFingerprint banded_of(const std::string& recipe) {
    auto banded = generate_banded(make_input(recipe), HashConfig{});
    if (!banded) throw std::runtime_error("no banded fingerprint for " + recipe);
    return std::move(banded).value();
}

// The order of the list does not matter, and an empty list gives a filter with no bit set, which
// the empty-filter case below relies on.
BloomFilter filter_of(const std::vector<unsigned>& bits) {
    BloomFilter filter;
    for (const unsigned bit : bits) filter.set(bit);
    return filter;
}

// The second argument is a count, not an end: bit_range(100, 300) is bits 100 to 399, and
// bit_range(5, 10) is bits 5 to 14.
std::vector<unsigned> bit_range(unsigned first, unsigned count) {
    std::vector<unsigned> bits(count);
    for (unsigned k = 0; k < count; ++k) bits[k] = first + k;
    return bits;
}

// The side with fewer set bits is taken as the part, and the share is the percentage of its bits
// that the other side also has. Input lengths matter when the bit counts are equal. The first two
// rows give the part the greater length, so a version that went by length first would fail them.
TEST(Containment, FilterContainmentCases) {
    struct Case {
        const char* what;
        std::vector<unsigned> a;
        std::uint64_t a_length;
        std::vector<unsigned> b;
        std::uint64_t b_length;
        Inside inside;
        std::uint8_t share;
    };
    // Worked shares: bits 0 to 9 and 5 to 14 have 5 to 9 in common, 5 of 10, so 50. Bits 0 to 2
    // and 1 to 9 have 1 and 2 in common, 2 of 3 or 66.7 percent, reported as 66. With equal
    // counts, lengths 50 and 40 make the second the part, while 50 and 50 fall to the first. The
    // empty filter must give 0 and not divide by its own count of zero.
    const Case cases[] = {
        {"a inside b", bit_range(0, 300), 900, bit_range(0, 3000), 100, Inside::FirstInSecond, 100},
        {"b inside a", bit_range(0, 3000), 100, bit_range(100, 300), 900, Inside::SecondInFirst, 100},
        {"equal counts: the shorter input", bit_range(0, 10), 50, bit_range(5, 10), 40, Inside::SecondInFirst, 50},
        {"equal counts and lengths: the first", bit_range(0, 10), 50, bit_range(5, 10), 50, Inside::FirstInSecond, 50},
        {"two thirds are rounded down", bit_range(0, 3), 1, bit_range(1, 9), 1, Inside::FirstInSecond, 66},
        {"an empty filter holds nothing", {}, 1, bit_range(0, 100), 1, Inside::FirstInSecond, 0},
        {"disjoint", bit_range(0, 100), 1, bit_range(100, 200), 1, Inside::FirstInSecond, 0},
    };
    for (const Case& c : cases) {
        const BloomFilter a = filter_of(c.a);
        const BloomFilter b = filter_of(c.b);
        // The modulus takes no part in the expected values; it is handed in as 64 and must come
        // back unchanged in the result.
        const Containment found = filter_containment(a.words(), c.a_length, b.words(), c.b_length, 64);
        EXPECT_EQ(found.inside, c.inside) << c.what;
        EXPECT_EQ(found.share, c.share) << c.what;
        EXPECT_EQ(found.modulus, 64U) << c.what;
        // Significance must be the same number that chance_significance gives for the two bit
        // counts and the common count, so the two functions have to change together.
        EXPECT_EQ(found.significance, chance_significance(bit_count(a.words()), bit_count(b.words()),
                                                          common_bit_count(a.words(), b.words())))
            << c.what;
    }
}

// A feature sets five bits, so by chance it is found present with probability (set bits / 8192)^5.
// The rows at 159 and 160 lie either side of six deviations: 59 / 9.84 is 5.99 and gives 5, 60 /
// 9.84 is 6.10 and gives 6. The count of 9999 is cut to 3200, and 3100 / 9.84 gives 314. Empty and
// full filters and zero features have no spread to divide by and must give 0.
TEST(Containment, FeatureSignificanceCases) {
    struct Case {
        const char* what;
        std::uint64_t features, present;
        std::uint32_t filter_bits;
        std::uint32_t expected;
    };
    // With half the filter set, q = 2^-5: 3,200 features give a mean of 100
    // and a spread of sqrt(96.875) = 9.84.
    const Case cases[] = {
        {"an empty filter", 1000, 1000, 0, 0},
        {"a full filter", 1000, 1000, 8192, 0},
        {"no features", 0, 0, 4096, 0},
        {"at the mean", 3200, 100, 4096, 0},
        {"below the mean", 3200, 50, 4096, 0},
        {"5.99 deviations", 3200, 159, 4096, 5},
        {"6.10 deviations", 3200, 160, 4096, 6},
        {"more present than features counts as all", 3200, 9999, 4096, 314},
        {"every feature of a sparse filter present", 100, 100, 1000, 1920},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(feature_significance(c.features, c.present, c.filter_bits), c.expected) << c.what;
    }
}

// Whole standard deviations of the binomial count exactly, with the chance
// of a window rounded up to a multiple of 2^-32 as stated.
TEST(Containment, FeatureSignificanceEqualsItsDefinition) {
    // A fixed seed makes a failing triple come back on the next run.
    std::mt19937_64 random(34);
    for (int k = 0; k < 200000; ++k) {
        // Runs from 1 to BLOOM_BITS - 1. Leaving out the empty and the full filter keeps q
        // strictly between 0 and 1, so the square root below is not zero.
        const auto x = static_cast<std::uint32_t>(1 + random() % (BLOOM_BITS - 1));
        const std::uint64_t n = 1 + random() % (std::uint64_t{1} << 20);
        // Ranges from 0 to n inclusive, so both no feature present and all features present can be
        // drawn.
        const std::uint64_t p = random() % (n + 1);
        // The fifth power comes close to 2^65 for a nearly full filter, which is more than 64 bits
        // hold.
        __extension__ const unsigned __int128 x5 = static_cast<unsigned __int128>(x) * x * x * x * x;
        // Dividing by 8192^5 = 2^65 and scaling by 2^32 leaves a shift by 33. Adding 2^33 - 1
        // beforehand rounds up, so even x = 1 gives one unit instead of a chance of zero. For x =
        // 4096 the power is 2^60, which gives 2^27 units, or q = 2^-5.
        const auto units = static_cast<std::uint64_t>((x5 + ((static_cast<unsigned __int128>(1) << 33) - 1)) >> 33);
        const long double q = std::ldexp(static_cast<long double>(units), -32);
        // Since q is a long double, p is converted before the subtraction, and a count below the
        // mean comes out negative instead of wrapping round.
        const long double z = (p - n * q) / std::sqrt(n * q * (1 - q));
        const std::uint32_t found = feature_significance(n, p, x);
        // Counts at or below the mean are reported as 0, so a result of 0 does not tell how far
        // below chance the count was.
        if (z <= 0) {
            ASSERT_EQ(found, 0U) << x << " " << n << " " << p;
        } else if (std::abs(z - std::round(z)) > 1e-9L) {
            // Values within 1e-9 of a whole number are left unjudged, because rounding in the long
            // double reference could put its floor on the wrong side there.
            ASSERT_EQ(found, static_cast<std::uint32_t>(std::floor(z))) << x << " " << n << " " << p;
        }
    }
}

// The tally from its definition: every tested window whose hash triggers, its
// bits as a filter of that window alone, counted once each.
FeatureTally plain_tally(const std::vector<std::uint8_t>& data, std::uint64_t modulus, const BloomFilter& filter) {
    // Keyed by the bits and not by the bytes, so a window that occurs again, or another window
    // that sets the same bits, adds nothing to the count.
    std::set<std::vector<unsigned>> windows;
    BuzHash hash;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The hash takes in each byte before the test below can skip the position, since later
        // windows depend on the bytes rolled in earlier.
        hash.roll(normalize_byte(data[i]));
        // The window ending at i starts at i + 1 - WINDOW_SIZE. The first one tested ends at i =
        // WINDOW_SIZE and so starts at byte 1; the window starting at byte 0 is passed over,
        // trigger or not. A fast version that tested it would count one feature more on some
        // inputs.
        if (i < WINDOW_SIZE || !hash.is_trigger(modulus)) continue;
        std::vector<std::uint8_t> window(WINDOW_SIZE);
        // The window is normalized in the same way as the bytes fed to the hash, so the filter
        // bits and the trigger describe the same data.
        for (std::size_t k = 0; k < WINDOW_SIZE; ++k) window[k] = normalize_byte(data[i + 1 - WINDOW_SIZE + k]);
        BloomFilter one;
        one.insert(window);
        windows.insert(bits_of(one));
    }
    FeatureTally tally;
    tally.features = windows.size();
    tally.scanned = plain_scan_features(data, modulus);
    for (const auto& bits : windows) {
        // A window counts as present when all its bits are in the filter. One missing bit is
        // enough to drop it, and then none of its bits reach found, which therefore stays within
        // the filter.
        if (!std::all_of(bits.begin(), bits.end(), [&](unsigned bit) { return filter.test(bit); })) continue;
        ++tally.present;
        for (const unsigned bit : bits) tally.found.set(bit);
    }
    return tally;
}

TEST_F(Containing, TallyEqualsPlainTally) {
    const BloomFilter known = BloomFilter::from_words(banded_of("text:1:30000+rand:2:20000").fine.bloom);
    // The recipes cover data wholly in the known input, a block given twice so that its windows
    // must be counted once, data mixed with foreign bytes, long runs of one byte, wholly foreign
    // data and a very short input.
    for (const char* recipe : {"text:1:30000", "text:1:10000+text:1:10000+rand:3:5000", "rand:2:20000:3000",
                               "fill:00:5000+text:1:2000", "rand:4:40000", "fill:20:100"}) {
        for (std::uint64_t modulus : {16, 64}) {
            SCOPED_TRACE(std::string(recipe) + " at " + std::to_string(modulus));
            const auto data = make_input(recipe);
            const FeatureTally fast = tally_features(data, modulus, known.words());
            const FeatureTally plain = plain_tally(data, modulus, known);
            EXPECT_EQ(fast.features, plain.features);
            EXPECT_EQ(fast.present, plain.present);
            EXPECT_EQ(fast.scanned, plain.scanned);
            EXPECT_EQ(fast.found, plain.found);
        }
    }
}

// Parts and wholes found either way round, at the finest modulus both carry;
// unrelated inputs of the same kinds far below the rule; bands two apart
// compare nothing.
TEST_F(Containing, BandedPartsAndWholes) {
    // 60,000 bytes are in band 6, 30,000 in band 5, 10,000 in band 4.
    struct Case {
        const char* a;
        const char* b;
        Inside inside;  // Inside::Neither for unrelated pairs
        std::uint64_t modulus;
    };
    // The last column follows from the bands. A pair of 60,000-byte inputs, or one of 60,000 and
    // one of 30,000, meets at 64. Once the whole grows to 80,000 bytes or more, the finest modulus
    // it shares with 60,000 bytes is 128.
    const Case cases[] = {
        {"text:1:60000", "text:1:30000", Inside::SecondInFirst, 64},
        {"text:1:30000:30000", "text:1:60000", Inside::FirstInSecond, 64},
        {"text:1:60000", "text:1:60000+rand:5:40000", Inside::FirstInSecond, 128},
        {"text:7:20000+text:1:60000", "text:1:60000", Inside::SecondInFirst, 128},
        {"text:1:60000", "fill:00:30000+text:1:60000", Inside::FirstInSecond, 128},
        {"rand:2:60000", "rand:3:60000", Inside::Neither, 64},
        {"rand:2:60000", "rand:3:30000", Inside::Neither, 64},
        {"text:1:60000", "text:2:40000", Inside::Neither, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " against " + c.b);
        const auto a = banded_of(c.a);
        const auto b = banded_of(c.b);
        const Containment found = banded_containment(a.view(), b.view());
        // Swapping the arguments must change nothing but the side that is named as the part.
        const Containment swapped = banded_containment(b.view(), a.view());
        EXPECT_EQ(found.modulus, c.modulus);
        EXPECT_EQ(swapped.modulus, c.modulus);
        EXPECT_EQ(found.share, swapped.share);
        EXPECT_EQ(found.significance, swapped.significance);
        // This holds for the unrelated pairs too, so at least one order still names a side for
        // them. Inside::Neither in the table therefore means that the rule refuses the pair, not
        // that found.inside has that value.
        EXPECT_NE(found.inside, swapped.inside);
        if (c.inside == Inside::Neither) {
            EXPECT_LT(found.significance, MATCH_SIGNIFICANCE);
            EXPECT_FALSE(contained(found, CONTAINMENT_SHARE, CONTAINMENT_SIGNIFICANCE));
        } else {
            EXPECT_EQ(found.inside, c.inside);
            EXPECT_GE(found.share, 95);
            EXPECT_TRUE(contained(found, CONTAINMENT_SHARE, CONTAINMENT_SIGNIFICANCE));
        }
    }
    // Bands 6 and 4 have no modulus in common, so there is nothing to compare and all numbers are
    // zero. Even thresholds of 0 and 0 do not make such a pair count as contained.
    const Containment far = banded_containment(banded_of("text:1:60000").view(), banded_of("text:1:10000").view());
    EXPECT_EQ(far.inside, Inside::Neither);
    EXPECT_EQ(far.share, 0);
    EXPECT_EQ(far.significance, 0U);
    EXPECT_EQ(far.modulus, 0U);
    EXPECT_FALSE(contained(far, 0, 0));
}

// An input no longer than the known one and in its band is scanned at the
// modulus its own fingerprint's finer half has: the bytes then give what the
// two fingerprints give.
TEST_F(Containing, BytesOfTheSameBandEqualFingerprints) {
    const auto known = banded_of("text:1:60000");
    for (const char* recipe :
         {"text:1:50000", "text:1:45000:10000", "text:1:20000+rand:6:25000", "rand:4:55000", "text:1:60000"}) {
        SCOPED_TRACE(recipe);
        const auto data = make_input(recipe);
        const auto input = banded_of(recipe);
        // The equality below rests on both being in one band, so a recipe that drifts into another
        // band stops the test here instead of failing with puzzling numbers.
        ASSERT_EQ(input.band, known.band);
        const Containment from_bytes = bytes_containment(known.view(), data);
        const Containment from_fingerprints = banded_containment(known.view(), input.view());
        // The known fingerprint is the first side and the bytes are the second. The last recipe
        // equals the known input, and there too the bytes are named as the part.
        EXPECT_EQ(from_bytes.inside, Inside::SecondInFirst);
        EXPECT_EQ(from_bytes.share, from_fingerprints.share);
        EXPECT_EQ(from_bytes.significance, from_fingerprints.significance);
        EXPECT_EQ(from_bytes.modulus, from_fingerprints.modulus);
    }
}

// Across sizes: small parts of a known input, and a small known input in
// containers up to a hundred times its size; unrelated inputs of the same
// kinds are far below the rule.
TEST_F(Containing, BytesAcrossSizes) {
    struct Case {
        const char* known;
        const char* input;
        Inside inside;  // Inside::Neither for unrelated pairs
    };
    // The side depends on which input is larger: with 200,000 known bytes the input is the part,
    // with 8,000 known bytes inside some 400,000 to 808,000 the known one is. The unrelated rows
    // repeat both proportions with other seeds.
    const Case cases[] = {
        {"text:1:200000", "text:1:20000", Inside::SecondInFirst},
        {"text:1:200000", "text:1:50000:100000", Inside::SecondInFirst},
        {"text:1:200000", "text:1:50000:150000", Inside::SecondInFirst},
        {"text:3:8000", "rand:9:400000+text:3:8000+rand:10:400000", Inside::FirstInSecond},
        {"text:3:8000", "text:8:400000+text:3:8000+fill:00:400000", Inside::FirstInSecond},
        {"rand:3:8000", "text:8:400000+rand:3:8000", Inside::FirstInSecond},
        {"text:1:200000", "text:2:20000", Inside::Neither},
        {"rand:1:200000", "rand:2:50000", Inside::Neither},
        {"text:3:8000", "rand:9:800000", Inside::Neither},
        {"text:3:8000", "text:8:800000", Inside::Neither},
        {"rand:3:8000", "rand:9:800000", Inside::Neither},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.known) + " against " + c.input);
        const auto known = banded_of(c.known);
        const Containment found = bytes_containment(known.view(), make_input(c.input));
        // The bytes are scanned at the modulus of the known fingerprint's band, however much
        // longer or shorter the input is. That is what lets sizes be compared that two
        // fingerprints could not bridge.
        EXPECT_EQ(found.modulus, band_modulus(known.band));
        if (c.inside == Inside::Neither) {
            EXPECT_LT(found.significance, MATCH_SIGNIFICANCE);
            EXPECT_FALSE(contained(found, CONTAINMENT_SHARE, CONTAINMENT_SIGNIFICANCE));
        } else {
            EXPECT_EQ(found.inside, c.inside);
            EXPECT_GE(found.share, 95);
            EXPECT_TRUE(contained(found, CONTAINMENT_SHARE, CONTAINMENT_SIGNIFICANCE));
        }
    }
}

// Many known fingerprints at once, over bands below, at and above the
// input's and of lengths either side of it, with a plain one among them,
// and more of one band than a filter matrix holds: under every rule, the
// known ones kept are those whose bytes_containment alone passes it, with
// that containment.
TEST_F(Containing, HeldEqualsOneAtATime) {
    std::vector<BandedFingerprint> known;
    for (const char* recipe : {"text:3:8000", "text:1:200000", "text:1:60000", "rand:3:8000", "text:1:50000",
                               "text:2:20000", "text:3:9000"}) {
        known.push_back(banded_of(recipe));
    }
    // Seeds 100 to 699, so the 3,000-byte texts of seeds 105, 650 and 699 used in one of the
    // inputs below are among the known ones.
    for (int seed = 100; seed < 100 + 600; ++seed) {
        known.push_back(banded_of("text:" + std::to_string(seed) + ":3000"));
    }
    std::vector<BandedView> views;
    // The list of fingerprints is complete before the first view is taken, so no later growth can
    // move a fingerprint that a view may refer to.
    for (const auto& one : known) views.push_back(one.view());
    // The plain record goes last, at index 607 after 7 named and 600 numbered fingerprints. With 0
    // in its second field it must not be reported under any rule, not even 0 and 0.
    views.push_back(BandedView{5000, 0, known[0].fine, known[0].fine});
    struct Rule {
        std::uint8_t share;
        std::uint32_t significance;
    };
    // From a rule that takes whatever can be compared to one that asks for a full share and 40
    // deviations, so both long and short result lists are checked.
    const Rule rules[] = {{0, 0}, {50, 3}, {CONTAINMENT_SHARE, CONTAINMENT_SIGNIFICANCE}, {100, 40}};
    for (const char* input : {"text:1:50000", "text:8:100000+text:3:8000+rand:10:100000",
                              "text:105:3000+rand:4:60000+text:650:3000+text:3:8000+text:699:3000+text:650:3000",
                              "rand:4:3000", "fill:41:70000"}) {
        SCOPED_TRACE(input);
        const auto data = make_input(input);
        std::vector<Containment> alone;
        // Containments are worked out once per input, since the rules below filter them and do not
        // alter them.
        for (const BandedView& view : views) alone.push_back(bytes_containment(view, data));
        for (const Rule& rule : rules) {
            SCOPED_TRACE("rule " + std::to_string(rule.share) + ", " + std::to_string(rule.significance));
            std::vector<KnownHeld> expected;
            for (std::size_t i = 0; i < views.size(); ++i) {
                // Built in rising index order. The comparison below includes the order, so
                // bytes_held must return its findings by index, whichever order its pieces of work
                // ran in.
                if (contained(alone[i], rule.share, rule.significance)) expected.push_back({i, alone[i]});
            }
            EXPECT_EQ(bytes_held(views, data, rule.share, rule.significance), expected);
            // The pieces of work in another order, as threads may run them.
            const ParallelFor backwards = [](std::size_t count, const std::function<void(std::size_t)>& work) {
                // Testing before the decrement makes this run count - 1 down to 0 and do nothing
                // for a count of 0: for 3 it calls 2, 1, 0.
                for (std::size_t i = count; i-- > 0;) work(i);
            };
            EXPECT_EQ(bytes_held(views, data, rule.share, rule.significance, backwards), expected);
            if (rule.share == CONTAINMENT_SHARE && std::string(input).starts_with("text:105")) {
                // The three small texts inside, one of them twice, and the
                // 8000 and 9000 bytes of seed 3, which begin alike.
                EXPECT_EQ(expected.size(), 5U);
            }
        }
    }
    // With nothing known there is nothing to report, even under the rule that accepts everything
    // comparable.
    EXPECT_TRUE(bytes_held({}, make_input("text:1:5000"), 0, 0).empty());
}

// The plain view carries the very filter of the fingerprint it is set against, so a lack of common
// bits cannot explain the answer. Neither must follow from the 0 in its second field, on either
// side of the comparison and for raw bytes alike.
TEST_F(Containing, PlainRecordsHaveNoModulus) {
    const auto banded = banded_of("text:1:5000");
    const BandedView plain{5000, 0, banded.fine, banded.fine};
    EXPECT_EQ(banded_containment(plain, banded.view()).inside, Inside::Neither);
    EXPECT_EQ(banded_containment(banded.view(), plain).inside, Inside::Neither);
    EXPECT_EQ(bytes_containment(plain, make_input("text:1:5000")).inside, Inside::Neither);
}

}  // namespace
}  // namespace quorvelin

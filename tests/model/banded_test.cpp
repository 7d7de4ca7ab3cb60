/*
 * Checks banded fingerprints, which carry a fine and a coarse half made at a modulus and at twice
 * that modulus. The tests follow the way of the data: the band chosen from the length, the single
 * scan that fills both filters, the generation of both halves, the serialised form with its
 * refusals, and the comparison of two records. Ordinary fingerprints and plain scans serve as the
 * reference throughout. The fixture collects diagnostic lines, so tests can also compare what a
 * generation reports.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/diagnostic.hpp"
#include "algo/feature_scan.hpp"
#include "driver/generate.hpp"
#include "driver/worker_pool.hpp"
#include "model/banded.hpp"
#include "support/known_answers.hpp"
#include "support/plain_reference.hpp"

namespace quorvelin {
namespace {

using testing::make_input;

// Guards lines against calls of the sink from several threads. The tests read and clear the vector
// without it, which is sound only while no generation is running.
std::mutex lines_mutex;
std::vector<std::string> lines;

void keep_line(std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
}

class Banded : public ::testing::Test {
protected:
    void SetUp() override {
        lines.clear();
        set_diagnostic_sink(&keep_line);
    }
    void TearDown() override { set_diagnostic_sink(nullptr); }
};

// Throws instead of returning an error, so a test that needs the fingerprint stops with the recipe
// named. It also serves tests outside the fixture, where no sink of this file is installed.
BandedFingerprint banded_of(const std::string& recipe, bool parallel = true) {
    auto banded = generate_banded(make_input(recipe), HashConfig{parallel});
    if (!banded) throw std::runtime_error("no banded fingerprint for " + recipe);
    return std::move(banded).value();
}

TEST(BandOfLength, SmallestPowerOfTwoAtLeastTheSizeModulus) {
    struct Case {
        std::uint64_t length;
        unsigned band;
    };
    // Pairs such as 20399 and 20400, or 39599 and 39600, pin the exact length at which the band
    // changes. Band 4 is the lowest, even for one byte, and the largest 64-bit length must still
    // give a band without overflowing.
    const Case cases[] = {
        {1, 4},         {19199, 4},       {20399, 4},  {20400, 5},           {39599, 5},
        {39600, 6},     {1048576, 10},    {1228800, 10}, {1230000, 11},      {std::uint64_t{1} << 40, 30},
        {~std::uint64_t{0}, 54},
    };
    for (const auto& c : cases) EXPECT_EQ(band_of_length(c.length), c.band) << c.length;
}

// One pass with masks, repeat skipping included, equals two ordinary scans.
TEST(BandScan, EqualsTwoPlainScans) {
    // The runs of one byte and the 64-byte period give the repeat skipping something to skip,
    // which must leave both filters unchanged.
    const char* recipes[] = {
        "text:1:5000", "rand:2:70000", "fill:20:3000", "fill:61:100+text:3:2000",
        "text:4:64+text:4:64+text:4:64+text:4:64+text:4:64+rand:4:9",  // a period of 64
        "ramp:4096",   "hex:00",       "text:5:65",
    };
    for (const char* recipe : recipes) {
        const auto data = make_input(recipe);
        // Powers of two only, because the single pass selects with masks.
        for (std::uint64_t modulus : {1, 2, 16, 64, 1024}) {
            const BandFilters filters = scan_band_features(data, modulus);
            EXPECT_EQ(filters.fine, plain_scan_features(data, modulus)) << recipe << " " << modulus;
            EXPECT_EQ(filters.coarse, plain_scan_features(data, 2 * modulus)) << recipe << " " << modulus;
        }
    }
}

// Both halves are what an ordinary generation with the band's minimum
// modulus returns, byte for byte and line for line, on both paths and across
// band edges.
TEST_F(Banded, HalvesEqualOrdinaryGenerations) {
    // 20399 and 20400 lie on both sides of a band edge, and 39600 is the first length of band 6.
    const char* recipes[] = {
        "text:1:65",        "rand:2:1000",      "text:3:20399",      "text:3:20400",     "rand:4:39600",
        "text:5:1048576",   "text:6:1048577",   "rand:7:1300000",    "text:8:2621440",   "text:9:1228800",
    };
    for (const char* recipe : recipes) {
        SCOPED_TRACE(recipe);
        const auto data = make_input(recipe);
        for (bool parallel : {true, false}) {
            lines.clear();
            const auto banded = generate_banded(data, HashConfig{parallel});
            ASSERT_TRUE(banded.has_value());
            // Copied before the clear, as the ordinary generations below collect into the same
            // vector.
            const auto banded_lines = lines;
            lines.clear();
            // Taken from the band the result reports, so the halves are compared at the modulus
            // they claim; that the band suits the length is checked on its own below.
            const std::uint64_t m = band_modulus(banded->band);
            // Fine has to run before coarse: the lines of both collect in one vector, which must
            // equal the lines of the one banded run, order included.
            const auto fine = generate_fingerprint(data, HashConfig{parallel, DEFAULT_ALPHA, m});
            const auto coarse = generate_fingerprint(data, HashConfig{parallel, DEFAULT_ALPHA, 2 * m});
            EXPECT_EQ(banded->length, data.size());
            EXPECT_EQ(banded->band, band_of_length(data.size()));
            EXPECT_EQ(serialize(banded->fine), serialize(*fine));
            EXPECT_EQ(serialize(banded->coarse), serialize(*coarse));
            EXPECT_EQ(banded_lines, lines);
        }
    }
}

TEST_F(Banded, ParallelResultIndependentOfPoolSize) {
    const auto data = make_input("rand:5:2000000+text:5:700000");
    // Made without a pool argument; each pool size has to reproduce these bytes.
    const auto expected = serialize_banded(banded_of("rand:5:2000000+text:5:700000"));
    for (int threads : {1, 2, 8}) {
        WorkerPool pool(threads);
        const auto banded = generate_banded(data, HashConfig{}, &pool);
        ASSERT_TRUE(banded.has_value());
        EXPECT_EQ(serialize_banded(*banded), expected) << threads;
    }
}

TEST_F(Banded, EmptyInputIsRefusedSilently) {
    const auto banded = generate_banded({}, HashConfig{});
    ASSERT_FALSE(banded.has_value());
    EXPECT_EQ(banded.error(), BandedError(BandedError::Kind::InvalidSize));
    // The refusal comes back as an error only, with no diagnostic line.
    EXPECT_TRUE(lines.empty());
}

TEST_F(Banded, SerialisedFormRoundTripsAndHoldsTwoPlainFingerprints) {
    for (const char* recipe : {"hex:41", "text:1:3000", "rand:2:100000"}) {
        const auto banded = banded_of(recipe);
        const auto bytes = serialize_banded(banded);
        ASSERT_EQ(bytes.size(), banded_serialized_size(banded));
        EXPECT_EQ(bytes[0], BANDED_MAGIC);
        EXPECT_EQ(bytes[2], banded.band);
        const auto decoded = deserialize_banded(bytes.data(), bytes.size());
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
        EXPECT_EQ(*decoded, banded);
        // Each half can be handed on as it is.
        const std::size_t half = serialized_size(banded.fine);
        // The fine half starts right behind the banded header and is a complete plain fingerprint,
        // so the ordinary decoder reads it from there.
        const auto fine = deserialize(bytes.data() + BANDED_HEADER_SIZE, half);
        ASSERT_TRUE(fine.has_value());
        EXPECT_EQ(*fine, banded.fine);
        auto longer = bytes;
        // A byte after the end is accepted here, unlike in decode_banded, which refuses it.
        longer.push_back(7);
        EXPECT_TRUE(deserialize_banded(longer.data(), longer.size()).has_value());
    }
}

TEST(BandedDecode, RefusesWhatNoGenerationMakes) {
    const auto good = serialize_banded(banded_of("text:1:3000"));
    // Both halves have the same size, as their profiles are equally long. The cases use this to
    // reach the first byte of the coarse half.
    const std::size_t half = (good.size() - BANDED_HEADER_SIZE) / 2;
    using Kind = BandedError::Kind;
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        Kind expected;
    };
    // Each case damages one thing and expects the error of the check that covers it. The band byte
    // becomes 5 while 3000 bytes belong to band 4. Bytes 4 to 11 hold the length, lowest byte
    // first: 3000 has 184 there, and 184 + 200 wraps to 128, which makes the length 2944. That is
    // still band 4, but needs a profile of another size, so the profile check refuses it and not
    // the band check.
    const Case cases[] = {
        {"cut", [](auto& b) { b.resize(b.size() - 1); }, Kind::InvalidSize},
        {"header only", [](auto& b) { b.resize(BANDED_HEADER_SIZE + 2000); }, Kind::InvalidSize},
        {"magic", [](auto& b) { b[0] = FINGERPRINT_MAGIC; }, Kind::InvalidMagic},
        {"version", [](auto& b) { b[1] = 2; }, Kind::UnsupportedVersion},
        {"band", [](auto& b) { b[2] = 5; }, Kind::BandMismatch},
        {"reserved byte", [](auto& b) { b[3] = 1; }, Kind::BandMismatch},
        {"zero length", [](auto& b) { std::fill(b.begin() + 4, b.begin() + 12, 0); }, Kind::BandMismatch},
        {"length of another profile size", [](auto& b) { b[4] = static_cast<std::uint8_t>(b[4] + 200); },
         Kind::ProfileMismatch},
        {"half magic", [&](auto& b) { b[BANDED_HEADER_SIZE + half] = 0; }, Kind::BadHalf},
        {"half declares a longer profile", [](auto& b) { b[BANDED_HEADER_SIZE + 3] = 0x10; }, Kind::ProfileMismatch},
        {"profiles differ", [](auto& b) { b.back() ^= 0x10; }, Kind::ProfileMismatch},
        {"coarse bit missing from fine",
         [&](auto& b) {
             // Clears the fine filter, which follows the four header bytes of its half. The bits
             // of the coarse filter must all be in the fine one, so the coarse bits left now have
             // no counterpart.
             for (std::size_t i = 0; i < BLOOM_BYTES; ++i) {
                 b[BANDED_HEADER_SIZE + 4 + i] = 0;
             }
         },
         Kind::FilterMismatch},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so damage does not add up.
        auto bytes = good;
        c.damage(bytes);
        const auto decoded = deserialize_banded(bytes.data(), bytes.size());
        ASSERT_FALSE(decoded.has_value()) << c.what;
        EXPECT_EQ(decoded.error().kind(), c.expected) << c.what << ": " << decoded.error().text();
    }
}

// Decoding in place takes a value that must end where the fingerprint does;
// reading from a longer buffer is deserialize_banded's.
TEST(BandedDecode, InPlaceRefusesBytesAfterTheEnd) {
    const auto good = serialize_banded(banded_of("text:1:3000"));
    DecodedBanded decoded;
    // The returned value is the error, so no value means success, the reverse of
    // deserialize_banded.
    ASSERT_FALSE(decode_banded(good.data(), good.size(), decoded).has_value());
    // One stray byte, and then a whole second fingerprint behind the first.
    for (const std::size_t extra : {std::size_t{1}, good.size()}) {
        auto longer = good;
        longer.insert(longer.end(), good.begin(), good.begin() + static_cast<std::ptrdiff_t>(extra));
        const auto error = decode_banded(longer.data(), longer.size(), decoded);
        ASSERT_TRUE(error.has_value()) << extra;
        EXPECT_EQ(error->kind(), BandedError::Kind::TrailingBytes) << extra;
    }
}

TEST_F(Banded, ComparedAtTheFinestModulusBothCarry) {
    // 20,000 bytes are in band 4, 30,000 in band 5, 50,000 in band 6.
    const auto small = banded_of("text:1:20000");
    const auto middle = banded_of("text:1:30000");
    const auto large = banded_of("text:1:50000");
    // The comparisons below hold only for bands next to each other, so a change of the band edges
    // should stop the test here.
    ASSERT_EQ(small.band + 1, middle.band);
    ASSERT_EQ(middle.band + 1, large.band);
    const auto same = banded_of("text:2:20000:100");
    EXPECT_EQ(banded_score(small.view(), same.view()), score(small.fine, same.fine));
    // Neighbouring bands share one modulus: twice that of band 4 is that of band 5, so the coarse
    // half of the smaller meets the fine half of the larger.
    EXPECT_EQ(banded_score(small.view(), middle.view()), score(small.coarse, middle.fine));
    EXPECT_EQ(banded_score(middle.view(), small.view()), score(middle.fine, small.coarse));
    // Two bands apart no modulus is shared, and the score is 0 whatever the contents.
    EXPECT_EQ(banded_score(small.view(), large.view()), 0);
    EXPECT_EQ(banded_score(large.view(), small.view()), 0);
    EXPECT_EQ(banded_score(small.view(), small.view()), 100);
}

TEST_F(Banded, OneRuleSaysWhichHalvesMeet) {
    // Band 0 is a plain fingerprint; 20,000 bytes are in band 4, 30,000 in
    // band 5, 50,000 in band 6.
    const std::vector<BandedFingerprint> records = {banded_of("text:1:20000"), banded_of("text:3:30000"),
                                                    banded_of("text:4:50000")};
    constexpr Half F = Half::Fine;
    constexpr Half C = Half::Coarse;
    struct Case {
        unsigned a;
        unsigned b;
        std::vector<std::pair<Half, Half>> meet;
    };
    // Band 0 meets both halves of a banded record, fine listed first. Equal bands meet in their
    // fine halves, neighbours in one coarse and one fine, and wider gaps not at all. Swapping the
    // bands swaps each pair, and 63 against 62 tries the upper end.
    const Case cases[] = {
        {0, 0, {{F, F}}},         {0, 4, {{F, F}, {F, C}}}, {4, 0, {{F, F}, {C, F}}}, {4, 4, {{F, F}}},
        {4, 5, {{C, F}}},         {5, 4, {{F, C}}},         {4, 6, {}},               {6, 4, {}},
        {20, 22, {}},             {63, 62, {{F, C}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<Half, Half>> found;
        for (const Meeting m : halves_meeting(c.a, c.b)) found.emplace_back(m.a, m.b);
        EXPECT_EQ(found, c.meet) << c.a << " against " << c.b;
        EXPECT_EQ(bands_meet(c.a, c.b), !c.meet.empty());
        // bands_meeting gives a mask with one bit for each band, which must agree with the pairs;
        // the case with band 62 needs more than 32 bits.
        EXPECT_EQ(((bands_meeting(c.a) >> c.b) & 1) != 0, !c.meet.empty());
    }
    // The score of two banded fingerprints is that of the halves that meet, 0 when none does.
    for (const auto& a : records) {
        for (const auto& b : records) {
            const Meetings meetings = halves_meeting(a.band, b.band);
            // The first pair may be read only when there is one. These records are in bands 4 to
            // 6, where at most one pair meets, so the first is the whole answer.
            const std::uint8_t expected =
                meetings.count == 0 ? 0
                                    : score(meetings.pairs[0].a == F ? a.fine : a.coarse,
                                            meetings.pairs[0].b == F ? b.fine : b.coarse);
            EXPECT_EQ(banded_score(a.view(), b.view()), expected) << a.band << " against " << b.band;
        }
    }
}

}  // namespace
}  // namespace quorvelin

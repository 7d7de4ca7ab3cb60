#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "algo/entropy.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

using testing::from_hex;
using testing::known_answers;
using testing::make_input;

TEST(Entropy, Profiles) {
    for (const auto& record : known_answers("entropy", 2)) {
        EXPECT_EQ(compute_entropy_profile(make_input(record.fields[0])), from_hex(record.fields[1]))
            << "line " << record.line;
    }
}

TEST(Entropy, ProfileSizes) {
    for (const auto& record : known_answers("entropysize", 2)) {
        EXPECT_EQ(compute_entropy_profile(make_input(record.fields[0])).size(), testing::parse_u64(record.fields[1]))
            << "line " << record.line;
    }
}

TEST(Entropy, UnpackLevels) {
    EXPECT_EQ(unpack_levels(from_hex("b05f")), (std::vector<std::uint8_t>{11, 0, 5, 15}));
    EXPECT_TRUE(unpack_levels({}).empty());
}

TEST(Entropy, Similarities) {
    for (const auto& record : known_answers("entsim", 3)) {
        const auto a = from_hex(record.fields[0]);
        const auto b = from_hex(record.fields[1]);
        EXPECT_EQ(entropy_similarity(a, b), std::stof(record.fields[2])) << "line " << record.line;
    }
}

TEST(Entropy, SimilarityIsSymmetric) {
    for (int seed = 0; seed < 50; ++seed) {
        const auto a = make_input("rand:" + std::to_string(seed) + ":" + std::to_string(seed % 13));
        const auto b = make_input("rand:" + std::to_string(seed + 100) + ":" + std::to_string(seed % 7));
        EXPECT_EQ(entropy_similarity(a, b), entropy_similarity(b, a));
        EXPECT_EQ(entropy_similarity(a, a), 1.0F);
    }
}

}  // namespace
}  // namespace quorvelin

namespace quorvelin {
namespace {

TEST(Entropy, FastProfileEqualsPlainProfile) {
    std::vector<std::string> recipes = {
        "text:1:100000", "rand:2:70000", "fill:00:65536", "ramp:300000", "text:3:16639", "text:3:16640",
        "rand:4:1048577", "fill:00:20000+rand:5:20000+text:5:30000", "text:6:3000000",
        // Small blocks whose groups of four hold disjoint values, one value
        // each (a count of the whole block), or every value once.
        "ramp:16384", "ramp:1000", "fill:ff:64+fill:00:64+fill:80:64+fill:7f:64+text:8:4000", "ramp:256+ramp:65280"};
    for (std::size_t length : {1, 63, 64, 65, 200, 4097, 65535, 65536, 65537}) {
        recipes.push_back("text:7:" + std::to_string(length));
    }
    for (const auto& recipe : recipes) {
        const auto data = make_input(recipe);
        EXPECT_EQ(compute_entropy_profile(data), plain_compute_entropy_profile(data)) << recipe;
    }
}

// Inputs of 1 TiB and more have blocks of 2^32 bytes and more, whose byte
// counts pass 32 bits. The level is computed from counts as any block's is;
// the expectations are the entropies worked out by hand, and each is held
// to one computed in long double as well.
unsigned level_in_long_double(const ByteCounts& counts, std::uint64_t length) {
    long double entropy = 0;
    for (std::uint64_t c : counts) {
        if (c == 0) continue;
        const long double p = static_cast<long double>(c) / static_cast<long double>(length);
        entropy -= p * std::log2(p);
    }
    return static_cast<unsigned>(entropy * ENTROPY_LEVEL_SCALE);
}

// values byte values, evenly spread, each counted count times.
ByteCounts even_counts(unsigned values, std::uint64_t count) {
    ByteCounts counts{};
    for (unsigned v = 0; v < values; ++v) counts[v * (256 / values)] = count;
    return counts;
}

TEST(Entropy, LevelsOfBlocksOverFourGibibytes) {
    constexpr std::uint64_t G = std::uint64_t{1} << 32;
    ByteCounts three_to_one{};
    three_to_one[7] = 3 * G;
    three_to_one[200] = G + 12345;
    const struct {
        const char* what;
        ByteCounts counts;
        unsigned level;
    } cases[] = {
        {"2^32 equal bytes: entropy 0", even_counts(1, G), 0},
        {"two values, 2^32 each: entropy 1, level 1.875", even_counts(2, G), 1},
        {"16 values, 2^32 each: entropy 4, level 7.5", even_counts(16, G), 7},
        {"a 3:1 split: entropy 0.811, level 1.52", three_to_one, 1},
        {"256 values, 2^33 each: entropy 8, level 15", even_counts(256, 2 * G), 15},
    };
    for (const auto& c : cases) {
        std::uint64_t length = 0;
        for (std::uint64_t count : c.counts) length += count;
        EXPECT_EQ(entropy_level(c.counts, length), c.level) << c.what;
        EXPECT_EQ(level_in_long_double(c.counts, length), c.level) << c.what;
    }
}

}  // namespace
}  // namespace quorvelin

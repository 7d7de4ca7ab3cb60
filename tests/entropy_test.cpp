/*
 * Checks entropy profiles, their sizes and their similarity against recorded answers, and then
 * against rules that need no record. Inputs are built from recipe strings by make_input, and each
 * record's fields hold a recipe or hex bytes followed by the expected value. The last test
 * compares the fast profile with the plain one, which serves as the reference.
 */
#include <gtest/gtest.h>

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
    // Each byte holds two levels, the high half first: b0 gives 11 and 0, 5f gives 5 and 15.
    EXPECT_EQ(unpack_levels(from_hex("b05f")), (std::vector<std::uint8_t>{11, 0, 5, 15}));
    EXPECT_TRUE(unpack_levels({}).empty());
}

TEST(Entropy, Similarities) {
    for (const auto& record : known_answers("entsim", 3)) {
        const auto a = from_hex(record.fields[0]);
        const auto b = from_hex(record.fields[1]);
        // Compared exactly, so a record needs enough digits to parse back to the same float.
        EXPECT_EQ(entropy_similarity(a, b), std::stof(record.fields[2])) << "line " << record.line;
    }
}

TEST(Entropy, SimilarityIsSymmetric) {
    for (int seed = 0; seed < 50; ++seed) {
        // The lengths run through 0 to 12 and 0 to 6, so empty inputs occur: seed 0 has both
        // empty, seed 7 sets 7 bytes against none.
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
        "text:1:100000", "rand:2:70000", "fill:00:65536",  "ramp:300000",
        "text:3:16639",  "text:3:16640", "rand:4:1048577", "fill:00:20000+rand:5:20000+text:5:30000",
        "text:6:3000000"};
    // Lengths on both sides of 64 and of 65536.
    for (std::size_t length : {1, 63, 64, 65, 200, 4097, 65535, 65536, 65537}) {
        recipes.push_back("text:7:" + std::to_string(length));
    }
    for (const auto& recipe : recipes) {
        const auto data = make_input(recipe);
        EXPECT_EQ(compute_entropy_profile(data), plain_compute_entropy_profile(data)) << recipe;
    }
}

}  // namespace
}  // namespace quorvelin

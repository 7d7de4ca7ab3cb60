#include <gtest/gtest.h>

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
        EXPECT_EQ(compute_entropy_profile(make_input(record.fields[0])).size(),
                  testing::parse_u64(record.fields[1]))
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

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "algo/edit_distance.hpp"

namespace quorvelin {
namespace {

TEST(EditDistance, BitParallelEqualsPlain) {
    std::mt19937_64 random(3);
    for (int round = 0; round < 3000; ++round) {
        // Lengths around word boundaries and alphabets from one symbol to all
        // sixteen, so that long matching runs and none at all both occur.
        const std::size_t lengths[] = {0, 1, 2, 63, 64, 65, 127, 128, 129, 200, 260};
        std::size_t nx = round % 3 == 0 ? lengths[random() % 11] : random() % 300;
        std::size_t ny = round % 5 == 0 ? lengths[random() % 11] : random() % 300;
        if (round % 100 == 1) {  // long enough for more than five words
            nx = 400 + random() % 1100;
            ny = 400 + random() % 1100;
        }
        const unsigned symbols = 1 + static_cast<unsigned>(random() % 16);
        std::vector<std::uint8_t> x(nx);
        std::vector<std::uint8_t> y(ny);
        for (auto& level : x) level = static_cast<std::uint8_t>(random() % symbols);
        for (auto& level : y) level = static_cast<std::uint8_t>(random() % symbols);
        if (round % 4 == 0 && !x.empty()) {
            y = x;  // a near copy with a few edits
            for (int edit = 0; edit < 3; ++edit) {
                const std::size_t at = random() % (y.size() + 1);
                if (random() % 2 == 0) {
                    y.insert(y.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random() % 16));
                } else if (at < y.size()) {
                    y.erase(y.begin() + static_cast<std::ptrdiff_t>(at));
                }
            }
        }
        const std::uint64_t expected = plain_edit_distance(x, y);
        ASSERT_EQ(edit_distance(x, y), expected) << "round " << round;
        // Bounded: exact up to the limit, above it beyond.
        for (const std::uint64_t limit : {std::uint64_t{0}, expected / 2, expected - (expected > 0), expected,
                                          expected + 1, 2 * expected + 3}) {
            const std::uint64_t bounded = bounded_edit_distance(x, y, limit);
            if (expected <= limit) {
                ASSERT_EQ(bounded, expected) << "round " << round << " limit " << limit;
            } else {
                ASSERT_GT(bounded, limit) << "round " << round << " limit " << limit;
            }
        }
    }
}

}  // namespace
}  // namespace quorvelin

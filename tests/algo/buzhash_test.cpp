/*
 * Checks the rolling hash against recorded values, then its two properties: old bytes leave the
 * window without trace, and a trigger is a value the divisor divides evenly.
 */
#include <gtest/gtest.h>

#include "algo/buzhash.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

using testing::known_answers;
using testing::make_input;
using testing::parse_u64;

TEST(BuzHash, KnownValues) {
    for (const auto& record : known_answers("buzhash", 2)) {
        SCOPED_TRACE("line " + std::to_string(record.line));
        BuzHash hash;
        for (std::uint8_t byte : make_input(record.fields[0])) hash.roll(byte);
        EXPECT_EQ(hash.value(), parse_u64(record.fields[1], 16));
    }
}

TEST(BuzHash, ValueDependsOnlyOnLastWindow) {
    const auto tail = make_input("rand:1:64");
    // The histories range from no bytes to 999, so the 64 tail bytes must push out an empty,
    // partly filled or full window and still match a fresh hash.
    for (const char* history : {"empty", "rand:2:1", "rand:3:999", "fill:ff:64"}) {
        BuzHash hash;
        for (std::uint8_t byte : make_input(history)) hash.roll(byte);
        std::uint64_t last = 0;
        for (std::uint8_t byte : tail) last = hash.roll(byte);
        BuzHash fresh;
        std::uint64_t expected = 0;
        for (std::uint8_t byte : tail) expected = fresh.roll(byte);
        EXPECT_EQ(last, expected) << history;
    }
}

TEST(BuzHash, TriggerIsRemainderZero) {
    BuzHash hash;
    for (std::uint8_t byte : make_input("fill:65:64")) hash.roll(byte);
    ASSERT_EQ(hash.value(), ~std::uint64_t{0});
    // 2^64 - 1 = 3 * 5 * 17 * 257 * 641 * 65537 * 6700417
    for (std::uint64_t divisor : {1, 3, 5, 15, 17}) EXPECT_TRUE(hash.is_trigger(divisor)) << divisor;
    // The value is odd, so no even divisor fits, and 2^64 - 1 leaves remainder 1 when divided by
    // 7.
    for (std::uint64_t other : {2, 16, 7, 1 << 20}) EXPECT_FALSE(hash.is_trigger(other)) << other;
}

}  // namespace
}  // namespace quorvelin

/*
 * Checks the stored form of a fingerprint and the score between two of them. Records are built
 * from a list of bit numbers and a hex profile, then written, read back and compared, or scored in
 * both orders. Expected outcomes for decoding and scoring come from the known-answer records,
 * while layout, score limits and the greatest profile length are fixed here.
 */
#include <gtest/gtest.h>

#include "model/fingerprint.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

using testing::from_hex;
using testing::known_answers;
using testing::make_input;
using testing::parse_list;

Fingerprint record_of(const std::string& bits, const std::string& profile) {
    BloomFilter filter;
    for (unsigned bit : parse_list(bits)) filter.set(bit);
    return Fingerprint(filter, from_hex(profile));
}

// Fills with zero bytes up to the given length, and cuts the prefix if the length is shorter, so a
// record can describe a long or truncated buffer in a few digits.
std::vector<std::uint8_t> padded(const std::string& prefix, std::size_t length) {
    auto bytes = from_hex(prefix);
    bytes.resize(length, 0);
    return bytes;
}

// Fields are a hex prefix, the total length, and either OK or the exact error text, so rewording
// an error breaks this test.
TEST(Fingerprint, DecodeOutcomes) {
    for (const auto& record : known_answers("decode", 3)) {
        SCOPED_TRACE("line " + std::to_string(record.line));
        const auto bytes = padded(record.fields[0], testing::parse_u64(record.fields[1]));
        const auto decoded = deserialize(bytes.data(), bytes.size());
        if (record.fields[2] == "OK") {
            ASSERT_TRUE(decoded.has_value());
            const auto again = serialize(*decoded);
            // Compared over the length of the rewritten record alone, because the buffer may go on
            // after it.
            EXPECT_EQ(again, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + again.size()));
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().text(), record.fields[2]);
        }
    }
}

// The bits sit at the edges of 64-bit words: 63 ends the first word, 64 starts the second, 8191 is
// the last of all. The three bytes added behind the record must be ignored by the reader.
TEST(Fingerprint, SerializeDeserializeSerializeIsIdentity) {
    for (const char* profile : {"-", "b0", "0123456789abcdef"}) {
        const Fingerprint original = record_of("0,1,63,64,4000,8191", profile);
        const auto bytes = serialize(original);
        ASSERT_EQ(bytes.size(), FINGERPRINT_HEADER_SIZE + original.entropy.size());
        auto with_trailer = bytes;
        with_trailer.insert(with_trailer.end(), {1, 2, 3});
        const auto decoded = deserialize(with_trailer.data(), with_trailer.size());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, original);
        EXPECT_EQ(serialize(*decoded), bytes);
    }
}

TEST(Fingerprint, WordsAreLittleEndianAtOffsetFour) {
    // Bit 0 is value 1 in byte 0. Bit 9 is value 2 in byte 1. Bit 8191 is the top bit of byte
    // 1023, hence 0x80.
    const auto bytes = serialize(record_of("0,9,8191", "-"));
    EXPECT_EQ(bytes[4], 0x01);
    EXPECT_EQ(bytes[5], 0x02);
    EXPECT_EQ(bytes[4 + 1023], 0x80);
}

TEST(Fingerprint, MixedScores) {
    for (const auto& record : known_answers("mix", 5)) {
        const auto a = record_of(record.fields[0], record.fields[1]);
        const auto b = record_of(record.fields[2], record.fields[3]);
        const auto expected = testing::parse_u64(record.fields[4]);
        EXPECT_EQ(similarity(a, b, 0.3F), expected) << "line " << record.line;
        // The score must not depend on which record comes first.
        EXPECT_EQ(similarity(b, a, 0.3F), expected) << "line " << record.line;
    }
}

// An alpha outside 0 to 1 can push the mix past either end, so it has to be held to 0 and 100. NaN
// needs care of its own, as converting it to an integer is undefined in C++.
TEST(Fingerprint, ScoreClampsAndSurvivesOddAlpha) {
    const auto a = record_of("0", "10");
    const auto b = record_of("1", "10");
    EXPECT_EQ(similarity(a, a, 5.0F), 100);
    EXPECT_EQ(similarity(a, b, -5.0F), 0);
    EXPECT_EQ(similarity(a, b, std::numeric_limits<float>::quiet_NaN()), 0);
}

// The length is kept in 16 bits: the longest profile allowed gives 0xFFFF, and one byte more would
// wrap to 0.
TEST(Fingerprint, OverlongProfileIsRefused) {
    EXPECT_THROW(Fingerprint(BloomFilter{}, EntropyProfile(MAX_ENTROPY_BYTES + 1)), AbortError);
    EXPECT_EQ(Fingerprint(BloomFilter{}, EntropyProfile(MAX_ENTROPY_BYTES)).entropy_len, 0xFFFF);
}

}  // namespace
}  // namespace quorvelin

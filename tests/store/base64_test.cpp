// The tool's base64: the vectors of RFC 4648, and every byte value and tail
// length through encode and decode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/base64.hpp"

namespace quorvelin {
namespace {

// Checks encode_base64 and decode_base64 against fixed pairs, then against each other; bytes_of
// turns the literals into the byte vectors that the two functions exchange.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Base64, StandardVectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(encode_base64(bytes_of(plain)), encoded) << plain;
        EXPECT_EQ(decode_base64(encoded), bytes_of(plain)) << encoded;
    }
}

TEST(Base64, EveryByteAndTailRoundTrips) {
    std::vector<std::uint8_t> all;
    for (unsigned v = 0; v < 256; ++v) all.push_back(static_cast<std::uint8_t>(v));
    // These sizes leave 2, 0 and 1 bytes after the last full group of three. Slices come from the
    // end of all, so only size 256 holds the byte 0.
    for (std::size_t size : {std::size_t{254}, std::size_t{255}, std::size_t{256}}) {
        const std::vector<std::uint8_t> bytes(all.end() - static_cast<std::ptrdiff_t>(size), all.end());
        const std::string text = encode_base64(bytes);
        // Size 254 gives 256 / 3 = 85 groups of four, 340 characters.
        EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
        EXPECT_EQ(decode_base64(text), bytes) << size;
    }
}

}  // namespace
}  // namespace quorvelin

/*
 * Checks a SHA-256 written as text and converts it to bytes and back. The conversion to bytes
 * checks nothing itself, so is_sha256_text has to accept the text first.
 */
#include "store/item_meta.hpp"

#include <algorithm>

namespace quorvelin {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Right only for 0-9 and a-f: 'c' gives 'c' - 'a' + 10 = 12.
std::uint8_t nibble_of(char c) noexcept {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

}  // namespace

bool is_sha256_text(std::string_view text) noexcept {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::array<std::uint8_t, 32> sha256_bytes(std::string_view text) noexcept {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        // The first digit is the high half: "3f" becomes 3 * 16 + 15 = 63.
        bytes[k] = static_cast<std::uint8_t>(nibble_of(text[2 * k]) << 4 | nibble_of(text[2 * k + 1]));
    }
    return bytes;
}

std::string sha256_text(const std::uint8_t* bytes) {
    std::string text(64, '0');
    for (std::size_t k = 0; k < 32; ++k) {
        text[2 * k] = HEX_DIGITS[bytes[k] >> 4];
        text[2 * k + 1] = HEX_DIGITS[bytes[k] & 15];
    }
    return text;
}

}  // namespace quorvelin

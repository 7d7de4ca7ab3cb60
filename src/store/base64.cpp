/*
 * Converts bytes to padded base64 and back, three bytes to four characters at a time through a
 * 24-bit group. DECODE is built from ALPHABET at compile time, so the two directions cannot
 * disagree.
 */
#include "store/base64.hpp"

#include <array>

namespace quorvelin {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t NOT_BASE64 = 0xFF;

constexpr std::array<std::uint8_t, 256> DECODE = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(NOT_BASE64);
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
    return table;
}();

}  // namespace

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    // Written through a pointer into text sized once: appending a character
    // at a time checked the capacity for each of a fingerprint's thousands.
    std::string text((bytes.size() + 2) / 3 * 4, '=');
    char* out = text.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out[0] = ALPHABET[(group >> 18) & 63];
        out[1] = ALPHABET[(group >> 12) & 63];
        out[2] = ALPHABET[(group >> 6) & 63];
        out[3] = ALPHABET[group & 63];
        out += 4;
    }
    const std::size_t rest = bytes.size() - i;
    // One or two bytes are left, taken as the top of a group filled up with zeros. The places not
    // written keep the '=' the text was filled with: the single byte 0x4D gives indexes 19 and 16,
    // so "TQ==".
    if (rest > 0) {
        const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out[0] = ALPHABET[(group >> 18) & 63];
        out[1] = ALPHABET[(group >> 12) & 63];
        if (rest == 2) out[2] = ALPHABET[(group >> 6) & 63];
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding is taken only in the last two places of the last group; any other '=' is
            // refused through DECODE. The shift still happens, so that the bytes stay in position:
            // "TQ==" makes 0x4D0000, which yields the one byte 0x4D.
            if (c == '=' && last && k >= 2) {
                ++padding;
                group <<= 6;
                continue;
            }
            const std::uint8_t value = DECODE[static_cast<unsigned char>(c)];
            // The padding test refuses a character that follows a '=', as in "TQ=A".
            if (value == NOT_BASE64 || padding > 0) return std::nullopt;
            group = (group << 6) | value;
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
    }
    return bytes;
}

}  // namespace quorvelin

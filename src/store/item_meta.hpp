#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvelin {

// What a served item carries beside its record, both bounded.
struct ItemMeta {
    std::string sha256;  // 64 lowercase hexadecimal digits; empty when the bytes were never seen
    std::string tags;    // a JSON object as compact text, at most MAX_TAGS_SIZE bytes; empty for none

    bool empty() const noexcept { return sha256.empty() && tags.empty(); }
};
inline constexpr std::size_t MAX_TAGS_SIZE = 4096;
// Ids stay exact in every JSON reader (a double's integers).
inline constexpr std::uint64_t MAX_ITEM_ID = (std::uint64_t{1} << 53) - 1;

// True for 64 lowercase hexadecimal digits.
bool is_sha256_text(std::string_view text) noexcept;

// A SHA-256 as a store keeps it (32 bytes) and as it is served (64
// lowercase hexadecimal digits); the text must be is_sha256_text.
std::array<std::uint8_t, 32> sha256_bytes(std::string_view text) noexcept;
std::string sha256_text(const std::uint8_t* bytes);

}  // namespace quorvelin

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin {

// Standard base64 (RFC 4648) with padding.
std::string encode_base64(std::span<const std::uint8_t> bytes);
// Nothing for text that is not padded base64 of the standard alphabet.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace quorvelin

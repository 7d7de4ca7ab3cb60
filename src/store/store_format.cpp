#include "store/store_format.hpp"

#include <algorithm>

#include <xxhash.h>

namespace quorvelin {

bool looks_like_store(std::span<const std::uint8_t> bytes) noexcept {
    return bytes.size() >= STORE_MAGIC.size() && std::equal(STORE_MAGIC.begin(), STORE_MAGIC.end(), bytes.begin());
}

std::uint64_t store_checksum(const std::uint8_t* bytes, std::size_t size) noexcept {
    return XXH3_64bits(bytes, size);
}

}  // namespace quorvelin

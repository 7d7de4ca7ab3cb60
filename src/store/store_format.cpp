/*
 * Recognises a store by its first bytes and computes the checksums that its headers, records and
 * items are compared with.
 */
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

// Hashes bytes 0 to 50 joined to the tags, without the checksum between them: 10 bytes of tags
// make 61. The cap keeps a longer length inside covered.
std::uint64_t item_checksum(const std::uint8_t* item) noexcept {
    std::array<std::uint8_t, store_field::ITEM_CHECKSUM + MAX_TAGS_SIZE> covered;
    const std::size_t tags =
        std::min<std::size_t>(load_le<std::uint16_t>(item + store_field::ITEM_TAGS_LENGTH), MAX_TAGS_SIZE);
    std::copy(item, item + store_field::ITEM_CHECKSUM, covered.begin());
    std::copy(item + STORE_ITEM_SIZE, item + STORE_ITEM_SIZE + tags, covered.begin() + store_field::ITEM_CHECKSUM);
    return XXH3_64bits(covered.data(), store_field::ITEM_CHECKSUM + tags);
}

}  // namespace quorvelin

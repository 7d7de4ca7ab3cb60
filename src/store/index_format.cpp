/*
 * Reads from a store's header the values that tie an index to it, and works out where each part of
 * an index file lies.
 */
#include "store/index_format.hpp"

#include "store/store_format.hpp"

namespace quorvelin {

// Reads at fixed header offsets without checking the size, so the span must hold a whole store
// header.
StoreIdentity identity_of_store(std::span<const std::uint8_t> store) {
    return StoreIdentity{load_le<std::uint64_t>(store.data() + store_field::HEADER_CHECKSUM), store.size(),
                         load_le<std::uint64_t>(store.data() + store_field::COUNT)};
}

// With bucket_bits 1, 2 entries and 1 record, the parts start at 128, 140 and 148; 276 bytes of
// data make 1 block, its checksum sits at 408 and the file ends at 416.
IndexLayout index_layout(unsigned bucket_bits, std::uint64_t entries, std::uint64_t records) noexcept {
    IndexLayout layout{};
    layout.starts_offset = INDEX_HEADER_SIZE;
    layout.entries_offset = layout.starts_offset + ((std::uint64_t{1} << bucket_bits) + 1) * 4;
    layout.sketches_offset = layout.entries_offset + entries * 4;
    layout.data_size = layout.sketches_offset + records * INDEX_SKETCH_SIZE - layout.starts_offset;
    layout.blocks = (layout.data_size + INDEX_BLOCK_SIZE - 1) / INDEX_BLOCK_SIZE;
    // The checksums start on a multiple of 8.
    layout.checksums_offset = (layout.starts_offset + layout.data_size + 7) / 8 * 8;
    layout.file_size = layout.checksums_offset + layout.blocks * 8;
    return layout;
}

}  // namespace quorvelin

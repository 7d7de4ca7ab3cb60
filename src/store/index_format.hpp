#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvelin {

// A store's similarity index, kept beside it as STORE.qvi-named file
// (index_path_of): for each index key (similarity_keys.hpp), the records of
// the store that have it, so that a search scores only the records sharing
// a key with its query. Read in place through a memory map; little-endian
// throughout, like the store.
//
// Keys are not kept: a key picks a bucket by its top bits, and a bucket
// lists the records having any key that falls there. Two keys sharing a
// bucket only add candidates, which are scored exactly anyway; with about
// INDEX_ENTRIES_PER_BUCKET entries a bucket this costs 4.5 bytes an entry
// and a few hundred extra candidates a query, against 12 or more for keys
// kept beside the records.
//
//   header, INDEX_HEADER_SIZE bytes:
//     0    8    "QVINDEX\n"
//     8    4    version 1
//     12   4    the keys' scheme, INDEX_KEY_SCHEME_ID (keys made otherwise
//               cannot be looked up)
//     16   8    the store's header checksum (its bytes 568 to 575)
//     24   8    the store's size in bytes
//     32   8    the store's record count
//     40   4    log2 of the bucket count B, at most 32
//     44   4    zero
//     48   8    the entry count E, below 2^32
//     56   8    XXH3-64 of the block checksums
//     64   8    XXH3-64 of bytes 0 to 63; the rest of the header is zero
//   B + 1 bucket starts, 4 bytes each: bucket k's entries are those from
//   start k up to start k + 1; the last is E
//   E entries, 4 bytes each: record numbers, ascending within a bucket
//   N sketches, one per record of the store (N its record count), each
//   INDEX_SKETCH_SIZE bytes: the filter_sketch of its filter at m then at 2m
//   (filter_sketch.hpp), as 16 little-endian words each; zeros for a plain
//   or damaged record, which no key lists
//   one XXH3-64 per INDEX_BLOCK_SIZE bytes of the starts, entries and
//   sketches taken together (the last block may be shorter), 8 bytes each; a
//   search checks only the blocks it reads, once each.
//
// Version 1 had no sketches and keys of the first scheme; it is reported
// as made by an earlier version and `quorvelin index` writes it anew.
inline constexpr std::array<std::uint8_t, 8> INDEX_MAGIC = {'Q', 'V', 'I', 'N', 'D', 'E', 'X', '\n'};
inline constexpr std::uint32_t INDEX_VERSION = 2;
inline constexpr std::uint32_t INDEX_KEY_SCHEME_ID = 2;
inline constexpr std::size_t INDEX_SKETCH_SIZE = 256;
inline constexpr std::size_t INDEX_HEADER_SIZE = 128;
inline constexpr std::size_t INDEX_BLOCK_SIZE = 4096;
inline constexpr std::size_t INDEX_ENTRIES_PER_BUCKET = 8;

namespace index_field {
inline constexpr std::size_t VERSION = 8;
inline constexpr std::size_t SCHEME = 12;
inline constexpr std::size_t STORE_CHECKSUM = 16;
inline constexpr std::size_t STORE_SIZE = 24;
inline constexpr std::size_t STORE_COUNT = 32;
inline constexpr std::size_t BUCKET_BITS = 40;
inline constexpr std::size_t ENTRIES = 48;
inline constexpr std::size_t BLOCKS_CHECKSUM = 56;
inline constexpr std::size_t HEADER_CHECKSUM = 64;
}  // namespace index_field

// What ties an index to the store it was made from: a store written again
// has another header checksum (its summaries' checksum and counts are in
// it), another size or another count.
struct StoreIdentity {
    std::uint64_t header_checksum = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
};
// The identity of a store's bytes, which StoreReader::open accepted.
StoreIdentity identity_of_store(std::span<const std::uint8_t> store);

// STORE.qvs -> STORE.qvs.qvi
inline std::string index_path_of(const std::string& store_path) {
    return store_path + ".qvi";
}

// The bucket of a key: its top bits (keys are well-mixed hashes).
inline std::uint64_t bucket_of(std::int64_t key, unsigned bucket_bits) noexcept {
    return bucket_bits == 0 ? 0 : static_cast<std::uint64_t>(key) >> (64 - bucket_bits);
}

// The sizes of an index's parts, from its header's counts.
struct IndexLayout {
    std::uint64_t starts_offset;
    std::uint64_t entries_offset;
    std::uint64_t sketches_offset;
    std::uint64_t data_size;  // starts, entries and sketches
    std::uint64_t blocks;
    std::uint64_t checksums_offset;
    std::uint64_t file_size;
};
IndexLayout index_layout(unsigned bucket_bits, std::uint64_t entries, std::uint64_t records) noexcept;

}  // namespace quorvelin

#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "driver/engine.hpp"
#include "store/item_meta.hpp"

namespace quorvelin {

// A binary store: many fingerprints in one file, read in place through a
// memory map with no parsing pass. Little-endian throughout; the filter
// words are read where they lie, so the host must be little-endian too.
//
//   header, STORE_HEADER_SIZE bytes:
//     0    8    "QVSTORE\n"
//     8    4    version: 4 when the store keeps served ids (the items
//               section below), else 3 when some record carries a code
//               fingerprint, else 2, which earlier readers read (version 1
//               stores, whose records leave the path checksum zero and
//               unchecked, are still read)
//     12   4    record size, STORE_RECORD_SIZE
//     16   8    record count N
//     24   8    offset of the paths (STORE_HEADER_SIZE + N x (summary
//               size + record size))
//     32   8    size of the paths in bytes (the file ends there)
//     40   520  65 record indexes: the records of band b are those from
//               entry b up to entry b + 1 (band 0: plain records); entry 64
//               is N
//     560  8    XXH3-64 of the summaries
//     568  8    XXH3-64 of bytes 0 to 567
//     576  8    versions 3 and 4: the number C of code fingerprints (else
//               zero)
//     584  8    versions 3 and 4: XXH3-64 of bytes 0 to 583 (else zero)
//     592  8    version 4: the number I of items
//     600  8    version 4: the next id to give, above every id the store's
//               records have had (a deleted one's too), at most 2^53
//     608  8    version 4: the offset of the items (the end of the paths)
//     616  8    version 4: the size of the items in bytes (the file ends
//               there)
//     624  8    version 4: XXH3-64 of bytes 0 to 623 (else zero); the rest
//               of the header is zero
//   N summaries of STORE_SUMMARY_SIZE bytes, one per record in record
//   order, what a search reads first to pass over records that cannot match:
//     0    1    the band
//     1    1    flags: 1 for an input under 512 bytes (SMALL_INPUT); 2 for a
//               record with a code fingerprint (version 3; in versions 1 and
//               2 any value but 0 means small)
//     2    2    the fine filter's bit count
//     4    2    the coarse filter's bit count
//     6    2    zero
//   N records of STORE_RECORD_SIZE bytes, grouped by band:
//     0    1024 the fine filter's 128 words (a plain record's only filter)
//     1024 1024 the coarse filter's words (zero for a plain record)
//     2048 8    the input length (0 for a plain record)
//     2056 8    where its path starts in the paths
//     2064 4    the path's length in bytes (raw, not escaped)
//     2068 2    the fine filter's bit count
//     2070 2    the coarse filter's bit count
//     2072 1    the band (0 for a plain record)
//     2073 1    the profile's length, at most 130
//     2074 130  the entropy profile, zero after its length
//     2204 4    the low 32 bits of the XXH3-64 of the record's path
//     2208 8    XXH3-64 of bytes 0 to 2207
//   version 3: C code fingerprints of STORE_CODE_SIZE bytes, one for each
//   record whose summary says it has one, in record order:
//     0    1024 the fine filter's words
//     1024 1024 the coarse filter's words
//     2048 8    the instruction stream's length in bytes
//     2056 8    the number of the record it belongs to
//     2064 2    the fine filter's bit count
//     2066 2    the coarse filter's bit count
//     2068 1    the band
//     2069 1    the profile's length
//     2070 130  the entropy profile, zero after its length
//     2200 8    XXH3-64 of bytes 0 to 2199
//   the paths, one after another.
//   version 4: I items, the ids a server serves records under and what they
//   carry, in record order, each of STORE_ITEM_SIZE bytes and its tags:
//     0    8    the number of its record (ascending, below N)
//     8    8    its id, at most 2^53 - 1, no two alike
//     16   1    flags: 1 when it has a SHA-256
//     17   32   its SHA-256 (zero without one)
//     49   2    the tags' length T, at most 4096 (0 for none)
//     51   8    XXH3-64 of bytes 0 to 50 and of the tags
//     59   T    the tags, a JSON object as compact text
//   A record without an item is served under its number, as in the
//   earlier versions.
inline constexpr std::array<std::uint8_t, 8> STORE_MAGIC = {'Q', 'V', 'S', 'T', 'O', 'R', 'E', '\n'};
inline constexpr std::uint32_t STORE_VERSION = 2;
// The version of stores with code fingerprints.
inline constexpr std::uint32_t STORE_VERSION_CODE = 3;
inline constexpr std::size_t STORE_CODE_SIZE = 2208;
static_assert(STORE_CODE_SIZE % 8 == 0, "code fingerprints' words lie aligned");
// The version of stores that keep served ids.
inline constexpr std::uint32_t STORE_VERSION_ITEMS = 4;
inline constexpr std::size_t STORE_ITEM_SIZE = 59;
// The first version, whose paths carry no checksum.
inline constexpr std::uint32_t STORE_VERSION_UNCHECKED_PATHS = 1;
inline constexpr std::size_t STORE_HEADER_SIZE = 4096;
inline constexpr std::size_t STORE_RECORD_SIZE = 2216;
inline constexpr std::size_t STORE_SUMMARY_SIZE = 8;
// One band table entry per band (the layout above has room for 64).
inline constexpr unsigned STORE_BANDS = BANDS;
static_assert(STORE_BANDS == 64, "the header holds 65 band starts");

static_assert(std::endian::native == std::endian::little, "stores are read in place");

// Where the fields above lie.
namespace store_field {
inline constexpr std::size_t VERSION = 8;
inline constexpr std::size_t RECORD_SIZE = 12;
inline constexpr std::size_t COUNT = 16;
inline constexpr std::size_t PATHS_OFFSET = 24;
inline constexpr std::size_t PATHS_SIZE = 32;
inline constexpr std::size_t BAND_STARTS = 40;
inline constexpr std::size_t SUMMARY_CHECKSUM = 560;
inline constexpr std::size_t HEADER_CHECKSUM = 568;
inline constexpr std::size_t CODE_COUNT = 576;
inline constexpr std::size_t CODE_HEADER_CHECKSUM = 584;
inline constexpr std::size_t ITEM_COUNT = 592;
inline constexpr std::size_t NEXT_ID = 600;
inline constexpr std::size_t ITEMS_OFFSET = 608;
inline constexpr std::size_t ITEMS_SIZE = 616;
inline constexpr std::size_t ITEMS_HEADER_CHECKSUM = 624;

inline constexpr std::size_t SUMMARY_BAND = 0;
inline constexpr std::size_t SUMMARY_FLAGS = 1;
inline constexpr std::size_t SUMMARY_FINE_BITS = 2;
inline constexpr std::size_t SUMMARY_COARSE_BITS = 4;
inline constexpr std::uint8_t FLAG_SMALL = 1;
inline constexpr std::uint8_t FLAG_CODE = 2;

inline constexpr std::size_t COARSE_WORDS = 1024;
inline constexpr std::size_t LENGTH = 2048;
inline constexpr std::size_t PATH_START = 2056;
inline constexpr std::size_t PATH_LENGTH = 2064;
inline constexpr std::size_t FINE_BITS = 2068;
inline constexpr std::size_t COARSE_BITS = 2070;
inline constexpr std::size_t BAND = 2072;
inline constexpr std::size_t PROFILE_LENGTH = 2073;
inline constexpr std::size_t PROFILE = 2074;
inline constexpr std::size_t PROFILE_ROOM = 130;
inline constexpr std::size_t PATH_CHECKSUM = 2204;
inline constexpr std::size_t RECORD_CHECKSUM = 2208;

inline constexpr std::size_t CODE_LENGTH = 2048;
inline constexpr std::size_t CODE_RECORD = 2056;
inline constexpr std::size_t CODE_FINE_BITS = 2064;
inline constexpr std::size_t CODE_COARSE_BITS = 2066;
inline constexpr std::size_t CODE_BAND = 2068;
inline constexpr std::size_t CODE_PROFILE_LENGTH = 2069;
inline constexpr std::size_t CODE_PROFILE = 2070;
inline constexpr std::size_t CODE_CHECKSUM = 2200;

inline constexpr std::size_t ITEM_RECORD = 0;
inline constexpr std::size_t ITEM_ID = 8;
inline constexpr std::size_t ITEM_FLAGS = 16;
inline constexpr std::size_t ITEM_SHA256 = 17;
inline constexpr std::size_t ITEM_TAGS_LENGTH = 49;
inline constexpr std::size_t ITEM_CHECKSUM = 51;
inline constexpr std::uint8_t ITEM_FLAG_SHA256 = 1;
}  // namespace store_field

// The id and what a record of a store carries, for a server.
struct StoreItem {
    std::uint64_t record;
    std::uint64_t id;
    ItemMeta meta;
};

bool looks_like_store(std::span<const std::uint8_t> bytes) noexcept;

// The checksum of a header or a record: XXH3-64 of its bytes.
std::uint64_t store_checksum(const std::uint8_t* bytes, std::size_t size) noexcept;

// The checksum of an item of the items section: its fixed fields and its
// tags, which follow them.
std::uint64_t item_checksum(const std::uint8_t* item) noexcept;

// The checksum of a record's path, kept in the record.
inline std::uint32_t path_checksum(const std::uint8_t* path, std::size_t size) noexcept {
    return static_cast<std::uint32_t>(store_checksum(path, size));
}

}  // namespace quorvelin

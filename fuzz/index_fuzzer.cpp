// Untrusted store indexes: any bytes are refused with a reason when opened,
// or answer lookups with records of the store only, or turn out damaged
// during a lookup. The store's identity is taken from the header, so that
// the checks behind it are reached; the first byte asks for the checksums
// to be rewritten first, and the last bytes give the keys looked up.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/index_format.hpp"
#include "store/store_format.hpp"
#include "store/store_index.hpp"

using namespace quorvelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    namespace field = index_field;
    if (bytes.size() < INDEX_HEADER_SIZE) {
        const auto opened = StoreIndex::open(bytes, StoreIdentity{}, {});
        if (opened) std::abort();
        return 0;
    }
    const StoreIdentity identity{load_le<std::uint64_t>(bytes.data() + field::STORE_CHECKSUM),
                                 load_le<std::uint64_t>(bytes.data() + field::STORE_SIZE),
                                 load_le<std::uint64_t>(bytes.data() + field::STORE_COUNT)};
    if ((data[0] & 1) != 0) {
        const auto bits = load_le<std::uint32_t>(bytes.data() + field::BUCKET_BITS);
        const auto entries = load_le<std::uint64_t>(bytes.data() + field::ENTRIES);
        if (bits <= 32 && entries < (std::uint64_t{1} << 32) && identity.count < (std::uint64_t{1} << 32)) {
            const IndexLayout layout = index_layout(bits, entries, identity.count);
            if (layout.file_size == bytes.size()) {
                for (std::uint64_t block = 0; block < layout.blocks; ++block) {
                    const std::uint64_t start = block * INDEX_BLOCK_SIZE;
                    const std::uint64_t length = std::min<std::uint64_t>(INDEX_BLOCK_SIZE, layout.data_size - start);
                    store_le<std::uint64_t>(bytes.data() + layout.checksums_offset + block * 8,
                                                store_checksum(bytes.data() + layout.starts_offset + start, length));
                }
                store_le<std::uint64_t>(bytes.data() + field::BLOCKS_CHECKSUM,
                                            store_checksum(bytes.data() + layout.checksums_offset, layout.blocks * 8));
            }
        }
        store_le<std::uint64_t>(bytes.data() + field::HEADER_CHECKSUM,
                                    store_checksum(bytes.data(), field::HEADER_CHECKSUM));
    }
    std::size_t reports = 0;
    const auto index = StoreIndex::open(bytes, identity, [&](const std::string&) { ++reports; });
    if (!index) return 0;
    std::vector<std::int64_t> keys;
    for (std::size_t i = 0; i + 8 <= size && keys.size() < 16; i += 8) {
        std::int64_t key = 0;
        std::memcpy(&key, data + size - 8 - i, 8);
        keys.push_back(key);
    }
    const bool whole = index->for_each_listed(keys, [&](std::uint32_t record) {
        if (record >= identity.count) std::abort();
    });
    if (whole != (reports == 0) || whole != index->usable()) std::abort();
    return 0;
}

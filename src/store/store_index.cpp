/*
 * Opens an index over bytes it does not copy, and answers lookups from it while checking those
 * bytes piecemeal. open settles the header, the sizes and the table of block checksums; a lookup
 * then passes through sound, which hashes a block on first use and remembers a good result in
 * checked_. A failed check goes to give_up, which sets damaged_, and lookups that start later stop
 * at usable. The bytes must therefore stay mapped and unchanged for as long as the index is used.
 */
#include "store/store_index.hpp"

#include <algorithm>
#include <limits>

#include "store/store_format.hpp"

namespace quorvelin {

Expected<StoreIndex, std::string> StoreIndex::open(std::span<const std::uint8_t> bytes, const StoreIdentity& store,
                                                   DamageReport on_damage) {
    using Opened = Expected<StoreIndex, std::string>;
    auto refused = [](std::string reason) -> Opened { return Unexpected{std::move(reason)}; };
    namespace field = index_field;
    if (bytes.size() < INDEX_MAGIC.size() || !std::equal(INDEX_MAGIC.begin(), INDEX_MAGIC.end(), bytes.begin())) {
        return refused("not an index");
    }
    if (bytes.size() < INDEX_HEADER_SIZE) return refused("index header cut short");
    const std::uint8_t* header = bytes.data();
    // Checked before the other fields are read, so that a damaged version or store identity is
    // reported as damage and not as a mismatch.
    if (load_le<std::uint64_t>(header + field::HEADER_CHECKSUM) != store_checksum(header, field::HEADER_CHECKSUM)) {
        return refused("index header damaged (checksum mismatch)");
    }
    const auto version = load_le<std::uint32_t>(header + field::VERSION);
    if (version < INDEX_VERSION) {
        return refused("made by an earlier version, index version " + std::to_string(version) +
                       " (run quorvelin index again)");
    }
    if (version != INDEX_VERSION) return refused("unsupported index version " + std::to_string(version));
    if (load_le<std::uint32_t>(header + field::SCHEME) != INDEX_KEY_SCHEME_ID) {
        return refused("made with other index keys (run quorvelin index again)");
    }
    // The three values together tie the index to one state of the store; an index left from before
    // a rewrite could list the wrong record numbers.
    if (load_le<std::uint64_t>(header + field::STORE_CHECKSUM) != store.header_checksum ||
        load_le<std::uint64_t>(header + field::STORE_SIZE) != store.size ||
        load_le<std::uint64_t>(header + field::STORE_COUNT) != store.count) {
        return refused("made for another version of the store (run quorvelin index again)");
    }
    StoreIndex index;
    index.bucket_bits_ = load_le<std::uint32_t>(header + field::BUCKET_BITS);
    index.entries_ = load_le<std::uint64_t>(header + field::ENTRIES);
    // Bucket starts and record numbers are read as 32-bit values, so larger counts could not be
    // addressed. The bounds come before the layout is computed from these numbers.
    if (index.bucket_bits_ > 32 || index.entries_ >= (std::uint64_t{1} << 32) || store.count >= (std::uint64_t{1} << 32)) {
        return refused("index header damaged");
    }
    index.layout_ = index_layout(index.bucket_bits_, index.entries_, store.count);
    if (bytes.size() != index.layout_.file_size) {
        return refused("index cut short or extended (" + std::to_string(bytes.size()) +
                       " bytes where its header says " + std::to_string(index.layout_.file_size) + ")");
    }
    // sound compares blocks with this table later, so the table itself has to be verified first.
    if (load_le<std::uint64_t>(header + field::BLOCKS_CHECKSUM) !=
        store_checksum(bytes.data() + index.layout_.checksums_offset, index.layout_.blocks * 8)) {
        return refused("index block checksums damaged (checksum mismatch)");
    }
    index.bytes_ = bytes;
    index.records_ = store.count;
    index.on_damage_ = std::move(on_damage);
    index.checked_ = std::make_unique<std::atomic<std::uint8_t>[]>(index.layout_.blocks);
    return index;
}

// exchange returns the old value, so when several threads find damage at once, one of them reports
// it.
void StoreIndex::give_up(const std::string& reason) const {
    if (!damaged_->exchange(true) && on_damage_) on_damage_(reason);
}

// Offsets count from layout_.starts_offset, not from the start of the file. Two threads may hash
// the same block at once, which costs time but changes nothing, as both store 1.
bool StoreIndex::sound(std::uint64_t start, std::uint64_t end) const {
    const std::uint8_t* data = bytes_.data() + layout_.starts_offset;
    for (std::uint64_t block = start / INDEX_BLOCK_SIZE; block * INDEX_BLOCK_SIZE < end; ++block) {
        if (checked_[block].load(std::memory_order_acquire) == 1) continue;
        const std::uint64_t first = block * INDEX_BLOCK_SIZE;
        const std::uint64_t size = std::min<std::uint64_t>(INDEX_BLOCK_SIZE, layout_.data_size - first);
        if (store_checksum(data + first, size) !=
            load_le<std::uint64_t>(bytes_.data() + layout_.checksums_offset + block * 8)) {
            give_up("index block " + std::to_string(block) + " damaged (checksum mismatch)");
            return false;
        }
        checked_[block].store(1, std::memory_order_release);
    }
    return true;
}

// A bucket ends where the next begins, so two neighbouring starts are read: bucket 3 takes bytes
// 12 to 19. sound covers both starts should they fall in two blocks.
std::optional<std::pair<std::uint32_t, std::uint32_t>> StoreIndex::bucket_entries(std::uint64_t bucket) const {
    const std::uint8_t* data = bytes_.data() + layout_.starts_offset;
    if (!sound(bucket * 4, bucket * 4 + 8)) return std::nullopt;
    const auto first = load_le<std::uint32_t>(data + bucket * 4);
    const auto last = load_le<std::uint32_t>(data + bucket * 4 + 4);
    if (first > last || last > entries_) {
        give_up("index bucket " + std::to_string(bucket) + " damaged (its entries lie outside the index)");
        return std::nullopt;
    }
    return std::pair{first, last};
}

bool StoreIndex::for_each_listed(std::span<const std::int64_t> keys,
                                 const std::function<void(std::uint32_t)>& visit) const {
    // No count can pass the largest 64-bit value, so TooMany cannot occur and anything but Whole
    // means damage.
    return for_each_listed(keys, std::numeric_limits<std::uint64_t>::max(), visit) == Listed::Whole;
}

const std::uint8_t* StoreIndex::sketches(std::uint32_t record) const {
    // A record number past the store's gives nullptr too, but without a report.
    if (!usable() || record >= records_) return nullptr;
    const std::uint64_t start = layout_.sketches_offset - layout_.starts_offset + std::uint64_t{record} * INDEX_SKETCH_SIZE;
    if (!sound(start, start + INDEX_SKETCH_SIZE)) return nullptr;
    return bytes_.data() + layout_.starts_offset + start;
}

StoreIndex::Listed StoreIndex::for_each_listed(std::span<const std::int64_t> keys, std::uint64_t most,
                                               const std::function<void(std::uint32_t)>& visit) const {
    if (!usable()) return Listed::Damaged;
    const std::uint8_t* data = bytes_.data() + layout_.starts_offset;
    const std::uint64_t entries_start = layout_.entries_offset - layout_.starts_offset;
    std::uint64_t listed = 0;
    for (const std::int64_t key : keys) {
        const auto entries = bucket_entries(bucket_of(key, bucket_bits_));
        if (!entries) return Listed::Damaged;
        const auto [first, last] = *entries;
        listed += last - first;
        // Tested before the bucket is visited: with most 10 and buckets of 6 and 5 entries, the
        // first 6 are visited and the second bucket, which makes 11, is not.
        if (listed > most) return Listed::TooMany;
        if (!sound(entries_start + std::uint64_t{first} * 4, entries_start + std::uint64_t{last} * 4)) {
            return Listed::Damaged;
        }
        for (std::uint32_t e = first; e < last; ++e) {
            const auto record = load_le<std::uint32_t>(data + entries_start + std::uint64_t{e} * 4);
            // Tested before visit, so a callback may use the number as an index into the store's
            // records.
            if (record >= records_) {
                give_up("index entry " + std::to_string(e) + " damaged (no such record)");
                return Listed::Damaged;
            }
            visit(record);
        }
    }
    return Listed::Whole;
}

}  // namespace quorvelin

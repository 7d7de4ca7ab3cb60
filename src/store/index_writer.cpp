#include "store/index_writer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <vector>


#include "driver/engine.hpp"
#include "store/store_format.hpp"

namespace quorvelin {
namespace {

constexpr std::size_t RECORDS_PER_TASK = 4096;

// The top 32 bits of every key of each record, records in order: enough to
// pick a bucket once the bucket count is known (at most 2^32 buckets).
struct KeyTops {
    std::vector<std::uint32_t> tops;
    std::vector<std::uint64_t> first;  // record i's tops start at first[i]; first[N] is their count
};

constexpr std::size_t SKETCH_WORDS_32 = INDEX_SKETCH_SIZE / 4;
static_assert(INDEX_SKETCH_SIZE == 2 * SKETCH_BYTES);

KeyTops key_tops_of(const StoreReader& store) {
    const std::size_t count = store.size();
    const std::size_t tasks = (count + RECORDS_PER_TASK - 1) / RECORDS_PER_TASK;
    std::vector<std::vector<std::uint32_t>> per_task(tasks);
    std::vector<std::uint32_t> per_record(count, 0);
    parallel_for(0, tasks, [&](std::size_t task) {
        std::array<std::int64_t, INDEX_KEYS_MAX> keys;
        auto& tops = per_task[task];
        for (std::size_t i = task * RECORDS_PER_TASK; i < std::min(count, (task + 1) * RECORDS_PER_TASK); ++i) {
            const auto record = store.record(i);
            if (!record || !record->banded()) continue;
            const std::size_t n =
                banded_keys(BandedView{record->length, record->band, record->fine, record->coarse}, keys);
            for (std::size_t k = 0; k < n; ++k) tops.push_back(static_cast<std::uint32_t>(bucket_of(keys[k], 32)));
            per_record[i] = static_cast<std::uint32_t>(n);
        }
    });
    KeyTops out;
    out.first.resize(count + 1, 0);
    for (std::size_t i = 0; i < count; ++i) out.first[i + 1] = out.first[i] + per_record[i];
    out.tops.reserve(out.first[count]);
    for (auto& tops : per_task) {
        out.tops.insert(out.tops.end(), tops.begin(), tops.end());
        std::vector<std::uint32_t>().swap(tops);
    }
    return out;
}

// Every banded record's sketches, SKETCH_WORDS_32 words a record from out
// (zero for a record without keys).
void write_sketches(const StoreReader& store, std::uint32_t* out) {
    const std::size_t count = store.size();
    const std::size_t tasks = (count + RECORDS_PER_TASK - 1) / RECORDS_PER_TASK;
    parallel_for(0, tasks, [&](std::size_t task) {
        for (std::size_t i = task * RECORDS_PER_TASK; i < std::min(count, (task + 1) * RECORDS_PER_TASK); ++i) {
            const auto record = store.record(i);
            if (!record || !record->banded()) continue;
            const FilterSketch fine = filter_sketch(record->fine.bloom);
            const FilterSketch coarse = filter_sketch(record->coarse.bloom);
            std::memcpy(out + i * SKETCH_WORDS_32, fine.data(), SKETCH_BYTES);
            std::memcpy(out + i * SKETCH_WORDS_32 + SKETCH_WORDS_32 / 2, coarse.data(), SKETCH_BYTES);
        }
    });
}

bool put(std::FILE* out, const void* data, std::size_t size) {
    return size == 0 || std::fwrite(data, 1, size, out) == size;
}

}  // namespace

Expected<std::monostate, std::string> write_index(const StoreReader& store, const StoreIdentity& identity,
                                                  std::FILE* out) {
    if (store.size() >= (std::uint64_t{1} << 32)) {
        return Unexpected{std::string("too many records for one index (at most about 20 million)")};
    }
    const KeyTops keys = key_tops_of(store);
    const std::uint64_t entries = keys.tops.size();
    if (entries >= (std::uint64_t{1} << 32)) {
        return Unexpected{std::string("too many records for one index (at most about 20 million)")};
    }
    const std::uint64_t wanted = std::max<std::uint64_t>(1, entries / INDEX_ENTRIES_PER_BUCKET);
    const auto bucket_bits = static_cast<unsigned>(std::bit_width(std::bit_ceil(wanted)) - 1);
    const std::uint64_t buckets = std::uint64_t{1} << bucket_bits;
    const unsigned shift = 32 - bucket_bits;
    auto bucket = [&](std::uint32_t top) -> std::uint64_t { return bucket_bits == 0 ? 0 : top >> shift; };

    // Starts, entries and sketches, one array: the block checksums run over
    // them all.
    std::vector<std::uint32_t> data(buckets + 1 + entries + store.size() * SKETCH_WORDS_32, 0);
    write_sketches(store, data.data() + buckets + 1 + entries);
    std::uint32_t* starts = data.data();
    std::uint32_t* listed = data.data() + buckets + 1;
    for (std::uint32_t top : keys.tops) ++starts[bucket(top) + 1];
    for (std::uint64_t b = 0; b < buckets; ++b) starts[b + 1] += starts[b];
    {
        std::vector<std::uint32_t> cursor(starts, starts + buckets);
        for (std::size_t i = 0; i + 1 < keys.first.size(); ++i) {
            for (std::uint64_t k = keys.first[i]; k < keys.first[i + 1]; ++k) {
                listed[cursor[bucket(keys.tops[k])]++] = static_cast<std::uint32_t>(i);
            }
        }
    }
    const IndexLayout layout = index_layout(bucket_bits, entries, store.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    std::vector<std::uint64_t> checksums(layout.blocks);
    parallel_for(0, layout.blocks, [&](std::size_t block) {
        const std::uint64_t start = block * INDEX_BLOCK_SIZE;
        checksums[block] = store_checksum(bytes + start, std::min<std::uint64_t>(INDEX_BLOCK_SIZE, layout.data_size - start));
    });

    std::array<std::uint8_t, INDEX_HEADER_SIZE> header{};
    std::copy(INDEX_MAGIC.begin(), INDEX_MAGIC.end(), header.begin());
    namespace field = index_field;
    store_le<std::uint32_t>(header.data() + field::VERSION, INDEX_VERSION);
    store_le<std::uint32_t>(header.data() + field::SCHEME, INDEX_KEY_SCHEME_ID);
    store_le<std::uint64_t>(header.data() + field::STORE_CHECKSUM, identity.header_checksum);
    store_le<std::uint64_t>(header.data() + field::STORE_SIZE, identity.size);
    store_le<std::uint64_t>(header.data() + field::STORE_COUNT, identity.count);
    store_le<std::uint32_t>(header.data() + field::BUCKET_BITS, bucket_bits);
    store_le<std::uint64_t>(header.data() + field::ENTRIES, entries);
    store_le<std::uint64_t>(header.data() + field::BLOCKS_CHECKSUM,
                                store_checksum(reinterpret_cast<const std::uint8_t*>(checksums.data()), checksums.size() * 8));
    store_le<std::uint64_t>(header.data() + field::HEADER_CHECKSUM, store_checksum(header.data(), field::HEADER_CHECKSUM));
    const std::array<std::uint8_t, 8> padding{};
    const std::size_t pad = layout.checksums_offset - (layout.starts_offset + layout.data_size);
    if (!put(out, header.data(), header.size()) || !put(out, bytes, layout.data_size) ||
        !put(out, padding.data(), pad) || !put(out, checksums.data(), checksums.size() * 8)) {
        return Unexpected{std::string("writing the index failed")};
    }
    return std::monostate{};
}

}  // namespace quorvelin

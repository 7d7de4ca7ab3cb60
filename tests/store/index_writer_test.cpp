// The index is written in batches spilled to scratch files and ordered a
// group of buckets at a time, so that its memory stays bounded; the bytes
// must be those of listing every record under every key in one go.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "io/system_io.hpp"
#include "model/filter_sketch.hpp"
#include "model/similarity_keys.hpp"
#include "store/index_format.hpp"
#include "store/index_writer.hpp"
#include "store/store_format.hpp"
#include "store/store_reader.hpp"
#include "store/store_writer.hpp"
#include "support/known_answers.hpp"
#include "utils/temporary_file.hpp"

namespace quorvelin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a store, computes the index it should have with plain_index, lets write_index produce one
// through a file, and compares the two byte for byte. Both sides take the same StoreReader and
// StoreIdentity, made from the bytes store_of returns. Batch and group sizes go to write_index
// alone, so a result that depends on them shows as a difference. A last test checks the error for
// a scratch folder that does not exist.
void silent(std::string_view) {}

// A path of this process's own: ctest runs the tests of this file at once.
std::string scratch_path(const char* suffix) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return temporary_folder() + "/index_writer_test." + std::to_string(::getpid()) + "." + test->name() + "." + suffix;
}

// Reads until fread returns 0. A file that cannot be opened gives an empty vector, the same as an
// empty file.
Bytes contents_of(const std::string& path) {
    Bytes bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    std::array<std::uint8_t, 65536> chunk;
    for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) {
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    std::fclose(file);
    return bytes;
}

// A store of count banded records of texts and random data, and one plain
// record, which has no keys.
Bytes store_of(std::size_t count) {
    set_diagnostic_sink(&silent);
    auto writer = StoreWriter::create(temporary_folder());
    EXPECT_TRUE(writer.has_value());
    for (std::size_t n = 0; n < count; ++n) {
        // The kind repeats every 5 records and the size every 13, so the first 65 records pair
        // each kind position with each size. Sizes run from 1000 to 1000 + 7919 * 12 = 96028.
        const auto data = testing::make_input((n % 5 == 0 ? "rand:" : "text:") + std::to_string(n) + ":" +
                                              std::to_string(1000 + 7919 * (n % 13)));
        EXPECT_TRUE(writer->add(Record("f" + std::to_string(n), *generate_banded(data, HashConfig{})).view()));
    }
    EXPECT_TRUE(
        writer->add(Record("plain", *generate_fingerprint(testing::make_input("text:99:4000"), HashConfig{})).view()));
    set_diagnostic_sink(nullptr);
    const std::string path = scratch_path("qvs");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    EXPECT_TRUE(writer->finish(out));
    // Closing flushes the stream's buffer; contents_of opens the path anew and would otherwise
    // miss bytes still held there.
    std::fclose(out);
    Bytes bytes = contents_of(path);
    std::remove(path.c_str());
    return bytes;
}

// Writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_le32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The index as the format describes it, every entry held at once.
Bytes plain_index(const StoreReader& store, const StoreIdentity& identity) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> listed;  // the key's top 32 bits, the record
    // One slot per record, at i * INDEX_SKETCH_SIZE. Records skipped below for want of bands keep
    // a zeroed slot, so the later slots do not shift.
    Bytes sketches(store.size() * INDEX_SKETCH_SIZE, 0);
    for (std::size_t i = 0; i < store.size(); ++i) {
        const auto record = store.record(i);
        if (!record || !record->banded()) continue;
        std::array<std::int64_t, INDEX_KEYS_MAX> keys;
        const std::size_t n = banded_keys(BandedView{record->length, record->band, record->fine, record->coarse}, keys);
        for (std::size_t k = 0; k < n; ++k) {
            listed.emplace_back(static_cast<std::uint32_t>(bucket_of(keys[k], 32)), static_cast<std::uint32_t>(i));
        }
        const FilterSketch fine = filter_sketch(record->fine.bloom);
        const FilterSketch coarse = filter_sketch(record->coarse.bloom);
        std::memcpy(sketches.data() + i * INDEX_SKETCH_SIZE, fine.data(), SKETCH_BYTES);
        std::memcpy(sketches.data() + i * INDEX_SKETCH_SIZE + SKETCH_BYTES, coarse.data(), SKETCH_BYTES);
    }
    const std::uint64_t entries = listed.size();
    // The quotient is rounded up to a power of two: wanted 5 gives bit_ceil 8, bit_width 4 and
    // bits 3, so 8 buckets. A store without keys gets bits 0 and a single bucket.
    const std::uint64_t wanted = std::max<std::uint64_t>(1, entries / INDEX_ENTRIES_PER_BUCKET);
    const auto bits = static_cast<unsigned>(std::bit_width(std::bit_ceil(wanted)) - 1);
    // Takes the highest bits of the 32 kept: with bits 3, 0xA0000000 >> 29 is bucket 5. Zero bits
    // needs its own branch, since shifting a 32-bit value by 32 is undefined.
    auto bucket = [&](std::uint32_t top) { return bits == 0 ? 0 : top >> (32 - bits); };
    // Compares buckets only and must be stable: within a bucket, entries stay in the order listed,
    // by record and then as banded_keys gave them. Ordering by the full 32 bits would give other
    // bytes.
    std::stable_sort(listed.begin(), listed.end(),
                     [&](const auto& a, const auto& b) { return bucket(a.first) < bucket(b.first); });

    Bytes data;
    std::vector<std::uint32_t> starts((std::size_t{1} << bits) + 1, 0);
    // Counts go one place up, so the running sum below leaves in starts[b] where bucket b begins
    // and in starts[b + 1] where it ends. Buckets of 2, 0, 3 and 1 entries give 0, 2, 2, 5, 6.
    for (const auto& entry : listed) ++starts[bucket(entry.first) + 1];
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    for (std::uint32_t start : starts) put_le32(data, start);
    for (const auto& entry : listed) put_le32(data, entry.second);
    data.insert(data.end(), sketches.begin(), sketches.end());

    std::vector<std::uint64_t> checksums;
    // The last block may be short. Blocks are cut before the padding is added further down, so the
    // padding enters no block checksum.
    for (std::size_t at = 0; at < data.size(); at += INDEX_BLOCK_SIZE) {
        checksums.push_back(store_checksum(data.data() + at, std::min(INDEX_BLOCK_SIZE, data.size() - at)));
    }
    Bytes index(INDEX_HEADER_SIZE, 0);
    std::copy(INDEX_MAGIC.begin(), INDEX_MAGIC.end(), index.begin());
    namespace field = index_field;
    store_le<std::uint32_t>(index.data() + field::VERSION, INDEX_VERSION);
    store_le<std::uint32_t>(index.data() + field::SCHEME, INDEX_KEY_SCHEME_ID);
    store_le<std::uint64_t>(index.data() + field::STORE_CHECKSUM, identity.header_checksum);
    store_le<std::uint64_t>(index.data() + field::STORE_SIZE, identity.size);
    store_le<std::uint64_t>(index.data() + field::STORE_COUNT, identity.count);
    store_le<std::uint32_t>(index.data() + field::BUCKET_BITS, bits);
    store_le<std::uint64_t>(index.data() + field::ENTRIES, entries);
    // Taken over the checksums as they lie in memory, 8 bytes apiece; on a little-endian host
    // these are the bytes appended at the end of the index.
    store_le<std::uint64_t>(index.data() + field::BLOCKS_CHECKSUM,
                            store_checksum(reinterpret_cast<const std::uint8_t*>(checksums.data()), checksums.size() * 8));
    // Has to come after the other header fields, because it covers the header from its first byte
    // up to this field's own offset.
    store_le<std::uint64_t>(index.data() + field::HEADER_CHECKSUM, store_checksum(index.data(), field::HEADER_CHECKSUM));
    index.insert(index.end(), data.begin(), data.end());
    // Zeros fill up to a multiple of 8, so the block checksums start on an 8-byte boundary: a size
    // of 101 becomes 108 / 8 * 8 = 104.
    index.resize((index.size() + 7) / 8 * 8, 0);
    for (std::uint64_t checksum : checksums) {
        for (int i = 0; i < 8; ++i) index.push_back(static_cast<std::uint8_t>(checksum >> (8 * i)));
    }
    return index;
}

// The result is looked at only after the file is closed, read and removed, so a failed write
// leaves no output file behind either.
Expected<Bytes, std::string> written_index(const StoreReader& store, const StoreIdentity& identity,
                                           const IndexBuild& build) {
    // Write-only, as the tool opens its output: nothing is read back.
    const std::string path = scratch_path("qvi");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return Unexpected{std::string("cannot open ") + path};
    auto written = write_index(store, identity, out, build);
    std::fclose(out);
    Bytes bytes = contents_of(path);
    std::remove(path.c_str());
    if (!written) return Unexpected{written.error()};
    return bytes;
}

TEST(IndexWriter, BatchesAndGroupsGiveTheIndexOfAllAtOnce) {
    struct Case {
        std::size_t records_per_batch;
        std::uint64_t group_bytes;
    };
    // One record a batch, batches that split the tasks, one batch; groups of
    // a bucket or fewer, a few buckets, and every bucket.
    const Case builds[] = {{1, 1}, {7, 4096}, {3000, 1 << 16}, {1 << 15, std::uint64_t{64} << 20}};
    // No keys at all, fewer buckets than spilled parts, and more.
    for (const std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{40}, std::size_t{700}}) {
        const Bytes store = store_of(count);
        const auto reader = StoreReader::open(store, {});
        ASSERT_TRUE(reader.has_value());
        const StoreIdentity identity = identity_of_store(store);
        // Computed once per store: the batch and group sizes have no part in it, and every build
        // has to match these same bytes.
        const Bytes expected = plain_index(*reader, identity);
        for (const Case& build : builds) {
            SCOPED_TRACE("records " + std::to_string(count) + ", batch " + std::to_string(build.records_per_batch) +
                         ", group bytes " + std::to_string(build.group_bytes));
            const auto written =
                written_index(*reader, identity, IndexBuild{temporary_folder(), build.records_per_batch, build.group_bytes});
            ASSERT_TRUE(written.has_value()) << written.error();
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing both vectors; the trace
            // above tells which build differed.
            EXPECT_TRUE(*written == expected);
        }
    }
}

TEST(IndexWriter, MissingScratchFolderIsNamed) {
    const Bytes store = store_of(3);
    const auto reader = StoreReader::open(store, {});
    ASSERT_TRUE(reader.has_value());
    // The output file still goes to the usual temporary folder, so the folder named here can only
    // come into the error through write_index.
    const auto written = written_index(*reader, identity_of_store(store), IndexBuild{"/nonexistent/scratch"});
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().find("/nonexistent/scratch"), std::string::npos) << written.error();
}

}  // namespace
}  // namespace quorvelin

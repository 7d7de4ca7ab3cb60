// The index beside a store: every banded record is listed under each of its
// own keys, an index answers only for the store it was made from, and a
// changed byte stops its lookups instead of misleading them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "io/system_io.hpp"
#include "model/similarity_keys.hpp"
#include "store/index_format.hpp"
#include "store/index_writer.hpp"
#include "store/store_format.hpp"
#include "store/store_index.hpp"
#include "store/store_reader.hpp"
#include "store/store_writer.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Diagnostic sink that drops its message. made installs it while it generates fingerprints and
// sets the null sink again afterwards.
void silent(std::string_view) {}

// Takes the length from the current file position, so the file has to stand at its end, as it does
// right after writing. The handle is closed here and must not be used by the caller again; a
// tmpfile goes away with it.
Bytes read_back(std::FILE* file) {
    Bytes bytes(static_cast<std::size_t>(std::ftell(file)));
    std::rewind(file);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
    return bytes;
}

// The two byte images belong together: the index carries the identity of exactly these store
// bytes, and StoreIndex::open is given that identity again to compare.
struct Fixture {
    Bytes store;
    Bytes index;
};

// Builds a store of 40 banded records and one plain one, then the index for it, both as bytes in
// memory that a test can copy and damage.
Fixture made() {
    set_diagnostic_sink(&silent);
    auto writer = StoreWriter::create(temporary_folder());
    EXPECT_TRUE(writer.has_value());
    for (int n = 0; n < 40; ++n) {
        // Each round gives another seed and size, so the records spread over many bands: n = 3
        // asks for "text:3:25757", and every fifth round, starting with 0, takes random data.
        const auto data = testing::make_input((n % 5 == 0 ? "rand:" : "text:") + std::to_string(n) + ":" +
                                              std::to_string(2000 + 7919 * n));
        EXPECT_TRUE(writer->add(Record("f" + std::to_string(n), *generate_banded(data, HashConfig{})).view()));
    }
    // A record without a band, which the lookups below have to step over by asking banded() first.
    EXPECT_TRUE(
        writer->add(Record("plain", *generate_fingerprint(testing::make_input("text:99:4000"), HashConfig{})).view()));
    set_diagnostic_sink(nullptr);
    Fixture fixture;
    std::FILE* out = std::tmpfile();
    EXPECT_TRUE(writer->finish(out));
    fixture.store = read_back(out);
    const auto reader = StoreReader::open(fixture.store, {});
    EXPECT_TRUE(reader.has_value());
    std::FILE* index_out = std::tmpfile();
    // The store must be finished and read back before this point, because the index is built from
    // a reader over the final bytes and its identity is computed from them too.
    EXPECT_TRUE(write_index(*reader, identity_of_store(fixture.store), index_out, IndexBuild{temporary_folder()}).has_value());
    fixture.index = read_back(index_out);
    return fixture;
}

// Computes where the parts of the index lie from three fields of its own header. The tests use it
// to check the file size and to find a byte of the entries or of the sketches to change.
IndexLayout layout_of(const Bytes& index) {
    return index_layout(load_le<std::uint32_t>(index.data() + index_field::BUCKET_BITS),
                        load_le<std::uint64_t>(index.data() + index_field::ENTRIES),
                        load_le<std::uint64_t>(index.data() + index_field::STORE_COUNT));
}

// Looks a record up under its own keys and collects the record numbers found. A record may be
// listed under several of the keys, so a set folds the repeats. whole receives the result of the
// lookup and is false when it stopped early.
std::set<std::uint32_t> listed(const StoreIndex& index, const RecordView& record, bool& whole) {
    std::array<std::int64_t, INDEX_KEYS_MAX> keys;
    const std::size_t count = banded_keys(BandedView{record.length, record.band, record.fine, record.coarse}, keys);
    std::set<std::uint32_t> found;
    // The array has room for the largest number of keys, but only the first count of them are
    // filled, so the span ends there.
    whole = index.for_each_listed(std::span<const std::int64_t>(keys.data(), count),
                                  [&](std::uint32_t k) { found.insert(k); });
    return found;
}

TEST(StoreIndex, EveryBandedRecordIsListedUnderItsKeys) {
    const auto fixture = made();
    // The file size follows from the header fields alone; a writer and a layout that disagree show
    // up here before any lookup.
    ASSERT_EQ(fixture.index.size(), layout_of(fixture.index).file_size);
    const auto reader = StoreReader::open(fixture.store, {});
    const auto index = StoreIndex::open(fixture.index, identity_of_store(fixture.store), {});
    ASSERT_TRUE(index.has_value()) << index.error();
    for (std::size_t i = 0; i < reader->size(); ++i) {
        const auto record = reader->record(i);
        ASSERT_TRUE(record.has_value());
        if (!record->banded()) continue;
        bool whole = false;
        const auto found = listed(*index, *record, whole);
        EXPECT_TRUE(whole);
        // i is the record's position in the store, which is what the index lists, and not the
        // order in which made added it.
        EXPECT_TRUE(found.count(static_cast<std::uint32_t>(i))) << i;
        // The set is ordered, so if its last element lies below the record count, all the others
        // do too.
        EXPECT_LT(*found.rbegin(), reader->size());
    }
}

TEST(StoreIndex, RefusedForAnotherStoreOrWhenDamaged) {
    const auto fixture = made();
    const StoreIdentity identity = identity_of_store(fixture.store);
    struct Case {
        const char* what;
        StoreIdentity identity;
        std::size_t cut;
        const char* reason;
    };
    // The first two cases keep the index whole and change the identity it is asked to serve; the
    // last two keep the identity and shorten the file, once by 8 bytes and once down to the bare
    // header.
    const Case cases[] = {
        {"another store", {identity.header_checksum ^ 1, identity.size, identity.count}, 0, "made for another version"},
        {"a longer store",
         {identity.header_checksum, identity.size + 1, identity.count},
         0,
         "made for another version"},
        {"cut short", identity, 8, "index cut short or extended"},
        {"header only", identity, fixture.index.size() - INDEX_HEADER_SIZE, "index cut short or extended"},
    };
    for (const auto& c : cases) {
        const Bytes bytes(fixture.index.begin(), fixture.index.end() - static_cast<std::ptrdiff_t>(c.cut));
        const auto index = StoreIndex::open(bytes, c.identity, {});
        ASSERT_FALSE(index.has_value()) << c.what;
        EXPECT_NE(index.error().find(c.reason), std::string::npos) << c.what << ": " << index.error();
    }
    // A changed entry is found when its block is first read: the lookup
    // stops, says why once, and the index answers no more.
    Bytes changed = fixture.index;
    const IndexLayout layout = layout_of(changed);
    // The byte lies behind the header, so opening still succeeds and the damage can only come to
    // light in a lookup.
    changed[layout.entries_offset + 4] ^= 1;
    std::vector<std::string> reports;
    const auto index = StoreIndex::open(changed, identity, [&](const std::string& why) { reports.push_back(why); });
    ASSERT_TRUE(index.has_value());
    const auto reader = StoreReader::open(fixture.store, {});
    // Lookups that do not touch the changed block may still be whole, so the test asks only that
    // at least one of them was not.
    bool all_whole = true;
    for (std::size_t i = 0; i < reader->size(); ++i) {
        const auto record = reader->record(i);
        if (!record->banded()) continue;
        bool whole = false;
        listed(*index, *record, whole);
        all_whole = all_whole && whole;
    }
    EXPECT_FALSE(all_whole);
    EXPECT_FALSE(index->usable());
    // The loop goes on looking up records after the damage is found, yet the reason is reported a
    // single time.
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_NE(reports[0].find("damaged (checksum mismatch)"), std::string::npos) << reports[0];
}

// A changed sketch is found when it is read: no sketch is given, and the
// index answers no more.
TEST(StoreIndex, DamagedSketchesAreNotUsed) {
    const auto fixture = made();
    const StoreIdentity identity = identity_of_store(fixture.store);
    const auto sound = StoreIndex::open(fixture.index, identity, {});
    ASSERT_TRUE(sound.has_value());
    // The unchanged index does give a sketch for record 0, so the null pointer further down comes
    // from the changed byte.
    EXPECT_NE(sound->sketches(0), nullptr);
    Bytes changed = fixture.index;
    const IndexLayout layout = layout_of(changed);
    changed[layout.sketches_offset + 3] ^= 1;
    std::vector<std::string> reports;
    const auto index = StoreIndex::open(changed, identity, [&](const std::string& why) { reports.push_back(why); });
    ASSERT_TRUE(index.has_value());
    // This first read is what finds the damage; before it the index had opened without complaint.
    EXPECT_EQ(index->sketches(0), nullptr);
    EXPECT_FALSE(index->usable());
    ASSERT_EQ(reports.size(), 1U);
    // The count is one past the last record number, and no sketch is given for it either.
    EXPECT_EQ(index->sketches(static_cast<std::uint32_t>(identity.count)), nullptr);
}

// An index of the earlier version is refused with what to do about it.
TEST(StoreIndex, EarlierVersionIsRefusedAsStale) {
    const auto fixture = made();
    Bytes old = fixture.index;
    store_le<std::uint32_t>(old.data() + index_field::VERSION, 1);
    // The checksum covers the header bytes in front of its own field, the version among them.
    // Without rewriting it the index could be refused for a damaged header, and the version
    // message would go untested.
    store_le<std::uint64_t>(old.data() + index_field::HEADER_CHECKSUM,
                            store_checksum(old.data(), index_field::HEADER_CHECKSUM));
    const auto index = StoreIndex::open(old, identity_of_store(fixture.store), {});
    ASSERT_FALSE(index.has_value());
    EXPECT_NE(index.error().find("made by an earlier version"), std::string::npos) << index.error();
    EXPECT_NE(index.error().find("run quorvelin index again"), std::string::npos) << index.error();
}

}  // namespace
}  // namespace quorvelin

// The items section of a binary store: the ids a server serves its records
// under, with their SHA-256 and tags, come back with their records wherever
// the bands put them, and a damaged section refuses the store.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "io/system_io.hpp"
#include "store/store_format.hpp"
#include "store/store_reader.hpp"
#include "store/store_writer.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace f = store_field;

// Diagnostic sink that drops its message, installed while sample_records generates its
// fingerprints.
void silent(std::string_view) {}

// Records of different bands, so that the store reorders them.
std::vector<Record> sample_records() {
    set_diagnostic_sink(&silent);
    std::vector<Record> records;
    // The sizes run from 3000 to 500000 and are not in ascending order, so grouping by band has to
    // move records.
    const char* recipes[] = {"text:1:90000", "text:2:3000", "rand:3:500000", "text:4:30000"};
    for (int n = 0; n < 4; ++n) {
        // The paths "file 0" to "file 3" keep the order of adding recognisable after the store has
        // moved the records.
        records.emplace_back("file " + std::to_string(n),
                             *generate_banded(testing::make_input(recipes[n]), HashConfig{}));
    }
    set_diagnostic_sink(nullptr);
    return records;
}

// 4 + 60 = 64 hexadecimal digits, the length of a SHA-256 written out. The leading zeros have to
// survive the round trip.
const std::string SHA = "00ff" + std::string(60, 'a');

// The records with ids 40, 3, 17 and 9; the second carries a SHA-256, the
// third tags; 50 is the next id.
Bytes written_with_ids(const std::vector<Record>& records) {
    // The ids are in no sorted order and match the records by position: "file 0" gets 40, "file 1"
    // gets 3.
    const std::uint64_t ids[] = {40, 3, 17, 9};
    const ItemMeta metas[] = {{}, {SHA, ""}, {"", R"({"k":"v"})"}, {}};
    auto writer = StoreWriter::create(temporary_folder());
    EXPECT_TRUE(writer.has_value());
    for (std::size_t k = 0; k < records.size(); ++k) {
        EXPECT_TRUE(writer->add(records[k].view()));
        // add_item is given no record number, so each call directly follows the add of the record
        // it describes.
        writer->add_item(ids[k], metas[k]);
    }
    // The next id has to lie above every id in use, here 40 at most; the reader refuses an item
    // whose id reaches it.
    writer->keep_next_id(50);
    std::FILE* out = std::tmpfile();
    EXPECT_TRUE(writer->finish(out));
    // finish leaves the position at the end of the file, so ftell gives the size of the store.
    Bytes bytes(static_cast<std::size_t>(std::ftell(out)));
    std::rewind(out);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), out), bytes.size());
    std::fclose(out);
    return bytes;
}

// Opens a store that is expected to have sound records: a damaged record fails the test from the
// callback, while a refusal of the whole store is handed back for the caller to check.
Expected<StoreReader, std::string> opened(const Bytes& bytes) {
    return StoreReader::open(bytes, [](std::size_t, const std::string& reason) { FAIL() << reason; });
}

TEST(StoreItems, IdsAndMetadataComeBackWithTheirRecords) {
    const auto records = sample_records();
    const Bytes bytes = written_with_ids(records);
    // Items raise the version in the header, so a reader can tell from it that the section is
    // there.
    EXPECT_EQ(load_le<std::uint32_t>(bytes.data() + f::VERSION), STORE_VERSION_ITEMS);
    auto reader = opened(bytes);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    EXPECT_EQ(reader->next_id(), 50U);
    ASSERT_EQ(reader->items().size(), records.size());
    std::vector<std::pair<std::string, std::uint64_t>> found;
    for (const StoreItem& item : reader->items()) {
        // item.record is the position in the store after grouping. The path read through it ties
        // the id back to the record it was added with.
        const auto view = reader->record(item.record);
        ASSERT_TRUE(view.has_value());
        found.emplace_back(std::string(view->path), item.id);
        // The conditional makes a temporary string, and binding it to a const reference keeps it
        // alive to the end of the loop body. Items other than the one with id 3 must come back
        // with an empty value.
        const std::string& sha = item.id == 3 ? SHA : "";
        const std::string& tags = item.id == 17 ? R"({"k":"v"})" : "";
        EXPECT_EQ(item.meta.sha256, sha);
        EXPECT_EQ(item.meta.tags, tags);
    }
    // Sorting by path takes the order of the bands out of the comparison.
    std::sort(found.begin(), found.end());
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"file 0", 40}, {"file 1", 3}, {"file 2", 17}, {"file 3", 9}};
    EXPECT_EQ(found, expected);
    // The bands put the records in another order than they were added.
    std::vector<std::uint64_t> ids;
    for (const StoreItem& item : reader->items()) ids.push_back(item.id);
    // Had the order stayed the same, the checks above would also pass for a store that ignored the
    // move and matched items by order of adding.
    EXPECT_NE(ids, (std::vector<std::uint64_t>{40, 3, 17, 9}));
}

TEST(StoreItems, WithoutItemsAStoreIsWrittenAsBefore) {
    const auto records = sample_records();
    // Writes the same records with no items, either plain or with nothing but a next id.
    auto bytes_of = [&](bool keep) {
        auto writer = StoreWriter::create(temporary_folder());
        for (const Record& record : records) EXPECT_TRUE(writer->add(record.view()));
        if (keep) writer->keep_next_id(4);
        std::FILE* out = std::tmpfile();
        EXPECT_TRUE(writer->finish(out));
        Bytes bytes(static_cast<std::size_t>(std::ftell(out)));
        std::rewind(out);
        EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), out), bytes.size());
        std::fclose(out);
        return bytes;
    };
    const Bytes plain = bytes_of(false);
    EXPECT_EQ(load_le<std::uint32_t>(plain.data() + f::VERSION), STORE_VERSION);
    EXPECT_FALSE(opened(plain)->next_id().has_value());
    // A store that keeps ids with no item at all still keeps its next id.
    const Bytes kept = bytes_of(true);
    // Equal sizes show that the next id takes up room the header already has and that an empty
    // items section adds no bytes.
    EXPECT_EQ(kept.size(), plain.size());
    auto reader = opened(kept);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    EXPECT_EQ(reader->next_id(), 4U);
    EXPECT_TRUE(reader->items().empty());
}

// The offset of item k in the section.
std::size_t item_at(const Bytes& bytes, std::size_t k) {
    // Items vary in length, so the offset is found by walking: each one takes STORE_ITEM_SIZE plus
    // its tags, which is 9 bytes more for {"k":"v"}. The tag lengths of the items in front of k
    // must still be intact.
    std::size_t at = load_le<std::uint64_t>(bytes.data() + f::ITEMS_OFFSET);
    for (std::size_t n = 0; n < k; ++n) at += STORE_ITEM_SIZE + load_le<std::uint16_t>(bytes.data() + at + f::ITEM_TAGS_LENGTH);
    return at;
}

// Makes a changed item pass its checksum again, so that the reader gets as far as the check a case
// is about.
void reseal_item(Bytes& bytes, std::size_t k) {
    std::uint8_t* p = bytes.data() + item_at(bytes, k);
    store_le<std::uint64_t>(p + f::ITEM_CHECKSUM, item_checksum(p));
}

// Rewrites the checksum that covers the header up to its own field, for cases that change the next
// id or the item count.
void reseal_header(Bytes& bytes) {
    store_le<std::uint64_t>(bytes.data() + f::ITEMS_HEADER_CHECKSUM, store_checksum(bytes.data(), f::ITEMS_HEADER_CHECKSUM));
}

TEST(StoreItems, DamagedSectionsRefuseTheStore) {
    const Bytes good = written_with_ids(sample_records());
    // The undamaged store opens, so each refusal below is due to the case's own change.
    ASSERT_TRUE(opened(good).has_value());
    // The item whose tags are there.
    std::size_t tagged = 0;
    {
        // Items lie in the order of the store, so the tagged one is searched for; the sample has
        // exactly one, which ends the loop.
        const auto reader = opened(good);
        while (reader->items()[tagged].meta.tags.empty()) ++tagged;
    }
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* reason;
    };
    // Returns a damage function that overwrites one 8-byte field of item k and reseals the item.
    // Everything is captured by value, since the function runs after set64 has returned.
    auto set64 = [](std::size_t k, std::size_t field, std::uint64_t value) {
        return [=](Bytes& b) {
            store_le<std::uint64_t>(b.data() + item_at(b, k) + field, value);
            reseal_item(b, k);
        };
    };
    // The numbers sit right at the limits: with four records the highest number is 3, so 4 is the
    // first one refused, and an id of 50 equals the next id.
    const Case cases[] = {
        {"a flipped tag byte", [&](Bytes& b) { b[item_at(b, tagged) + STORE_ITEM_SIZE] ^= 1; }, "checksum mismatch"},
        {"a record past the records", set64(3, f::ITEM_RECORD, 4), "past the records"},
        {"records out of order", set64(1, f::ITEM_RECORD, 0), "out of order"},
        {"an id past 2^53 - 1", set64(0, f::ITEM_ID, MAX_ITEM_ID + 1), "past 2^53 - 1"},
        {"an id given twice", [&](Bytes& b) {
             // Copies the id of item 0 into item 1; set64 builds the function and it is called at
             // once.
             set64(1, f::ITEM_ID, load_le<std::uint64_t>(b.data() + item_at(b, 0) + f::ITEM_ID))(b);
         }, "given twice"},
        {"an id at the next id", set64(2, f::ITEM_ID, 50), "not below the next id"},
        {"unknown flags", [&](Bytes& b) {
             b[item_at(b, 0) + f::ITEM_FLAGS] |= 2;
             reseal_item(b, 0);
         }, "unknown flags"},
        {"tags over 4096 bytes", [&](Bytes& b) {
             // The item is not resealed, and the expected reason still names the length, so the
             // length is checked before the checksum.
             store_le<std::uint16_t>(b.data() + item_at(b, tagged) + f::ITEM_TAGS_LENGTH, 4097);
         }, "longer than 4096"},
        {"tags past the end", [&](Bytes& b) {
             const std::size_t at = item_at(b, 3);
             // Item 3 is the last one, so 100 bytes of tags would reach beyond the section.
             store_le<std::uint16_t>(b.data() + at + f::ITEM_TAGS_LENGTH, 100);
         }, "cut short"},
        {"a next id past 2^53", [&](Bytes& b) {
             // The largest id is 2^53 - 1, so a next id of 2^53 is still valid, and MAX_ITEM_ID +
             // 2 is the first value above it.
             store_le<std::uint64_t>(b.data() + f::NEXT_ID, MAX_ITEM_ID + 2);
             reseal_header(b);
         }, "next id"},
        {"more items than fit", [&](Bytes& b) {
             store_le<std::uint64_t>(b.data() + f::ITEM_COUNT, 5);
             reseal_header(b);
         }, "do not fit"},
        {"fewer items than are there", [&](Bytes& b) {
             // With a count of 3 the fourth item is left over behind the last one counted.
             store_le<std::uint64_t>(b.data() + f::ITEM_COUNT, 3);
             reseal_header(b);
         }, "bytes after the last item"},
        {"a section cut short", [&](Bytes& b) { b.pop_back(); }, "size does not match"},
        {"an unsealed header", [&](Bytes& b) { store_le<std::uint64_t>(b.data() + f::NEXT_ID, 60); }, "header damaged"},
    };
    for (const Case& c : cases) {
        Bytes bytes = good;
        c.damage(bytes);
        const auto reader = StoreReader::open(bytes, nullptr);
        ASSERT_FALSE(reader.has_value()) << c.name;
        // Matching the reason as well makes sure the case was refused by the check it is meant for
        // and not by an earlier one.
        EXPECT_NE(reader.error().find(c.reason), std::string::npos) << c.name << ": " << reader.error();
    }
}

}  // namespace
}  // namespace quorvelin

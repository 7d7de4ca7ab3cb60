// The server's journal: every acknowledged entry comes back, only an entry
// cut short at the end of the file is taken for torn, and anything else that
// does not read as an entry stops the start and leaves the file alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "io/system_io.hpp"
#include "store/base64.hpp"
#include "store/journal.hpp"
#include "store/text_store.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes journals through Journal, often damages their bytes or payloads, then opens them again
// and checks the entries, the error or note, and the bytes left in the file. JournalTest holds the
// one path that its helpers opened, bytes, write and three_entries share. A Journal used for
// writing is closed off in a scope or helper, so it is destroyed before the next Journal::open on
// that path. Records come from record_named, which silences diagnostics while it generates.
void silent(std::string_view) {}

Record record_named(std::string path, int seed) {
    set_diagnostic_sink(&silent);
    auto banded = generate_banded(testing::make_input("text:" + std::to_string(seed) + ":3000"), HashConfig{});
    set_diagnostic_sink(nullptr);
    return Record(std::move(path), std::move(banded).value());
}

// Each test gets a folder of its own, so tests that run at the same time do not touch one
// another's journal.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/quorvelin_journal_XXXXXX";
        // mkdtemp replaces the X's in place, so folder must be a writable array; it holds the real
        // name only after the call.
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/store.qvs.journal";
    }
    void TearDown() override {
        // The journal goes first, because rmdir removes only an empty folder.
        std::remove(path_.c_str());
        ::rmdir(folder_.c_str());
    }

    // Opens the journal: the paths it holds, or why it would not open.
    Expected<std::vector<std::string>, std::string> opened(std::vector<std::string>* notes = nullptr) {
        std::vector<std::string> paths;
        auto journal = Journal::open(
            path_,
            [&](JournalEntry&& entry) {
                // Deletions are passed over, so the paths returned stand for items alone, in the
                // order they were replayed.
                if (const auto* item = std::get_if<JournalItem>(&entry)) paths.emplace_back(item->record.view().path);
            },
            [&](const std::string& note) {
                if (notes != nullptr) notes->push_back(note);
            });
        if (!journal) return Unexpected{journal.error()};
        return paths;
    }
    Bytes bytes() const {
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Replaces the whole file: trunc drops the old content, so no tail of a longer journal stays
    // behind shorter content. The stream closes on return, before the file is opened again.
    void write(const Bytes& content) const {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    // A journal of three entries; the byte offsets where each starts.
    std::vector<std::size_t> three_entries() {
        std::vector<std::size_t> starts;
        auto journal = Journal::open(
            path_, [](JournalEntry&&) {}, [](const std::string&) {});
        EXPECT_TRUE(journal.has_value());
        for (int n = 0; n < 3; ++n) {
            // The file's size before an append is the offset where that entry will start, as
            // entries go to the end. This relies on append having put the whole entry in the file
            // by the time it returns, since the journal is still open here. The first offset is 8,
            // not 0.
            starts.push_back(bytes().size());
            EXPECT_TRUE(journal->append(record_named("entry" + std::to_string(n), n + 1).view()).has_value());
        }
        return starts;
    }

    std::string folder_;
    std::string path_;
};

TEST_F(JournalTest, AnEntryTooLongToReadBackIsRefusedBeforeItIsWritten) {
    three_entries();
    const Bytes before = bytes();
    // Control bytes are written as four-character escapes.
    const Record huge = record_named(std::string(300 * 1024, '\x01'), 9);
    // The path's 300 * 1024 = 307200 bytes take 1228800 characters once escaped. journal_refusal
    // needs no open journal, and append below must come to the same answer.
    ASSERT_TRUE(journal_refusal(huge.view()).has_value());
    {
        auto journal = Journal::open(
            path_, [](JournalEntry&&) {}, [](const std::string&) {});
        ASSERT_TRUE(journal.has_value());
        // A refused entry must leave the journal usable: the append after it succeeds, and the
        // reopened file lists "after" straight behind the three old entries.
        EXPECT_FALSE(journal->append(huge.view()).has_value());
        EXPECT_TRUE(journal->append(record_named("after", 4).view()).has_value());
    }
    const Bytes after = bytes();
    // Must stop the test if it fails: the prefix built next reads before.size() bytes of after.
    ASSERT_GT(after.size(), before.size());
    EXPECT_EQ(Bytes(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before.size())), before);
    const auto paths = opened();
    ASSERT_TRUE(paths.has_value()) << paths.error();
    EXPECT_EQ(*paths, (std::vector<std::string>{"entry0", "entry1", "entry2", "after"}));
}

TEST_F(JournalTest, ItemsAndDeletionsComeBackWithTheirFieldsBesideEntriesOfEarlierVersions) {
    const Record plain = record_named("earlier", 1);
    const Record tagged = record_named("tagged path", 2);
    // The tags hold a space, as does the path of tagged, though spaces also separate the fields of
    // an item payload; both must come back whole.
    const ItemMeta meta{std::string(64, 'a'), R"({"case":17,"note":"a b"})"};
    {
        auto journal = Journal::open(
            path_, [](JournalEntry&&) {}, [](const std::string&) {});
        ASSERT_TRUE(journal.has_value());
        ASSERT_TRUE(journal->append(plain.view()).has_value());
        // MAX_ITEM_ID and 0 are the two ends of the id range. The three payloads go in with one
        // call and must come back as three entries, in this order.
        ASSERT_TRUE(journal->append_payloads({item_payload(MAX_ITEM_ID, tagged.view(), meta), delete_payload(3),
                                              item_payload(0, plain.view(), {})})
                        .has_value());
    }
    std::vector<JournalEntry> entries;
    auto journal = Journal::open(
        path_, [&](JournalEntry&& entry) { entries.push_back(std::move(entry)); }, [](const std::string&) {});
    ASSERT_TRUE(journal.has_value()) << journal.error();
    ASSERT_EQ(entries.size(), 4U);
    const auto& first = std::get<JournalItem>(entries[0]);
    // An entry written by append carries no id, which must stay distinct from the id 0 of the
    // fourth entry.
    EXPECT_EQ(first.id, std::nullopt);
    EXPECT_EQ(format_stored_line(first.record.view()), format_stored_line(plain.view()));
    const auto& second = std::get<JournalItem>(entries[1]);
    EXPECT_EQ(second.id, MAX_ITEM_ID);
    EXPECT_EQ(format_stored_line(second.record.view()), format_stored_line(tagged.view()));
    EXPECT_EQ(second.meta.sha256, meta.sha256);
    EXPECT_EQ(second.meta.tags, meta.tags);
    EXPECT_EQ(std::get<JournalDelete>(entries[2]).id, 3U);
    const auto& fourth = std::get<JournalItem>(entries[3]);
    EXPECT_EQ(fourth.id, 0U);
    EXPECT_TRUE(fourth.meta.sha256.empty() && fourth.meta.tags.empty());
}

TEST_F(JournalTest, ItemFieldsOutOfTheirBoundsAreDamage) {
    const std::string line = format_stored_line(record_named("p", 1).view());
    // Valid base64 of one byte more than the bound, so the entry is refused for its size and not
    // for its characters.
    const std::string too_many_tags = encode_base64(Bytes(MAX_TAGS_SIZE + 1, '{'));
    struct Case {
        const char* name;
        std::string payload;
        const char* reason;
    };
    const Case cases[] = {
        {"an id past 2^53 - 1", "item 9007199254740992 - - " + line, "id is not a number"},
        {"an id with a leading zero", "item 01 - - " + line, "id is not a number"},
        {"a negative id", "item -1 - - " + line, "id is not a number"},
        {"a SHA-256 too short", "item 1 " + std::string(63, 'a') + " - " + line, "SHA-256"},
        {"a SHA-256 in capitals", "item 1 " + std::string(64, 'A') + " - " + line, "SHA-256"},
        {"tags not base64", "item 1 - !!!! " + line, "not base64"},
        {"tags over their bound", "item 1 - " + too_many_tags + " " + line, "too long"},
        {"no stored line", "item 1 - -", ""},
        {"a deletion of no id", "delete x", "deletion whose id"},
        {"a deletion past 2^53 - 1", "delete 9007199254740992", "deletion whose id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, entries of the previous case would stay in front and the error would name
        // them instead.
        std::remove(path_.c_str());
        {
            auto journal = Journal::open(
                path_, [](JournalEntry&&) {}, [](const std::string&) {});
            ASSERT_TRUE(journal.has_value());
            // The sound deletion behind the bad payload shows that reading stops at the first
            // entry and does not skip to the next one it can read.
            ASSERT_TRUE(journal->append_payloads({c.payload, delete_payload(1)}).has_value());
        }
        const Bytes written = bytes();
        const auto paths = opened();
        ASSERT_FALSE(paths.has_value());
        // Entries are counted from 1, and the byte is where the entry starts: the first one
        // follows 8 bytes at the head of the file.
        EXPECT_NE(paths.error().find("entry 1 (byte 8): "), std::string::npos) << paths.error();
        EXPECT_NE(paths.error().find(c.reason), std::string::npos) << paths.error();
        EXPECT_EQ(bytes(), written);
    }
}

TEST_F(JournalTest, DamageBeforeTheEndStopsTheStartAndLeavesTheFileAlone) {
    const auto starts = three_entries();
    const Bytes sound = bytes();
    struct Case {
        const char* name;
        std::size_t offset;
        std::uint8_t flip;
        const char* reason;
    };
    // An entry is a 4-byte length, low byte first, an 8-byte checksum and the payload, so offset
    // 40 lies 28 bytes into the payload. Bit 0x40 is worth 2^30 in the length's byte 3, but 0x40
    // << 8 = 16384 in its byte 1: the first is beyond any entry, the second only beyond the end of
    // this file. Bit 0x01 in byte 1 is worth 256.
    const Case cases[] = {
        {"length grown past the largest entry", starts[1] + 3, 0x40, "has a damaged length"},
        {"length grown past the end of the file", starts[1] + 1, 0x40, "damaged length and entries follow it"},
        {"length shrunk", starts[0] + 1, 0x01, "is damaged and entries follow it"},
        {"payload", starts[1] + 40, 0x01, "is damaged and entries follow it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the sound bytes each time, so the flips of different cases do not add up.
        Bytes damaged = sound;
        damaged[c.offset] ^= c.flip;
        write(damaged);
        const auto paths = opened();
        ASSERT_FALSE(paths.has_value());
        EXPECT_NE(paths.error().find(c.reason), std::string::npos) << paths.error();
        EXPECT_EQ(bytes(), damaged);
        // The same bytes handed over in memory must be refused too, not only when read through the
        // file.
        EXPECT_FALSE(read_journal_bytes(
                         damaged, [](JournalEntry&&) {}, [](const std::string&) {})
                         .has_value());
    }
}

TEST_F(JournalTest, AnItemEntryFollowingADamagedLengthIsFound) {
    {
        auto journal = Journal::open(
            path_, [](JournalEntry&&) {}, [](const std::string&) {});
        ASSERT_TRUE(journal.has_value());
        for (std::uint64_t id = 0; id < 2; ++id) {
            ASSERT_TRUE(journal->append_payloads({item_payload(id, record_named("i", 1).view(), {})}).has_value());
        }
        ASSERT_TRUE(journal->append_payloads({delete_payload(0)}).has_value());
    }
    // The first entry's length grown past the end of the file: whole item
    // and deletion entries follow it, so it was not cut short by a crash.
    Bytes damaged = bytes();
    // The first entry starts at byte 8, so this is the third byte of its length, where the flipped
    // bit is worth 1 << 16 = 65536.
    damaged[8 + 2] ^= 0x01;
    write(damaged);
    const auto paths = opened();
    ASSERT_FALSE(paths.has_value());
    EXPECT_NE(paths.error().find("damaged length and entries follow it"), std::string::npos) << paths.error();
    EXPECT_EQ(bytes(), damaged);
}

TEST_F(JournalTest, OnlyAnEntryCutShortAtTheEndIsTorn) {
    three_entries();
    const Bytes sound = bytes();
    // Each tail fails at a later stage: one byte is less than the 12 of a header; the second has a
    // length of 0x01f4 = 500 with only a few bytes behind it; the third has all 3 payload bytes,
    // and only its checksum tells that it is not sound.
    const Bytes tails[] = {
        {0x05},                                                        // part of a header
        {0xf4, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // a header, the rest never written
        {0x03, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'q', 'v', '2'},        // whole, with a wrong checksum
    };
    for (const Bytes& tail : tails) {
        Bytes torn = sound;
        torn.insert(torn.end(), tail.begin(), tail.end());
        write(torn);
        std::vector<std::string> notes;
        const auto paths = opened(&notes);
        ASSERT_TRUE(paths.has_value()) << paths.error();
        EXPECT_EQ(paths->size(), 3U);
        // A torn tail is no error: the open succeeds with the three whole entries and reports the
        // tail once, through the note callback.
        ASSERT_EQ(notes.size(), 1U);
        EXPECT_NE(notes[0].find("torn"), std::string::npos);
        // Opening also cuts the tail off, so the file ends again where the third entry does.
        EXPECT_EQ(bytes(), sound);
    }
}

}  // namespace
}  // namespace quorvelin

#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <optional>
#include "store/item_meta.hpp"
#include "store/record.hpp"
#include "driver/engine.hpp"

namespace quorvelin {

// The journal beside a served store: the name given to it.
inline constexpr std::string_view JOURNAL_SUFFIX = ".journal";

// An item added: its id, or nothing for an entry of an earlier version,
// which takes the next id in order.
struct JournalItem {
    std::optional<std::uint64_t> id;
    Record record;
    ItemMeta meta;
};
// An item deleted: from then on it is served by no search and no read.
struct JournalDelete {
    std::uint64_t id;
};
using JournalEntry = std::variant<JournalItem, JournalDelete>;

// The payload of an entry: an item ("item ID SHA256 TAGS LINE", "-" for a
// field left empty, the tags in base64) or a deletion ("delete ID").
std::string item_payload(std::uint64_t id, const RecordView& record, const ItemMeta& meta);
std::string delete_payload(std::uint64_t id);

// The records added to a served store, appended to a file of their own and
// on the disk before an addition is acknowledged. The file starts with
// JOURNAL_MAGIC; each entry is its payload's length (4 bytes), the XXH3-64 of
// the payload (8 bytes, both little-endian) and the payload: one stored line
// ("qv2 FINGERPRINT PATH") as hash writes it, as earlier versions wrote
// every entry, or an item or a deletion (item_payload, delete_payload),
// whose fields are checked as they are read. A crash while an entry is being
// written leaves at most the last entry torn, cut short at the end of the
// file: it is found when the journal is opened, reported and cut off, since
// it was never acknowledged. Anything else that does not read as an entry is
// damage, and the journal is left as it is.
class Journal {
public:
    using OnEntry = std::function<void(JournalEntry&&)>;
    using OnNote = std::function<void(const std::string&)>;

    // Opens (or creates) the journal at path and hands every entry it holds
    // to on_entry, in order. A torn last entry is cut off with a note;
    // damage before the last entry is an error, and the file is left as it
    // is.
    static Expected<Journal, std::string> open(const std::string& path, const OnEntry& on_entry,
                                               const OnNote& on_note);

    ~Journal();
    Journal(Journal&& other) noexcept;
    Journal& operator=(Journal&&) = delete;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Appends record and waits until it is on the disk; the reason when it
    // could not be (the journal then ends at its last whole entry).
    Expected<std::monostate, std::string> append(const RecordView& record);
    // Appends the payloads, in order, and waits once until they are all on
    // the disk; on failure none of them is kept.
    Expected<std::monostate, std::string> append_payloads(const std::vector<std::string>& payloads);

    const std::string& path() const noexcept { return path_; }

private:
    Journal() = default;

    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;  // the end of the last whole entry
    std::mutex mutex_;
};

// Reads the journal at path without changing it (for convert, which folds
// it into a store): every entry to on_entry, a torn last one left out with
// a note. The number of entries read, or why the journal cannot be read.
Expected<std::size_t, std::string> read_journal(const std::string& path, const Journal::OnEntry& on_entry,
                                                const Journal::OnNote& on_note);

// The entries of a journal's bytes, as read_journal reads a file's (for the
// fuzz target): how many, or why they cannot be read.
Expected<std::size_t, std::string> read_journal_bytes(const std::vector<std::uint8_t>& bytes,
                                                      const Journal::OnEntry& on_entry,
                                                      const Journal::OnNote& on_note);

// The journal beside store.
std::string journal_path_of(const std::string& store);

// Why record cannot be journaled (its stored line is longer than any entry
// may be: a path of many bytes written as escapes), or nothing.
std::optional<std::string> journal_refusal(const RecordView& record);
// The same for a payload.
std::optional<std::string> payload_refusal(std::string_view payload);

// The records of the journal beside store, for convert, which folds them
// into the store: the items not deleted, in order, with their ids and what
// they carry, and the deletions of the store's own records.
struct JournalRecords {
    bool present = false;  // there is a journal
    std::vector<Record> records;
    std::vector<std::uint64_t> ids;    // of the records, in their order
    std::vector<ItemMeta> metas;       // of the records, in their order
    std::vector<std::uint64_t> deleted_stored;  // ids deleted that are none of the journal's items, ascending
    // Some entry is an item or a deletion: ids were given that a text store
    // cannot keep.
    bool gave_ids = false;
    std::uint64_t next_id = 0;  // one past every id given (at least the stores' next)
    std::vector<std::string> notes;  // a torn last entry left out
    std::optional<std::string> failure;  // why it cannot be read: no record of it is to be folded
};
// next: the next id the stores beside the journal give (their record count,
// or more when they keep ids), which entries of earlier versions take.
JournalRecords journal_records_of(const std::string& store, std::uint64_t next);

}  // namespace quorvelin

/*
 * Keeps added and deleted records in a file of checksummed entries and reads them back. Entries
 * are read in file order and handed to a callback; an incomplete last one is tolerated, while
 * damage before the end refuses the journal. Journal::open also cuts such an end off, so that
 * append_payloads can write at size_, the end of the last whole entry, and sync before it reports
 * success. journal_records_of replays a store's journal into lists of records, giving ids where
 * entries have none and applying deletions.
 */
#include "store/journal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/system_io.hpp"
#include "store/base64.hpp"
#include "store/store_format.hpp"
#include "store/text_store.hpp"

namespace quorvelin {
namespace {

constexpr std::array<std::uint8_t, 8> JOURNAL_MAGIC = {'Q', 'V', 'J', 'O', 'U', 'R', 0, 1};
// Four bytes of payload size, then eight of the payload's checksum. The checksum does not cover
// the size, so read_entries has to recognise a damaged size by other means.
constexpr std::size_t ENTRY_HEADER_SIZE = 12;
// A stored line is a few kilobytes at most; anything longer is damage.
constexpr std::uint32_t MAX_ENTRY_SIZE = 1 << 20;

// Takes the size once, so bytes appended after that are not seen. The descriptor stays open and
// remains the caller's.
Expected<std::vector<std::uint8_t>, std::string> read_whole(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return Unexpected{system_reason("cannot read")};
    if (!S_ISREG(status.st_mode)) return Unexpected{std::string("not a regular file")};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
    const auto done = read_from_start(fd, bytes.data(), bytes.size());
    if (!done) return Unexpected{"cannot read: " + done.error()};
    // Fewer bytes may have come than the size promised; the unread rest must not pass for zeros in
    // the file.
    bytes.resize(*done);
    return bytes;
}

// True when payload starts as some entry's payload does.
bool starts_as_payload(std::string_view payload) {
    return (payload.size() >= 4 && payload.starts_with("qv") && payload[2] >= '1' && payload[2] <= '3' &&
            payload[3] == ' ') ||
           payload.starts_with("item ") || payload.starts_with("delete ");
}

// True when a whole, sound entry starts somewhere at or after from. Every
// payload starts with its tag ("qv1 " to "qv3 ", "item ", "delete "), so
// only the places 12 bytes before a tag are tried.
bool whole_entry_after(const std::vector<std::uint8_t>& bytes, std::size_t from) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // An entry that starts at from has its tag 12 bytes later, so the search begins there, and the
    // header before a tag always lies within bytes.
    for (std::size_t tag = from + ENTRY_HEADER_SIZE; tag < text.size(); ++tag) {
        tag = text.find_first_of("qid", tag);
        if (tag == std::string_view::npos) break;
        // Seven characters reach to the end of the longest tag, "delete ".
        if (!starts_as_payload(text.substr(tag, 7))) continue;
        const std::uint8_t* entry = bytes.data() + tag - ENTRY_HEADER_SIZE;
        const std::uint32_t size = load_le<std::uint32_t>(entry);
        // The size is held against the bytes left before the checksum runs over that many.
        if (size <= MAX_ENTRY_SIZE && size <= bytes.size() - tag &&
            load_le<std::uint64_t>(entry + 4) == store_checksum(entry + ENTRY_HEADER_SIZE, size)) {
            return true;
        }
    }
    return false;
}

// The next field of text, up to a space, which it takes off.
std::string_view next_field(std::string_view& text) {
    // Without a space the whole rest is the field and text becomes empty. "7 - - qv3 x" gives "7"
    // and leaves "- - qv3 x"; two spaces in a row give an empty field, which callers refuse or
    // fail to parse.
    const std::size_t space = text.find(' ');
    const std::string_view field = text.substr(0, space);
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    return field;
}

std::optional<std::uint64_t> id_of(std::string_view text) {
    std::uint64_t id = 0;
    // Each id has one accepted spelling: "0" is taken, while "07", "+7", "7x" and the empty text
    // are refused. So is 9007199254740992, one more than MAX_ITEM_ID.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || id > MAX_ITEM_ID ||
        (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    return id;
}

// The entry a checked payload holds, or why it holds none.
Expected<JournalEntry, std::string> entry_of(std::string_view payload) {
    if (payload.starts_with("delete ")) {
        payload.remove_prefix(7);
        const auto id = id_of(payload);
        if (!id) return Unexpected{std::string("a deletion whose id is not a number up to 2^53 - 1")};
        return JournalEntry{JournalDelete{*id}};
    }
    if (!payload.starts_with("item ")) {
        // A bare stored line carries no id and no metadata; journal_records_of gives it an id
        // later.
        auto record = parse_stored_line(payload);
        if (!record) return Unexpected{record.error()};
        return JournalEntry{JournalItem{std::nullopt, std::move(record).value(), {}}};
    }
    payload.remove_prefix(5);
    // The three fields are taken off in the order item_payload writes them: id, SHA-256, tags.
    // What remains goes whole to parse_stored_line, spaces included.
    const auto id = id_of(next_field(payload));
    if (!id) return Unexpected{std::string("an item whose id is not a number up to 2^53 - 1")};
    ItemMeta meta;
    const std::string_view sha256 = next_field(payload);
    if (sha256 != "-") {
        if (!is_sha256_text(sha256)) return Unexpected{std::string("an item whose SHA-256 is not 64 hex digits")};
        meta.sha256 = sha256;
    }
    const std::string_view tags = next_field(payload);
    if (tags != "-") {
        // Checked before it is decoded: no more is allocated than a tag set holds.
        if (tags.size() > (MAX_TAGS_SIZE + 2) / 3 * 4) return Unexpected{std::string("an item whose tags are too long")};
        const auto decoded = decode_base64(tags);
        // Tags that decode to nothing are refused, since "-" already stands for none.
        if (!decoded || decoded->empty()) return Unexpected{std::string("an item whose tags are not base64")};
        // The limit on the text is (4096 + 2) / 3 * 4 = 5464 characters, which can hold up to 4098
        // bytes, so the exact size is checked once more.
        if (decoded->size() > MAX_TAGS_SIZE) return Unexpected{std::string("an item whose tags are too long")};
        meta.tags.assign(decoded->begin(), decoded->end());
    }
    auto record = parse_stored_line(payload);
    if (!record) return Unexpected{record.error()};
    return JournalEntry{JournalItem{*id, std::move(record).value(), std::move(meta)}};
}

// The entries of a journal's bytes, up to a torn last one.
struct JournalRead {
    std::size_t end = 0;              // the end of the last whole entry
    std::optional<std::string> torn;  // what was found after it
};

// on_entry is called as each entry is read, so when an error is returned, the entries before the
// damaged one have already been handed over. Callers must be ready to drop them.
Expected<JournalRead, std::string> read_entries(const std::vector<std::uint8_t>& bytes,
                                                const Journal::OnEntry& on_entry) {
    if (bytes.size() < JOURNAL_MAGIC.size() ||
        std::memcmp(bytes.data(), JOURNAL_MAGIC.data(), JOURNAL_MAGIC.size()) != 0) {
        return Unexpected{std::string("not a journal of added records (it does not start as one)")};
    }
    JournalRead read;
    std::size_t at = JOURNAL_MAGIC.size();
    std::size_t number = 0;
    const auto damaged = [&](std::size_t number, std::size_t at,
                             const std::string& what) -> Expected<JournalRead, std::string> {
        return Unexpected{"entry " + std::to_string(number) + " (byte " + std::to_string(at) + ") " + what +
                          "; the journal was left as it is"};
    };
    while (at < bytes.size()) {
        ++number;
        const std::size_t left = bytes.size() - at;
        const std::uint8_t* entry = bytes.data() + at;
        const auto torn = [&] {
            read.torn = "entry " + std::to_string(number) + " torn (" + std::to_string(left) +
                        " bytes at the end, being written when the server stopped, never acknowledged)";
        };
        // Too few bytes are left for even a header, so there is no size to read.
        if (left < ENTRY_HEADER_SIZE) {
            torn();
            break;
        }
        const std::uint32_t size = load_le<std::uint32_t>(entry);
        // No entry was ever written this long: the length itself is damaged.
        if (size > MAX_ENTRY_SIZE) return damaged(number, at, "has a damaged length");
        // With 100 bytes left, 88 can be payload, so a size of 200 does not fit. Subtracting from
        // left, known to be at least 12, cannot wrap. The search below begins one byte past the
        // header, as a following entry can start no earlier after a payload that is not empty.
        if (size > left - ENTRY_HEADER_SIZE) {
            // Cut short by the end of the file, as the entry being written
            // when the server stopped is; but when a whole entry follows, the
            // length is damaged instead.
            if (whole_entry_after(bytes, at + ENTRY_HEADER_SIZE + 1)) {
                return damaged(number, at, "has a damaged length and entries follow it");
            }
            torn();
            break;
        }
        // A wrong checksum is forgiven only in an entry that ends exactly where the file ends;
        // anywhere else, cutting there would lose the entries behind it.
        const bool last = at + ENTRY_HEADER_SIZE + size == bytes.size();
        if (load_le<std::uint64_t>(entry + 4) != store_checksum(entry + ENTRY_HEADER_SIZE, size)) {
            if (!last) return damaged(number, at, "is damaged and entries follow it");
            torn();
            break;
        }
        const std::string_view payload(reinterpret_cast<const char*>(entry + ENTRY_HEADER_SIZE), size);
        // The checksum matched, so the entry was written whole; one that still cannot be parsed is
        // an error even at the end of the file and is never taken for torn.
        auto read_entry = entry_of(payload);
        if (!read_entry) {
            return Unexpected{"entry " + std::to_string(number) + " (byte " + std::to_string(at) +
                              "): " + read_entry.error()};
        }
        on_entry(std::move(read_entry).value());
        at += ENTRY_HEADER_SIZE + size;
    }
    // A torn entry leaves the loop before at moves, so this is the place where the next entry
    // belongs.
    read.end = at;
    return read;
}

}  // namespace

Expected<std::size_t, std::string> read_journal(const std::string& path, const Journal::OnEntry& on_entry,
                                                const Journal::OnNote& on_note) {
    // Opened for reading only: unlike Journal::open, this neither creates a missing journal nor
    // cuts a torn one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Unexpected{system_reason("cannot open")};
    auto bytes = read_whole(fd);
    ::close(fd);
    if (!bytes) return Unexpected{bytes.error()};
    return read_journal_bytes(*bytes, on_entry, on_note);
}

Expected<std::size_t, std::string> read_journal_bytes(const std::vector<std::uint8_t>& bytes,
                                                      const Journal::OnEntry& on_entry,
                                                      const Journal::OnNote& on_note) {
    // An empty file is a journal whose creation stopped before the magic was written. It counts as
    // no entries, where read_entries would refuse it.
    if (bytes.empty()) return std::size_t{0};
    std::size_t count = 0;
    auto read = read_entries(bytes, [&](JournalEntry&& entry) {
        ++count;
        on_entry(std::move(entry));
    });
    if (!read) return Unexpected{read.error()};
    if (read->torn) on_note(*read->torn + ": left out");
    return count;
}

Expected<Journal, std::string> Journal::open(const std::string& path, const OnEntry& on_entry,
                                             const OnNote& on_note) {
    // journal owns the descriptor from the moment it is opened, so each early return below closes
    // it through the destructor.
    Journal journal;
    journal.path_ = path;
    bool created = false;
    journal.fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (journal.fd_ < 0 && errno == ENOENT) {
        // O_EXCL makes this fail if the file appeared since the first attempt, and O_NOFOLLOW
        // refuses a path that ends in a symbolic link.
        journal.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        created = true;
    }
    if (journal.fd_ < 0) return Unexpected{system_reason(created ? "cannot create" : "cannot open")};
    auto bytes = read_whole(journal.fd_);
    if (!bytes) return Unexpected{bytes.error()};

    // The magic is synced, and the folder too so that the new name lasts, before an entry can be
    // appended.
    if (bytes->empty()) {
        // New, or created by a run that stopped before its first write.
        if (!write_all(journal.fd_, JOURNAL_MAGIC.data(), JOURNAL_MAGIC.size()) || ::fsync(journal.fd_) != 0 ||
            !sync_folder_of(path)) {
            return Unexpected{system_reason("cannot write")};
        }
        journal.size_ = JOURNAL_MAGIC.size();
        return journal;
    }
    auto read = read_entries(*bytes, on_entry);
    if (!read) return Unexpected{read.error()};
    // Damage has already returned above with the file untouched. A torn end has to go before size_
    // is set: a shorter entry written over it would leave old bytes behind, to be read as the
    // start of another entry.
    if (read->torn) {
        // Only the entry being written when the server stopped can be torn,
        // and it was never acknowledged.
        if (::ftruncate(journal.fd_, static_cast<off_t>(read->end)) != 0 || ::fsync(journal.fd_) != 0) {
            return Unexpected{system_reason("cannot cut off a torn last entry")};
        }
        on_note(*read->torn + ": cut off");
    }
    journal.size_ = read->end;
    return journal;
}

Journal::~Journal() {
    if (fd_ >= 0) ::close(fd_);
}

// The source gives up the descriptor, so only one of the two closes it. The mutex is not carried
// over, so a journal may be moved only while nobody appends to it.
Journal::Journal(Journal&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_), size_(other.size_) {
    other.fd_ = -1;
}

std::optional<std::string> journal_refusal(const RecordView& record) {
    const std::size_t size = format_stored_line(record).size();
    // Exactly MAX_ENTRY_SIZE, 1048576 bytes, still passes, as it does in read_entries.
    if (size <= MAX_ENTRY_SIZE) return std::nullopt;
    return "its stored line is " + std::to_string(size) + " bytes, more than the " + std::to_string(MAX_ENTRY_SIZE) +
           " a journal entry holds (a path of many bytes written as escapes?)";
}

std::optional<std::string> payload_refusal(std::string_view payload) {
    // Judges the finished payload. An item's id, SHA-256 and tags take up to 5 + 16 + 1 + 64 + 1 +
    // 5464 + 1 = 5552 bytes before the stored line when all are within their limits, so a record
    // that journal_refusal lets through can still be refused here.
    if (payload.size() <= MAX_ENTRY_SIZE) return std::nullopt;
    return "its entry would be " + std::to_string(payload.size()) + " bytes, more than the " +
           std::to_string(MAX_ENTRY_SIZE) + " a journal entry holds (a path of many bytes written as escapes?)";
}

std::string item_payload(std::uint64_t id, const RecordView& record, const ItemMeta& meta) {
    // Tags are JSON and may contain spaces, which would split the field; base64 has none. A
    // missing value is written as "-" so that the fields keep their places: "item 7 - - " and then
    // the stored line.
    const std::string tags =
        meta.tags.empty() ? std::string("-")
                          : encode_base64({reinterpret_cast<const std::uint8_t*>(meta.tags.data()), meta.tags.size()});
    return "item " + std::to_string(id) + " " + (meta.sha256.empty() ? std::string("-") : meta.sha256) + " " + tags +
           " " + format_stored_line(record);
}

std::string delete_payload(std::uint64_t id) {
    return "delete " + std::to_string(id);
}

Expected<std::monostate, std::string> Journal::append(const RecordView& record) {
    if (const auto refusal = journal_refusal(record)) return Unexpected{*refusal};
    // Writes the bare line without an id, the form entry_of reads as an item with none.
    return append_payloads({format_stored_line(record)});
}

Expected<std::monostate, std::string> Journal::append_payloads(const std::vector<std::string>& payloads) {
    // All entries are checked and built before the lock is taken and before anything is written,
    // so one payload that is too long refuses the whole list and leaves the file unchanged.
    std::vector<std::uint8_t> entries;
    for (const std::string& payload : payloads) {
        // Read back, a longer entry would be taken for damage.
        if (const auto refusal = payload_refusal(payload)) return Unexpected{*refusal};
        const std::size_t at = entries.size();
        entries.resize(at + ENTRY_HEADER_SIZE + payload.size());
        // A payload of 20 bytes takes 32 in the file: size at 0, checksum at 4, text at 12.
        store_le<std::uint32_t>(entries.data() + at, static_cast<std::uint32_t>(payload.size()));
        store_le<std::uint64_t>(entries.data() + at + 4,
                                store_checksum(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
        std::memcpy(entries.data() + at + ENTRY_HEADER_SIZE, payload.data(), payload.size());
    }
    if (entries.empty()) return std::monostate{};

    // size_ is both where to write and what to cut back to, so the lock is held from the write
    // until size_ has moved.
    const std::lock_guard lock(mutex_);
    std::size_t done = 0;
    // Success is reported only after the sync. The list goes out as one write but not as one unit:
    // if the process stops midway, leading entries that are whole are kept at the next open.
    const bool written = write_all_at(fd_, entries.data(), entries.size(), size_, done) && ::fdatasync(fd_) == 0;
    if (!written) {
        // The reason is taken before the cut, which could change errno.
        const std::string reason = system_reason("cannot write the journal");
        // A half-written entry would be taken for a torn one at the next
        // start and cut off; cutting it now keeps later entries readable.
        if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
            return Unexpected{reason + " (and the part written could not be cut off)"};
        }
        return Unexpected{reason};
    }
    // Moves only on success, so after a failure the next append writes at the same place.
    size_ += entries.size();
    return std::monostate{};
}

}  // namespace quorvelin

namespace quorvelin {

std::string journal_path_of(const std::string& store) {
    return store + std::string(JOURNAL_SUFFIX);
}

JournalRecords journal_records_of(const std::string& store, std::uint64_t next) {
    JournalRecords journal;
    journal.next_id = next;
    const std::string path = journal_path_of(store);
    // No journal is no failure: the result has no records, and next_id is still next.
    if (::access(path.c_str(), F_OK) != 0) return journal;
    journal.present = true;
    // Ids as the server gives them: entries of earlier versions take the
    // next one in order.
    std::vector<JournalItem> items;
    // Deletions are collected first and applied after the reading, since one usually follows the
    // item it removes.
    std::set<std::uint64_t> deleted;
    const auto read = read_journal(
        path,
        [&](JournalEntry&& entry) {
            if (auto* item = std::get_if<JournalItem>(&entry)) {
                journal.gave_ids = journal.gave_ids || item->id.has_value();
                // With next at 10, an entry without an id gets 10; one that carries 15 raises
                // next_id to 16, which the next entry without an id gets. An id below next_id does
                // not lower it.
                item->id = item->id.value_or(journal.next_id);
                journal.next_id = std::max(journal.next_id, *item->id + 1);
                items.push_back(std::move(*item));
            } else {
                // A deletion names an id, so it too shows that ids were given.
                journal.gave_ids = true;
                deleted.insert(std::get<JournalDelete>(entry).id);
            }
        },
        [&](const std::string& note) { journal.notes.push_back(note); });
    // The items read before the failure are dropped: records, ids and metas stay empty.
    if (!read) {
        journal.failure = read.error();
        return journal;
    }
    for (JournalItem& item : items) {
        // A deletion that finds its item is used up along with it; neither reaches the result.
        if (deleted.erase(*item.id) != 0) continue;
        // The three lists grow together, so one position is the same item in all of them.
        journal.records.push_back(std::move(item.record));
        journal.ids.push_back(*item.id);
        journal.metas.push_back(std::move(item.meta));
    }
    // What is left are deletions that match no item in the journal, in ascending order as the set
    // keeps them.
    journal.deleted_stored.assign(deleted.begin(), deleted.end());
    return journal;
}

}  // namespace quorvelin

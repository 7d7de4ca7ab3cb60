#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <optional>
#include "store/record.hpp"
#include "driver/engine.hpp"

namespace quorvelin {

// The journal beside a served store: the name given to it.
inline constexpr std::string_view JOURNAL_SUFFIX = ".journal";

// The records added to a served store, appended to a file of their own and
// on the disk before an addition is acknowledged. The file starts with
// JOURNAL_MAGIC; each entry is its payload's length (4 bytes), the XXH3-64 of
// the payload (8 bytes, both little-endian) and the payload, one stored line
// ("qv2 FINGERPRINT PATH") as hash writes it. A crash while an entry is being
// written leaves at most the last entry torn, cut short at the end of the
// file: it is found when the journal is opened, reported and cut off, since
// it was never acknowledged. Anything else that does not read as an entry is
// damage, and the journal is left as it is.
class Journal {
public:
    using OnRecord = std::function<void(Record&&)>;
    using OnNote = std::function<void(const std::string&)>;

    // Opens (or creates) the journal at path and hands every entry it holds
    // to on_record, in order. A torn last entry is cut off with a note;
    // damage before the last entry is an error, and the file is left as it
    // is.
    static Expected<Journal, std::string> open(const std::string& path, const OnRecord& on_record,
                                               const OnNote& on_note);

    ~Journal();
    Journal(Journal&& other) noexcept;
    Journal& operator=(Journal&&) = delete;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Appends record and waits until it is on the disk; the reason when it
    // could not be (the journal then ends at its last whole entry).
    Expected<std::monostate, std::string> append(const RecordView& record);

    const std::string& path() const noexcept { return path_; }

private:
    Journal() = default;

    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;  // the end of the last whole entry
    std::mutex mutex_;
};

// Reads the journal at path without changing it (for convert, which folds
// it into a store): every entry to on_record, a torn last one left out with
// a note. The number of entries read, or why the journal cannot be read.
Expected<std::size_t, std::string> read_journal(const std::string& path, const Journal::OnRecord& on_record,
                                                const Journal::OnNote& on_note);

// The entries of a journal's bytes, as read_journal reads a file's (for the
// fuzz target): how many, or why they cannot be read.
Expected<std::size_t, std::string> read_journal_bytes(const std::vector<std::uint8_t>& bytes,
                                                      const Journal::OnRecord& on_record,
                                                      const Journal::OnNote& on_note);

// The journal beside store.
std::string journal_path_of(const std::string& store);

// Why record cannot be journaled (its stored line is longer than any entry
// may be: a path of many bytes written as escapes), or nothing.
std::optional<std::string> journal_refusal(const RecordView& record);

// The records of the journal beside store, for convert, which folds them
// into the store.
struct JournalRecords {
    bool present = false;  // there is a journal
    std::vector<Record> records;
    std::vector<std::string> notes;  // a torn last entry left out
    std::optional<std::string> failure;  // why it cannot be read: no record of it is to be folded
};
JournalRecords journal_records_of(const std::string& store);

}  // namespace quorvelin

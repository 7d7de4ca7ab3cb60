#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "console.hpp"
#include "record.hpp"
#include "driver/engine.hpp"

namespace quorvelin::cli {

// The journal beside a served store: the name given to it.
inline constexpr std::string_view JOURNAL_SUFFIX = ".journal";

// The records added to a served store, appended to a file of their own and
// on the disk before an addition is acknowledged. The file starts with
// JOURNAL_MAGIC; each entry is its payload's length (4 bytes), the XXH3-64 of
// the payload (8 bytes, both little-endian) and the payload, one stored line
// ("qv2 FINGERPRINT PATH") as hash writes it. A crash while an entry is being
// written leaves at most the last entry torn: it is found when the journal is
// opened, reported and cut off, since it was never acknowledged.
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

// The records of the journal beside store (STORE.journal), if there is one,
// for convert; problems reported on console.
std::vector<Record> journal_records_of(const std::string& store, Console& console);

}  // namespace quorvelin::cli

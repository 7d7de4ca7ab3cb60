#include "store/journal.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/system_io.hpp"
#include "store/store_format.hpp"
#include "store/text_store.hpp"

namespace quorvelin {
namespace {

constexpr std::array<std::uint8_t, 8> JOURNAL_MAGIC = {'Q', 'V', 'J', 'O', 'U', 'R', 0, 1};
constexpr std::size_t ENTRY_HEADER_SIZE = 12;
// A stored line is a few kilobytes at most; anything longer is damage.
constexpr std::uint32_t MAX_ENTRY_SIZE = 1 << 20;

Expected<std::vector<std::uint8_t>, std::string> read_whole(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return Unexpected{system_reason("cannot read")};
    if (!S_ISREG(status.st_mode)) return Unexpected{std::string("not a regular file")};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
    const auto done = read_from_start(fd, bytes.data(), bytes.size());
    if (!done) return Unexpected{"cannot read: " + done.error()};
    bytes.resize(*done);
    return bytes;
}

// True when a whole, sound entry starts somewhere at or after from. Every
// payload is a stored line, which starts with its tag ("qv1 " or "qv2 "),
// so only the places 12 bytes before a tag are tried.
bool whole_entry_after(const std::vector<std::uint8_t>& bytes, std::size_t from) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (std::size_t tag = text.find("qv", from + ENTRY_HEADER_SIZE); tag != std::string_view::npos;
         tag = text.find("qv", tag + 1)) {
        if (tag + 4 > text.size() || (text[tag + 2] != '1' && text[tag + 2] != '2') || text[tag + 3] != ' ') continue;
        const std::uint8_t* entry = bytes.data() + tag - ENTRY_HEADER_SIZE;
        const std::uint32_t size = load_le<std::uint32_t>(entry);
        if (size <= MAX_ENTRY_SIZE && size <= bytes.size() - tag &&
            load_le<std::uint64_t>(entry + 4) == store_checksum(entry + ENTRY_HEADER_SIZE, size)) {
            return true;
        }
    }
    return false;
}

// The entries of a journal's bytes, up to a torn last one.
struct JournalRead {
    std::size_t end = 0;              // the end of the last whole entry
    std::optional<std::string> torn;  // what was found after it
};

Expected<JournalRead, std::string> read_entries(const std::vector<std::uint8_t>& bytes,
                                                const Journal::OnRecord& on_record) {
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
        if (left < ENTRY_HEADER_SIZE) {
            torn();
            break;
        }
        const std::uint32_t size = load_le<std::uint32_t>(entry);
        // No entry was ever written this long: the length itself is damaged.
        if (size > MAX_ENTRY_SIZE) return damaged(number, at, "has a damaged length");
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
        const bool last = at + ENTRY_HEADER_SIZE + size == bytes.size();
        if (load_le<std::uint64_t>(entry + 4) != store_checksum(entry + ENTRY_HEADER_SIZE, size)) {
            if (!last) return damaged(number, at, "is damaged and entries follow it");
            torn();
            break;
        }
        const std::string_view line(reinterpret_cast<const char*>(entry + ENTRY_HEADER_SIZE), size);
        auto record = parse_stored_line(line);
        if (!record) {
            return Unexpected{"entry " + std::to_string(number) + " (byte " + std::to_string(at) +
                              "): " + record.error()};
        }
        on_record(std::move(record).value());
        at += ENTRY_HEADER_SIZE + size;
    }
    read.end = at;
    return read;
}

}  // namespace

Expected<std::size_t, std::string> read_journal(const std::string& path, const Journal::OnRecord& on_record,
                                                const Journal::OnNote& on_note) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Unexpected{system_reason("cannot open")};
    auto bytes = read_whole(fd);
    ::close(fd);
    if (!bytes) return Unexpected{bytes.error()};
    return read_journal_bytes(*bytes, on_record, on_note);
}

Expected<std::size_t, std::string> read_journal_bytes(const std::vector<std::uint8_t>& bytes,
                                                      const Journal::OnRecord& on_record,
                                                      const Journal::OnNote& on_note) {
    if (bytes.empty()) return std::size_t{0};
    std::size_t count = 0;
    auto read = read_entries(bytes, [&](Record&& record) {
        ++count;
        on_record(std::move(record));
    });
    if (!read) return Unexpected{read.error()};
    if (read->torn) on_note(*read->torn + ": left out");
    return count;
}

Expected<Journal, std::string> Journal::open(const std::string& path, const OnRecord& on_record,
                                             const OnNote& on_note) {
    Journal journal;
    journal.path_ = path;
    bool created = false;
    journal.fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (journal.fd_ < 0 && errno == ENOENT) {
        journal.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        created = true;
    }
    if (journal.fd_ < 0) return Unexpected{system_reason(created ? "cannot create" : "cannot open")};
    auto bytes = read_whole(journal.fd_);
    if (!bytes) return Unexpected{bytes.error()};

    if (bytes->empty()) {
        // New, or created by a run that stopped before its first write.
        if (!write_all(journal.fd_, JOURNAL_MAGIC.data(), JOURNAL_MAGIC.size()) || ::fsync(journal.fd_) != 0 ||
            !sync_folder_of(path)) {
            return Unexpected{system_reason("cannot write")};
        }
        journal.size_ = JOURNAL_MAGIC.size();
        return journal;
    }
    auto read = read_entries(*bytes, on_record);
    if (!read) return Unexpected{read.error()};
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

Journal::Journal(Journal&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_), size_(other.size_) {
    other.fd_ = -1;
}

std::optional<std::string> journal_refusal(const RecordView& record) {
    const std::size_t size = format_stored_line(record).size();
    if (size <= MAX_ENTRY_SIZE) return std::nullopt;
    return "its stored line is " + std::to_string(size) + " bytes, more than the " + std::to_string(MAX_ENTRY_SIZE) +
           " a journal entry holds (a path of many bytes written as escapes?)";
}

Expected<std::monostate, std::string> Journal::append(const RecordView& record) {
    const std::string line = format_stored_line(record);
    // Read back, a longer entry would be taken for damage.
    if (line.size() > MAX_ENTRY_SIZE) return Unexpected{*journal_refusal(record)};
    std::vector<std::uint8_t> entry(ENTRY_HEADER_SIZE + line.size());
    store_le<std::uint32_t>(entry.data(), static_cast<std::uint32_t>(line.size()));
    store_le<std::uint64_t>(entry.data() + 4,
                            store_checksum(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    std::memcpy(entry.data() + ENTRY_HEADER_SIZE, line.data(), line.size());

    const std::lock_guard lock(mutex_);
    std::size_t done = 0;
    const bool written = write_all_at(fd_, entry.data(), entry.size(), size_, done) && ::fdatasync(fd_) == 0;
    if (!written) {
        const std::string reason = system_reason("cannot write the journal");
        // A half-written entry would be taken for a torn one at the next
        // start and cut off; cutting it now keeps later entries readable.
        if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
            return Unexpected{reason + " (and the part written could not be cut off)"};
        }
        return Unexpected{reason};
    }
    size_ += entry.size();
    return std::monostate{};
}

}  // namespace quorvelin

namespace quorvelin {

std::string journal_path_of(const std::string& store) {
    return store + std::string(JOURNAL_SUFFIX);
}

JournalRecords journal_records_of(const std::string& store) {
    JournalRecords journal;
    const std::string path = journal_path_of(store);
    if (::access(path.c_str(), F_OK) != 0) return journal;
    journal.present = true;
    const auto read = read_journal(
        path, [&](Record&& record) { journal.records.push_back(std::move(record)); },
        [&](const std::string& note) { journal.notes.push_back(note); });
    if (!read) {
        journal.records.clear();
        journal.failure = read.error();
    }
    return journal;
}

}  // namespace quorvelin

// Untrusted journals of added records: any bytes are read entry by entry up
// to damage (refused with a reason) or a torn last entry (a note), every
// record handed out writes back as the same stored line, and every item's
// id, SHA-256 and tags are within their bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "store/journal.hpp"
#include "store/text_store.hpp"

using namespace quorvelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    std::size_t records = 0;
    std::size_t notes = 0;
    const auto read = read_journal_bytes(
        bytes,
        [&](JournalEntry&& entry) {
            ++records;
            const auto* item = std::get_if<JournalItem>(&entry);
            if (item == nullptr) {
                if (std::get<JournalDelete>(entry).id > MAX_ITEM_ID) std::abort();
                return;
            }
            const std::string line = format_stored_line(item->record.view());
            auto again = parse_stored_line(line);
            if (!again || format_stored_line(again->view()) != line) std::abort();
            // An item's fields come back within their bounds.
            if (item->id && (*item->id > MAX_ITEM_ID || item_payload(*item->id, item->record.view(), item->meta).empty())) {
                std::abort();
            }
            if (item->meta.tags.size() > MAX_TAGS_SIZE) std::abort();
            if (!item->meta.sha256.empty() && !is_sha256_text(item->meta.sha256)) std::abort();
        },
        [&](const std::string& note) {
            if (note.empty()) std::abort();
            ++notes;
        });
    if (read ? (*read != records || notes > 1) : read.error().empty()) std::abort();
    return 0;
}

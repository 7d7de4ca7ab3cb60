// Untrusted journals of added records: any bytes are read entry by entry up
// to damage (refused with a reason) or a torn last entry (a note), and every
// record handed out writes back as the same stored line.
#include <cstdint>
#include <cstdlib>
#include <string>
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
        [&](Record&& record) {
            ++records;
            const std::string line = format_stored_line(record.view());
            auto again = parse_stored_line(line);
            if (!again || format_stored_line(again->view()) != line) std::abort();
        },
        [&](const std::string& note) {
            if (note.empty()) std::abort();
            ++notes;
        });
    if (read ? (*read != records || notes > 1) : read.error().empty()) std::abort();
    return 0;
}

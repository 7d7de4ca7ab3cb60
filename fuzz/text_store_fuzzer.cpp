// Untrusted text stores and stored lines (what match -k reads, and what
// /v1/similar and /v1/items take): any bytes give records or a reason per
// line, and every record read writes back as a line that reads as the same
// record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/record.hpp"
#include "store/text_store.hpp"

using namespace quorvelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t last_line = 0;
    parse_stored_text(
        text,
        [&](Record&& record) {
            const RecordView view = record.view();
            if (record_score(view, view) != 100 && !view.small()) std::abort();
            const std::string line = format_stored_line(view);
            auto again = parse_stored_line(line);
            if (!again || format_stored_line(again->view()) != line || again->view().path != view.path) std::abort();
        },
        [&](std::size_t line, const std::string& reason) {
            if (line <= last_line || reason.empty()) std::abort();
            last_line = line;
        });
    return 0;
}

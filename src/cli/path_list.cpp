/*
 * Reads a list file into path strings: read_path_list views the opened file's bytes as text and
 * lets split_path_list copy the entries out, then makes two checks that can still turn the result
 * into an error.
 */
#include "path_list.hpp"

#include <algorithm>

#include "io/file_content.hpp"

namespace quorvelin::cli {

std::vector<std::string> split_path_list(std::string_view text, bool null_separated) {
    const char separator = null_separated ? '\0' : '\n';
    std::vector<std::string> paths;
    while (!text.empty()) {
        const std::size_t end = text.find(separator);
        const std::string_view entry = text.substr(0, end);
        if (entry == "-") {
            paths.emplace_back("./-");
        } else if (!entry.empty()) {
            paths.emplace_back(entry);
        }
        // A last entry without a separator ends here. Going on would add 1 to npos, which wraps to
        // 0, so nothing would be removed and the same entry would be added for ever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return paths;
}

Expected<std::vector<std::string>, ListError> read_path_list(const std::string& list, bool null_separated) {
    auto content = FileContent::open(list);
    if (!content) return Unexpected{ListError{list, content.error()}};
    const auto bytes = content->bytes();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto paths = split_path_list(text, null_separated);
    // Asked only after the split has gone through the bytes, so that a file cut short during the
    // split is noticed too.
    if (content->shrank()) return Unexpected{ListError{list, "changed while being read (it shrank)"}};
    if (const std::size_t nul = text.find('\0'); !null_separated && nul != std::string_view::npos) {
        const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n') + 1;
        return Unexpected{ListError{list + ":" + std::to_string(line), "name contains a NUL byte (use -0)"}};
    }
    return paths;
}

}  // namespace quorvelin::cli

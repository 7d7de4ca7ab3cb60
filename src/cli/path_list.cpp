#include "path_list.hpp"

#include "file_content.hpp"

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
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return paths;
}

Expected<std::vector<std::string>, std::string> read_path_list(const std::string& list, bool null_separated) {
    auto content = FileContent::open(list);
    if (!content) return Unexpected{content.error()};
    const auto bytes = content->bytes();
    auto paths =
        split_path_list(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), null_separated);
    if (content->shrank()) return Unexpected{std::string("changed while being read (it shrank)")};
    return paths;
}

}  // namespace quorvelin::cli

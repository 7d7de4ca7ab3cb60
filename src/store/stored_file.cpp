#include "store/stored_file.hpp"

#include <algorithm>
#include <string_view>

#include "store/store_format.hpp"
#include "store/text_store.hpp"

namespace quorvelin {

StoredFile open_stored(const std::string& path, FileContent&& content, OpenedStore::Report report, IndexUse index) {
    StoredFile stored;
    const auto bytes = content.bytes();
    if (looks_like_store(bytes)) {
        stored.binary = true;
        auto store = OpenedStore::open(path, std::move(content), std::move(report), index);
        if (store) {
            stored.store = std::move(store).value();
        } else {
            stored.problems.push_back({0, store.error()});
        }
        return stored;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Data named as a store would give one problem a line, and room for a
    // record a line: only its first problem is read.
    stored.unlike_store = !looks_stored(text);
    if (!stored.unlike_store) {
        // One record a line: reserved at once, so that growing never moves them.
        stored.records.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    }
    parse_stored_text(
        text, [&](Record&& record) { stored.records.push_back(std::move(record)); },
        [&](std::size_t line, const std::string& reason) {
            stored.problems.push_back({line, reason});
        },
        stored.unlike_store);
    if (content.shrank()) {
        // Its missing part read as zeros.
        stored.records.clear();
        stored.problems.assign(1, {0, "changed while being read"});
        stored.changed = true;
    }
    return stored;
}

std::vector<Problem> problems_of(const std::string& path, const StoredFile& stored) {
    if (!stored.binary && !stored.changed && stored.records.empty()) {
        return {{path, "not a store of fingerprints ('quorvelin hash -o STORE.qvs FILES' makes one)"}};
    }
    std::vector<Problem> problems;
    for (const StoredProblem& problem : stored.problems) {
        problems.push_back({problem.line == 0 ? path : path + ":" + std::to_string(problem.line), problem.reason});
    }
    return problems;
}

}  // namespace quorvelin

#include "serve/items.hpp"

#include <string>
#include <unordered_map>

#include "io/path_text.hpp"

namespace quorvelin::serve {

std::vector<ItemAnswer> ItemWriter::add(std::vector<NewItem>&& items) {
    std::vector<ItemAnswer> answers;
    answers.reserve(items.size());
    const std::lock_guard lock(writes);
    std::uint64_t next = collection.next_id();
    std::vector<std::string> payloads;
    std::vector<std::size_t> fresh;  // which of items get new ids
    // The items of this call already given ids, by what finds a duplicate.
    std::unordered_map<std::string, std::uint64_t> earlier;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const NewItem& item = items[k];
        const RecordView view = item.record.view();
        if (const auto refusal = journal_refusal(view)) {
            answers.push_back({400, 0, *refusal});
            continue;
        }
        if (const auto id = collection.duplicate_of(view, item.meta)) {
            answers.push_back({200, *id, {}});
            continue;
        }
        const std::string key = item.meta.sha256.empty() ? "line " + item_payload(0, view, {}) : "sha256 " + item.meta.sha256;
        if (const auto found = earlier.find(key); found != earlier.end()) {
            answers.push_back({200, found->second, {}});
            continue;
        }
        std::string payload = item_payload(next, view, item.meta);
        if (const auto refusal = payload_refusal(payload)) {
            answers.push_back({400, 0, *refusal});
            continue;
        }
        earlier.emplace(key, next);
        payloads.push_back(std::move(payload));
        fresh.push_back(k);
        answers.push_back({201, next, {}});
        ++next;
    }
    if (const auto written = journal.append_payloads(payloads); !written) {
        for (const std::size_t k : fresh) answers[k] = {500, 0, escape_path(journal.path()) + ": " + written.error()};
        return answers;
    }
    for (const std::size_t k : fresh) collection.add(answers[k].id, std::move(items[k].record), std::move(items[k].meta));
    return answers;
}

Expected<std::monostate, Refusal> ItemWriter::remove(std::uint64_t id) {
    const std::lock_guard lock(writes);
    if (!collection.present(id)) {
        return Unexpected{Refusal{404, "no item " + std::to_string(id) + " (never added, or deleted)"}};
    }
    if (const auto written = journal.append_payloads({delete_payload(id)}); !written) {
        return Unexpected{Refusal{500, escape_path(journal.path()) + ": " + written.error()}};
    }
    collection.remove(id);
    return std::monostate{};
}

}  // namespace quorvelin::serve

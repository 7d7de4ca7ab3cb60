/*
 * Turns requests to add or delete items into journal entries first and changes to the collection
 * second. Both operations hold the same mutex from their first look at the collection to their
 * last change of it, so what they checked still holds when they write. A failed write returns
 * before the collection's contents are touched.
 */
#include "serve/items.hpp"

#include <optional>
#include <string>
#include <unordered_map>

#include "io/path_text.hpp"
#include "store/text_store.hpp"

namespace quorvelin::serve {

std::vector<ItemAnswer> ItemWriter::add(std::vector<NewItem>&& items) {
    const std::lock_guard lock(writes);
    std::vector<ItemAnswer> answers(items.size(), ItemAnswer{0, 0, {}});
    // Of each item to be added: its place among the new ones, which it is
    // (201) or repeats (200).
    std::vector<std::optional<std::size_t>> place(items.size());
    std::vector<std::size_t> fresh;  // the new ones, by their places
    std::unordered_map<std::string, std::size_t> places;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const RecordView view = items[k].record.view();
        if (const auto refusal = journal_refusal(view)) {
            answers[k] = {400, 0, *refusal};
            continue;
        }
        if (const auto id = collection.duplicate_of(view, items[k].meta)) {
            answers[k] = {200, *id, {}};
            continue;
        }
        const std::string key =
            items[k].meta.sha256.empty() ? "line " + format_stored_line(view) : "sha256 " + items[k].meta.sha256;
        // When the key is already there, emplace keeps the earlier place and found points to it.
        // Items A, B, A get places 0, 1, 0 and statuses 201, 201, 200; with first = 40 their ids
        // are 40, 41, 40.
        const auto [found, inserted] = places.emplace(key, fresh.size());
        place[k] = found->second;
        answers[k].status = inserted ? 201 : 200;
        if (inserted) fresh.push_back(k);
    }
    const std::uint64_t first = collection.reserve(fresh.size());
    std::vector<std::string> payloads;
    std::vector<std::optional<std::string>> refused(fresh.size());
    for (std::size_t n = 0; n < fresh.size(); ++n) {
        const NewItem& item = items[fresh[n]];
        std::string payload = item_payload(first + n, item.record.view(), item.meta);
        // A refused payload keeps its place, so the ids after it do not shift: if the second of
        // three is refused, the others still get first and first + 2.
        refused[n] = payload_refusal(payload);
        if (!refused[n]) payloads.push_back(std::move(payload));
    }
    const auto written = journal.append_payloads(payloads);
    for (std::size_t k = 0; k < items.size(); ++k) {
        // Items without a place were answered in the first loop, and a failed write does not
        // change that.
        if (!place[k]) continue;
        if (!written) {
            answers[k] = {500, 0, escape_path(journal.path()) + ": " + written.error()};
        } else if (refused[*place[k]]) {
            // A repeat shares its first occurrence's refusal, replacing the 200 set earlier.
            answers[k] = {400, 0, *refused[*place[k]]};
        } else {
            answers[k].id = first + *place[k];
        }
    }
    if (!written) return answers;
    for (std::size_t n = 0; n < fresh.size(); ++n) {
        if (!refused[n]) collection.add(first + n, std::move(items[fresh[n]].record), std::move(items[fresh[n]].meta));
    }
    return answers;
}

Expected<std::monostate, Refusal> ItemWriter::remove(std::uint64_t id) {
    const std::lock_guard lock(writes);
    // Of two requests deleting the same id, the later one finds it gone here and writes no second
    // entry.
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

#include "serve/collection.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "driver/engine.hpp"
#include "io/file_content.hpp"
#include "io/path_text.hpp"
#include "store/search.hpp"
#include "store/stored_file.hpp"

namespace quorvelin::serve {

Expected<std::shared_ptr<const StoreSnapshot>, std::string> load_stores(const std::vector<std::string>& paths,
                                                                        const OpenedStore::Report& report) {
    auto snapshot = std::make_shared<StoreSnapshot>();
    for (const auto& path : paths) {
        auto content = FileContent::open(path);
        if (!content) {
            report(path, content.error(), false);
            return Unexpected{escape_path(path) + ": not loaded (see above)"};
        }
        StoredFile stored = open_stored(path, std::move(content).value(), report, IndexUse::On);
        for (const Problem& problem : problems_of(path, stored)) report(problem.subject, problem.reason, false);
        if (stored.store == nullptr && stored.records.empty()) {
            return Unexpected{escape_path(path) + ": not loaded (see above)"};
        }
        snapshot->records.add(std::move(stored.records));
        if (stored.store != nullptr) snapshot->records.add(std::move(stored.store));
        snapshot->paths.push_back(path);
    }
    snapshot->records.seal();
    return std::shared_ptr<const StoreSnapshot>(std::move(snapshot));
}

std::shared_ptr<const StoreSnapshot> Collection::snapshot() const {
    const std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

void Collection::install(std::shared_ptr<const StoreSnapshot> snapshot) {
    std::shared_ptr<const StoreSnapshot> old;
    {
        const std::lock_guard lock(snapshot_mutex_);
        old = std::exchange(snapshot_, std::move(snapshot));
    }
    // old is released here, outside the lock: unmapping a large store takes
    // a while, and searches still holding it keep it alive until they end.
}

std::size_t Collection::add(Record&& record) {
    const auto stores = snapshot();
    const std::unique_lock lock(added_mutex_);
    added_.push_back(std::move(record));
    return (stores != nullptr ? stores->records.size() : 0) + added_.size() - 1;
}

std::size_t Collection::added() const {
    const std::shared_lock lock(added_mutex_);
    return added_.size();
}

namespace {

// The page of every result, in their order.
template <class Item>
Paged<Item> page_of(std::vector<Item>&& all, Page page) {
    Paged<Item> paged;
    paged.total = all.size();
    const std::size_t first = std::min(page.offset, all.size());
    const std::size_t last = first + std::min(page.limit, all.size() - first);
    paged.items.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(first)),
                       std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(last)));
    return paged;
}

}  // namespace

Expected<Paged<SimilarItem>, std::string> Collection::search(const RecordView& query,
                                                             const SearchRequest& request) const {
    const auto stores = snapshot();
    const SmallInputs small(request.include_small);
    std::vector<SimilarItem> found;
    if (stores != nullptr) {
        // One request is one thread's work: the server answers many at once.
        // Every match, not the page's first ones alone: the page says how
        // many there are in all.
        const Matches matches = matches_of(query, stores->records, request.rule, small, true,
                                           std::numeric_limits<std::size_t>::max(), false);
        SearchAnswer answer = sound_answer(matches, stores->records);
        if (answer.store_changed) {
            return Unexpected{
                std::string("a store changed while it was served: replace stores by renaming a "
                            "new file over them (as hash -o does) and send SIGHUP")};
        }
        for (Found& item : answer.found) found.push_back({item.record, std::move(item.path), item.score});
    }
    // The records added since the server started, few beside the stores, are
    // scanned.
    const std::size_t stored = stores != nullptr ? stores->records.size() : 0;
    const std::shared_lock lock(added_mutex_);
    // Searched as records after the stores', so the rule and the bands are
    // applied as to the stores' records; none is read from a store.
    static const RecordSet no_stored = [] {
        RecordSet none;
        none.seal();
        return none;
    }();
    const Query block[1] = {{query, summary_of(query), 0}};
    const BlockSearch search(block, no_stored, request.rule, small, false);
    std::vector<std::pair<std::size_t, std::uint8_t>> added_found;
    for (std::size_t k = 0; k < added_.size(); ++k) {
        const RecordView record = added_[k].view();
        const RecordSummary summary = summary_of(record);
        search.score(
            k, summary, search.queries_for(k, summary), [&] { return std::optional<RecordView>(record); },
            [&](std::size_t, std::size_t found, std::uint8_t score) { added_found.emplace_back(found, score); });
    }
    for (const auto& [k, score] : added_found) found.push_back({stored + k, std::string(added_[k].view().path), score});
    // Best first, equal scores in the order of their ids.
    std::stable_sort(found.begin(), found.end(), [](const SimilarItem& x, const SimilarItem& y) {
        return x.score != y.score ? x.score > y.score : x.id < y.id;
    });
    return page_of(std::move(found), request.page);
}

Expected<Paged<ContainedItem>, std::string> Collection::containing(const RecordView& query, Page page) const {
    std::vector<ContainedItem> found;
    if (!query.banded()) return Paged<ContainedItem>{};
    const BandedView asked{query.length, query.band, query.fine, query.coarse};
    auto test = [&](std::size_t id, const RecordView& record) {
        if (!record.banded()) return;
        const Containment containment =
            banded_containment(asked, BandedView{record.length, record.band, record.fine, record.coarse});
        if (!contained(containment, CONTAINMENT_SHARE, CONTAINMENT_SIGNIFICANCE)) return;
        found.push_back({id, std::string(record.path), containment, containment.inside == Inside::FirstInSecond});
    };
    const auto stores = snapshot();
    const std::size_t stored = stores != nullptr ? stores->records.size() : 0;
    for (std::size_t id = 0; id < stored; ++id) {
        const auto record = stores->records.view(id);
        if (record) test(id, *record);
    }
    if (stores != nullptr) {
        stores->records.check_stores();
        if (std::any_of(found.begin(), found.end(), [&](const ContainedItem& item) {
                return stores->records.changed(item.id);
            })) {
            return Unexpected{std::string("a store changed while it was served: replace stores by renaming a "
                                          "new file over them (as hash -o does) and send SIGHUP")};
        }
    }
    {
        const std::shared_lock lock(added_mutex_);
        for (std::size_t k = 0; k < added_.size(); ++k) test(stored + k, added_[k].view());
    }
    std::stable_sort(found.begin(), found.end(), [](const ContainedItem& x, const ContainedItem& y) {
        if (x.found.share != y.found.share) return x.found.share > y.found.share;
        if (x.found.significance != y.found.significance) return x.found.significance > y.found.significance;
        return x.id < y.id;
    });
    return page_of(std::move(found), page);
}

std::optional<Record> Collection::item(std::size_t id) const {
    const auto stores = snapshot();
    const std::size_t stored = stores != nullptr ? stores->records.size() : 0;
    if (id < stored) {
        const auto view = stores->records.view(id);
        if (!view) return std::nullopt;
        return copy_of(*view);
    }
    const std::shared_lock lock(added_mutex_);
    if (id - stored >= added_.size()) return std::nullopt;
    return copy_of(added_[id - stored].view());
}

}  // namespace quorvelin::serve

/*
 * Holds what a running server searches: a snapshot of the stores, replaced as a whole, and a list
 * of records added one at a time, each guarded by its own mutex. load_stores builds a snapshot and
 * install swaps it in, while a search keeps the one it took at its start. Ids count through the
 * snapshot's records first and the added records after them; add hands ids out by this rule, and
 * search and item resolve them by it.
 */
#include "serve_collection.hpp"

#include <algorithm>

#include "loader.hpp"
#include "driver/engine.hpp"
#include "path_text.hpp"

namespace quorvelin::cli {

Expected<std::shared_ptr<const StoreSnapshot>, std::string> load_stores(const std::vector<std::string>& paths,
                                                                        Console& console) {
    auto snapshot = std::make_shared<StoreSnapshot>();
    for (const auto& path : paths) {
        Loaded loaded = read_stored_file(path, console, IndexUse::On);
        // A file that gives no records counts as not loaded, and one such path fails the whole
        // call. The snapshot built so far is dropped, so the caller gets all the stores or none.
        if (loaded.store == nullptr && loaded.records.empty()) {
            return Unexpected{escape_path(path) + ": not loaded (see above)"};
        }
        // Adding an empty vector does nothing, so a file opened as a store brings in only the
        // store's segment.
        snapshot->records.add(std::move(loaded.records));
        if (loaded.store != nullptr) snapshot->records.add(std::move(loaded.store));
        snapshot->paths.push_back(path);
    }
    // Sealing changes the segments, so it has to come before the snapshot is shared as const.
    snapshot->records.seal();
    return std::shared_ptr<const StoreSnapshot>(std::move(snapshot));
}

std::shared_ptr<const StoreSnapshot> Collection::snapshot() const {
    const std::lock_guard lock(snapshot_mutex_);
    // The copy made under the lock keeps this snapshot alive for the caller, even if install
    // replaces it straight afterwards.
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
    // With 100 stored records and 3 added earlier, the new one gets id 103. The size is read under
    // the lock that covered push_back, so two additions at once cannot count the same place.
    return (stores != nullptr ? stores->records.size() : 0) + added_.size() - 1;
}

std::size_t Collection::added() const {
    const std::shared_lock lock(added_mutex_);
    return added_.size();
}

Expected<std::vector<SimilarItem>, std::string> Collection::search(const RecordView& query,
                                                                 const SearchRequest& request) const {
    const auto stores = snapshot();
    const RecordSummary query_summary = summary_of(query);
    // A limit of 0 has to end here: the empty heap would already count as full, and consider would
    // look at the front of an empty vector.
    if (request.limit == 0 || (!request.include_small && query_summary.small)) return std::vector<SimilarItem>{};
    const ReachTable reach(request.threshold);
    const PairRule rule{reach, request.least_significance};
    // The best limit found so far, as a heap with the worst on top: memory
    // stays bounded by limit whatever the threshold lets through.
    using Found = std::pair<std::uint8_t, std::size_t>;  // score, id
    // Higher scores come first, then lower ids. Used as the heap's less-than, this puts the worst
    // kept result at the front, where a new candidate is measured against it; sort_heap with the
    // same order later leaves the best first.
    const auto better = [](const Found& x, const Found& y) {
        return x.first != y.first ? x.first > y.first : x.second < y.second;
    };
    std::vector<Found> best;
    const std::uint64_t bands = bands_to_search(query.band, rule);
    // The tests run from cheap to dear. view is passed as a callable so that a stored record is
    // read only once its summary has passed.
    const auto consider = [&](std::size_t id, const RecordSummary& summary, auto&& view) {
        if (!request.include_small && summary.small) return;
        if (((bands >> summary.band) & 1) == 0 || !may_reach(query_summary, summary, reach)) return;
        const std::optional<RecordView> record = view();
        if (!record) return;
        const auto score = record_score_at_least(query, *record, rule);
        if (!score) return;
        const Found candidate{*score, id};
        if (best.size() == request.limit) {
            // With a limit of 2 and scores 90 and 70 kept, a 60 is turned away here, while an 80
            // goes on to take the place of the 70 that pop_heap moves to the back.
            if (!better(candidate, best.front())) return;
            std::pop_heap(best.begin(), best.end(), better);
            best.back() = candidate;
        } else {
            best.push_back(candidate);
        }
        std::push_heap(best.begin(), best.end(), better);
    };
    const std::size_t stored = stores != nullptr ? stores->records.size() : 0;
    if (stores != nullptr) {
        const RecordSet& records = stores->records;
        const auto visit = [&](std::size_t j) { consider(j, records.summary(j), [&] { return records.view(j); }); };
        // Below this threshold the index is passed by and every record of the bands is considered.
        if (request.threshold < INDEX_LEAST_THRESHOLD) {
            records.for_each_in(bands, 0, visit);
        } else if (!records.indexed()) {
            records.for_each_candidate(query, bands, 0, visit);
        } else {
            // The index may list a record under several of the query's keys.
            std::vector<std::size_t> candidates;
            records.for_each_candidate(query, bands, 0, [&](std::size_t j) { candidates.push_back(j); });
            // Repeats must go before visit: consider does not remember ids, so a record listed
            // twice could take two of the places in best.
            std::sort(candidates.begin(), candidates.end());
            candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
            for (const std::size_t j : candidates) visit(j);
        }
    }
    std::vector<SimilarItem> found;
    // Taken only after the stores are searched, so that additions need not wait for that part. It
    // is held until the return because the paths of added records are read from added_ further
    // down.
    const std::shared_lock lock(added_mutex_);
    for (std::size_t k = 0; k < added_.size(); ++k) {
        const RecordView record = added_[k].view();
        consider(stored + k, summary_of(record), [&] { return std::optional<RecordView>(record); });
    }
    std::sort_heap(best.begin(), best.end(), better);
    if (stores != nullptr) {
        // A store rewritten in place (not replaced by renaming, as hash -o
        // does) reads as zeros where it shrank: what was found is not its.
        stores->records.check_stores();
        // Only results that were kept are checked, so a changed store that gave none of them does
        // not fail the search.
        for (const auto& [score, id] : best) {
            if (id < stored && stores->records.changed(id)) {
                return Unexpected{std::string("a store changed while it was served: replace stores by renaming a "
                                              "new file over them (as hash -o does) and send SIGHUP")};
            }
        }
    }
    for (const auto& [score, id] : best) {
        // stored is 0 when there is no snapshot, so an id below it also means that stores is not
        // null.
        const std::string_view path = id < stored ? stores->records.view(id)->path : added_[id - stored].view().path;
        found.push_back({id, std::string(path), score});
    }
    return found;
}

// Splits the id as search does. A copy is returned because the snapshot and the lock on added_ are
// both let go on return.
std::optional<Record> Collection::item(std::size_t id) const {
    const auto stores = snapshot();
    const std::size_t stored = stores != nullptr ? stores->records.size() : 0;
    if (id < stored) {
        const auto view = stores->records.view(id);
        if (!view) return std::nullopt;
        return copy_of(*view);
    }
    const std::shared_lock lock(added_mutex_);
    // id is at least stored here, so the subtraction cannot wrap.
    if (id - stored >= added_.size()) return std::nullopt;
    return copy_of(added_[id - stored].view());
}

}  // namespace quorvelin::cli

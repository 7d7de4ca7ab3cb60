/*
 * Builds the served record set out of the store files and answers lookups, searches and edits over
 * it. load_stores fills a snapshot and settles its ids, install swaps it in, and readers take a
 * shared pointer to it, so a reload does not disturb them. Journal items live beside the snapshot
 * in added_, and deleting hides an id instead of erasing its record. Ids are handed out by reserve
 * and filled in by add, above those the stores have had. added_mutex_ guards items and deletions,
 * snapshot_mutex_ the pointer; where both are held, added_mutex_ is taken first.
 */
#include "serve/collection.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <numeric>

#include "driver/engine.hpp"
#include "io/file_content.hpp"
#include "io/path_text.hpp"
#include "store/search.hpp"
#include "store/stored_file.hpp"

namespace quorvelin::serve {

namespace {

// A store that keeps the ids its records are served under, and where its
// records start among the snapshot's.
struct KeptIds {
    // Place in the whole record set where this store's own record 0 lies; a store behind 4 other
    // records has first 4.
    std::size_t first;
    std::shared_ptr<const OpenedStore> store;
};

// The ids of the snapshot's records: those their stores keep, the others'
// numbers. Why they cannot be served (an id given twice), or nothing.
std::optional<std::string> take_ids(StoreSnapshot& snapshot, const std::vector<KeptIds>& keeping) {
    const std::size_t count = snapshot.records.size();
    // Right as it stands when no store keeps ids: records are then served as 0 to count - 1.
    snapshot.next = count;
    // Leaving ids empty is the signal id_of, record_of and items_after go by: an id is then the
    // record's number, and no lookup table is needed.
    if (keeping.empty()) return std::nullopt;
    snapshot.ids.resize(count);
    std::iota(snapshot.ids.begin(), snapshot.ids.end(), std::uint64_t{0});
    std::vector<bool> kept_id(count);
    std::uint64_t kept_next = 0;
    for (const KeptIds& kept : keeping) {
        const StoreReader& reader = kept.store->reader();
        // The dereference relies on load_stores having listed only stores whose next_id has a
        // value.
        kept_next = std::max(kept_next, *reader.next_id());
        for (const StoreItem& item : reader.items()) {
            // item.record counts within its own store. With first 4, its record 2 is record 6 of
            // the snapshot.
            const std::size_t record = kept.first + item.record;
            kept_id[record] = true;
            snapshot.ids[record] = item.id;
            if (!item.meta.sha256.empty()) snapshot.by_sha256.emplace(item.meta.sha256, item.id);
            if (!item.meta.empty()) snapshot.metas.emplace(record, item.meta);
        }
    }
    // A record numbered below a kept next id might take the id of a record
    // deleted before the folding, which is never given again.
    for (std::size_t record = 0; record < count; ++record) {
        // Three records without ids ahead of a store whose next id is 10 would be served as 0, 1
        // and 2, all below 10, and are refused. Behind a store with 10 records and next id 10, the
        // same three become 10, 11 and 12 and pass.
        if (!kept_id[record] && record < kept_next) {
            return "record " + std::to_string(record) + " of the stores would be served under id " +
                   std::to_string(record) + ", below the next id a store keeps (" + std::to_string(kept_next) +
                   "): serve a store that keeps ids alone";
        }
    }
    snapshot.next = std::max(snapshot.next, kept_next);
    snapshot.by_id.resize(count);
    std::iota(snapshot.by_id.begin(), snapshot.by_id.end(), std::size_t{0});
    // record_of and items_after search by_id by halves, so it must be in ascending order of id.
    // Sorting also puts equal ids side by side for the check below.
    std::sort(snapshot.by_id.begin(), snapshot.by_id.end(),
              [&](std::size_t x, std::size_t y) { return snapshot.ids[x] < snapshot.ids[y]; });
    for (std::size_t k = 1; k < count; ++k) {
        if (snapshot.ids[snapshot.by_id[k]] == snapshot.ids[snapshot.by_id[k - 1]]) {
            return "id " + std::to_string(snapshot.ids[snapshot.by_id[k]]) +
                   " is kept by two of the stores' records (stores that keep ids are served first, or alone)";
        }
    }
    // A record's id can lie at or above both the count and the kept next ids, so the highest one
    // is taken into account too. The test keeps back() off an empty list.
    if (count > 0) snapshot.next = std::max(snapshot.next, snapshot.ids[snapshot.by_id.back()] + 1);
    return std::nullopt;
}

}  // namespace

Expected<std::shared_ptr<const StoreSnapshot>, std::string> load_stores(const std::vector<std::string>& paths,
                                                                        const OpenedStore::Report& report) {
    // Stays private to this call until it is complete: an early return drops it whole, and the
    // stores served so far are untouched.
    auto snapshot = std::make_shared<StoreSnapshot>();
    std::vector<KeptIds> keeping;
    for (const auto& path : paths) {
        auto content = FileContent::open(path);
        if (!content) {
            report(path, content.error(), false);
            return Unexpected{escape_path(path) + ": not loaded (see above)"};
        }
        StoredFile stored = open_stored(path, std::move(content).value(), report, IndexUse::On);
        for (const Problem& problem : problems_of(path, stored)) report(problem.subject, problem.reason, false);
        // Problems with some records do not stop the loading, but a file that gave neither a
        // binary store nor a single text record does.
        if (stored.store == nullptr && stored.records.empty()) {
            return Unexpected{escape_path(path) + ": not loaded (see above)"};
        }
        // Text records go in before the size is read below, since that size is taken as the first
        // place of the binary store's records.
        snapshot->records.add(std::move(stored.records));
        if (stored.store != nullptr && stored.store->reader().next_id()) {
            // Copies the pointer, as stored.store is moved away just below and take_ids still
            // needs the reader.
            keeping.push_back({snapshot->records.size(), stored.store});
        }
        if (stored.store != nullptr) snapshot->records.add(std::move(stored.store));
        snapshot->paths.push_back(path);
    }
    snapshot->records.seal();
    // Runs after all the stores are in, because the ids of one can clash with the numbers or ids
    // of another.
    if (auto refused = take_ids(*snapshot, keeping)) return Unexpected{std::move(*refused)};
    return std::shared_ptr<const StoreSnapshot>(std::move(snapshot));
}

std::optional<std::size_t> StoreSnapshot::record_of(std::uint64_t id) const {
    // Without kept ids the id is itself the record's number, and needs only the range check.
    if (ids.empty()) return id < records.size() ? std::optional<std::size_t>(id) : std::nullopt;
    // With ids {7, 2, 5}, by_id is {1, 2, 0}. Id 5 stops at record 2 and matches; id 6 stops at
    // record 0, whose id is 7, so it is unknown.
    const auto found = std::lower_bound(by_id.begin(), by_id.end(), id,
                                        [&](std::size_t record, std::uint64_t id) { return ids[record] < id; });
    if (found == by_id.end() || ids[*found] != id) return std::nullopt;
    return *found;
}

const ItemMeta& StoreSnapshot::meta_of(std::size_t record) const {
    // Static, so that the reference returned for a record without meta stays valid after the call.
    static const ItemMeta none;
    const auto found = metas.find(record);
    return found == metas.end() ? none : found->second;
}

std::shared_ptr<const StoreSnapshot> Collection::snapshot() const {
    // Held just long enough to copy the pointer. A caller should take one snapshot and use it
    // throughout: two calls may return different stores, whose record numbers do not go together.
    const std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

std::uint64_t Collection::stored_next() const {
    const auto stores = snapshot();
    return stores != nullptr ? stores->next_id() : 0;
}

Expected<std::monostate, std::string> Collection::install(std::shared_ptr<const StoreSnapshot> snapshot) {
    // Declared outside the block so that the last reference to the old stores can outlive both
    // locks.
    std::shared_ptr<const StoreSnapshot> old;
    {
        // Held across the swap: an item added meanwhile takes its id from
        // the stores it was checked against.
        const std::shared_lock added_lock(added_mutex_);
        // Reaching exactly the first journal id is fine: with first_id_ 10, stores whose next id
        // is 10 end at 9. A next id of 11 would give id 10 two meanings.
        if (first_id_ && snapshot->next_id() > *first_id_) {
            return Unexpected{"the stores' records now reach id " + std::to_string(snapshot->next_id() - 1) +
                              ", and the journal's items start at id " + std::to_string(*first_id_) +
                              ": fold the journal into the first store with convert before serving larger stores"};
        }
        // Nested inside added_mutex_, the order reserve also follows through stored_next. Taking
        // them the other way round anywhere could deadlock.
        const std::lock_guard lock(snapshot_mutex_);
        old = std::exchange(snapshot_, std::move(snapshot));
    }
    // old is released here, outside the locks: unmapping a large store takes
    // a while, and searches still holding it keep it alive until they end.
    return std::monostate{};
}

std::string Collection::identity_of(const RecordView& record) {
    // The path is closed by a zero byte so that where it ends and the serialized record begins
    // stays part of the key.
    std::string identity(record.path);
    identity.push_back('\0');
    const auto bytes = serialized(record);
    identity.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return identity;
}

std::optional<std::string> Collection::replay(JournalEntry&& entry) {
    const std::uint64_t stored = stored_next();
    if (auto* deletion = std::get_if<JournalDelete>(&entry)) {
        // An id no longer known (a store since replaced by a smaller one)
        // has nothing left to hide.
        remove(deletion->id);
        return std::nullopt;
    }
    auto& item = std::get<JournalItem>(entry);
    if (!item.id) {
        // reserve passes both the journal's ids and the stores', so an item without an id needs
        // none of the checks below.
        add(reserve(1), std::move(item.record), std::move(item.meta));
        return std::nullopt;
    }
    const std::uint64_t id = *item.id;
    // Also keeps the message's stored - 1 from wrapping: some id below stored means stored is at
    // least 1.
    if (id < stored) {
        return "item " + std::to_string(id) + " has an id the stores' records have had (up to " +
               std::to_string(stored - 1) + "): fold the journal into the first store with convert";
    }
    {
        // The block ends this lock before add takes the same mutex exclusively; still holding it
        // there would block the thread on itself.
        const std::shared_lock lock(added_mutex_);
        // Gaps are accepted, going back is not. This keeps added_ ascending by id, which the
        // binary search in items_after depends on.
        if (id < next_id_) return "item " + std::to_string(id) + " is given an id already given";
    }
    add(id, std::move(item.record), std::move(item.meta));
    return std::nullopt;
}

std::optional<std::uint64_t> Collection::duplicate_of(const RecordView& record, const ItemMeta& meta) const {
    // A record folded into a store keeps its SHA-256.
    if (const auto stores = snapshot(); stores != nullptr && !meta.sha256.empty()) {
        const auto found = stores->by_sha256.find(meta.sha256);
        const std::shared_lock lock(added_mutex_);
        // A deleted match does not end the search: the same content may have been added again
        // since, and is then found among the added items below.
        if (found != stores->by_sha256.end() && !deleted_stored_.contains(found->second)) return found->second;
    }
    const std::shared_lock lock(added_mutex_);
    // Each added item is in exactly one of the two indexes, chosen by whether it has a SHA-256.
    // The same choice is made in add and remove, and must stay the same in all three.
    const auto& index = meta.sha256.empty() ? by_identity_ : by_sha256_;
    const auto found = index.find(meta.sha256.empty() ? identity_of(record) : meta.sha256);
    if (found == index.end()) return std::nullopt;
    return found->second;
}

std::uint64_t Collection::reserve(std::size_t count) {
    // The same lock install takes before it looks at first_id_: stores
    // installed meanwhile are checked against these ids.
    const std::unique_lock lock(added_mutex_);
    // With stores up to id 499 and an empty journal, reserve(3) returns 500 and leaves next_id_ at
    // 503. A later reserve starts at 503 even if those ids were never added.
    const std::uint64_t first = std::max<std::uint64_t>(next_id_, stored_next());
    // Asking for nothing must not set first_id_, or install would start refusing larger stores for
    // the sake of ids nobody holds.
    if (count == 0) return first;
    next_id_ = first + count;
    first_id_ = std::min(first_id_.value_or(first), first);
    return first;
}

void Collection::add(std::uint64_t id, Record&& record, ItemMeta meta) {
    const std::unique_lock lock(added_mutex_);
    // The size before the push is the place the item is about to take. Both this and the index
    // entries come before push_back, which moves the record and meta they are made from.
    added_at_[id] = added_.size();
    if (meta.sha256.empty()) {
        by_identity_.emplace(identity_of(record.view()), id);
    } else {
        by_sha256_.emplace(meta.sha256, id);
    }
    added_.push_back({id, std::move(record), std::move(meta)});
    // Changes nothing for a reserved id: after reserving 500 to 502, adding 500 leaves 503. It
    // matters for replayed items, which bring their ids without a call to reserve.
    next_id_ = std::max(next_id_, id + 1);
    first_id_ = std::min(first_id_.value_or(id), id);
}

const Collection::Added* Collection::added_item(std::uint64_t id) const {
    const auto at = added_at_.find(id);
    // Deleted items are returned too, so callers test the flag themselves.
    return at == added_at_.end() ? nullptr : &added_[at->second];
}

bool Collection::present(std::uint64_t id) const {
    const auto stores = snapshot();
    const std::shared_lock lock(added_mutex_);
    if (stores != nullptr && stores->record_of(id)) return !deleted_stored_.contains(id);
    const Added* item = added_item(id);
    return item != nullptr && !item->deleted;
}

bool Collection::remove(std::uint64_t id) {
    const auto stores = snapshot();
    const std::unique_lock lock(added_mutex_);
    // insert tells whether the id was new to the set, so deleting the same stored item twice
    // returns false the second time. The set belongs to the collection, not the snapshot, and so
    // outlasts a reload.
    if (stores != nullptr && stores->record_of(id)) return deleted_stored_.insert(id).second;
    const auto at = added_at_.find(id);
    if (at == added_at_.end() || added_[at->second].deleted) return false;
    Added* item = &added_[at->second];
    // The item keeps its place, since the places in added_at_ and those a search has noted would
    // otherwise shift.
    item->deleted = true;
    ++deleted_added_;
    // Added again later, the same content is a new item.
    if (item->meta.sha256.empty()) {
        by_identity_.erase(identity_of(item->record.view()));
    } else {
        by_sha256_.erase(item->meta.sha256);
    }
    return true;
}

std::size_t Collection::added() const {
    const std::shared_lock lock(added_mutex_);
    return added_.size() - deleted_added_;
}

std::size_t Collection::deleted() const {
    const std::shared_lock lock(added_mutex_);
    return deleted_added_ + deleted_stored_.size();
}

std::size_t Collection::total() const {
    const auto stores = snapshot();
    const std::size_t stored = stores != nullptr ? stores->records.size() : 0;
    const std::shared_lock lock(added_mutex_);
    std::size_t deleted_stored = 0;
    // After a reload the set may hold ids the present stores lack. With ids 3 and 90 deleted and
    // stores of 50 plain records, only 3 is taken off; subtracting both would count one item too
    // few.
    for (const std::uint64_t id : deleted_stored_) deleted_stored += stores != nullptr && stores->record_of(id) ? 1 : 0;
    return stored - deleted_stored + added_.size() - deleted_added_;
}

std::vector<StoredItem> Collection::items_after(std::optional<std::uint64_t> after, std::size_t limit) const {
    std::vector<StoredItem> found;
    const auto stores = snapshot();
    const std::size_t stored = stores != nullptr ? stores->records.size() : 0;
    const std::uint64_t first = after ? *after + 1 : 0;
    const std::shared_lock lock(added_mutex_);
    // Stores that keep ids are walked through by_id, in id order rather than record order. The
    // loop after this block serves the other kind, and its condition makes it do nothing here.
    if (stores != nullptr && !stores->ids.empty()) {
        const auto& ids = stores->ids;
        auto from = std::lower_bound(stores->by_id.begin(), stores->by_id.end(), first,
                                     [&](std::size_t record, std::uint64_t id) { return ids[record] < id; });
        for (; from != stores->by_id.end() && found.size() < limit; ++from) {
            if (deleted_stored_.contains(ids[*from])) continue;
            // A record that cannot be read is passed over without using up the limit, so the page
            // is filled from those after it.
            if (const auto view = stores->records.view(*from)) {
                found.push_back({ids[*from], copy_of(*view), stores->meta_of(*from)});
            }
        }
    }
    for (std::uint64_t id = first; stores != nullptr && stores->ids.empty() && id < stored && found.size() < limit;
         ++id) {
        if (deleted_stored_.contains(id)) continue;
        if (const auto view = stores->records.view(id)) found.push_back({id, copy_of(*view), {}});
    }
    // Added items lie in the order of their ids.
    auto from = std::lower_bound(added_.begin(), added_.end(), first,
                                 [](const Added& item, std::uint64_t id) { return item.id < id; });
    for (; from != added_.end() && found.size() < limit; ++from) {
        if (!from->deleted) found.push_back({from->id, copy_of(from->record.view()), from->meta});
    }
    return found;
}

namespace {

// The page of every result, in their order.
template <class Item>
Paged<Item> page_of(std::vector<Item>&& all, Page page) {
    Paged<Item> paged;
    paged.total = all.size();
    const std::size_t first = std::min(page.offset, all.size());
    // The limit is cut to what is left before it is added, so a huge limit cannot overflow. Of 250
    // results, offset 200 and limit 100 give 200 to 250; an offset of 300 gives an empty page with
    // total still 250.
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
        // The answer is dropped whole, since matches read from a store that changed underneath
        // cannot be told from sound ones here.
        if (answer.store_changed) {
            return Unexpected{
                std::string("a store changed while it was served: replace stores by renaming a "
                            "new file over them (as hash -o does) and send SIGHUP")};
        }
        // Taken only after the long search, so that writers do not wait for it, and deletions made
        // meanwhile still count. It ends with this block, before the same mutex is locked again
        // for the added items.
        const std::shared_lock lock(added_mutex_);
        for (Found& item : answer.found) {
            const std::uint64_t id = stores->id_of(item.record);
            if (!deleted_stored_.contains(id)) {
                found.push_back({id, std::move(item.path), item.score, stores->meta_of(item.record)});
            }
        }
    }
    // The records added since the server started, few beside the stores, are
    // scanned.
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
    // Places in added_ with their scores. They stay valid up to the loop that turns them into
    // results, as the shared lock is held throughout.
    std::vector<std::pair<std::size_t, std::uint8_t>> added_found;
    for (std::size_t k = 0; k < added_.size(); ++k) {
        if (added_[k].deleted) continue;
        const RecordView record = added_[k].record.view();
        const RecordSummary summary = summary_of(record);
        // The record is handed over as a function, to be called if the score needs it. In the last
        // lambda, found is a place in added_ and hides the list of results.
        search.score(
            k, summary, search.queries_for(k, summary), [&] { return std::optional<RecordView>(record); },
            [&](std::size_t, std::size_t found, std::uint8_t score) { added_found.emplace_back(found, score); });
    }
    for (const auto& [k, score] : added_found) {
        found.push_back({added_[k].id, std::string(added_[k].record.view().path), score, added_[k].meta});
    }
    // Best first, equal scores in the order of their ids.
    std::stable_sort(found.begin(), found.end(), [](const SimilarItem& x, const SimilarItem& y) {
        return x.score != y.score ? x.score > y.score : x.id < y.id;
    });
    return page_of(std::move(found), request.page);
}

Expected<Paged<ContainedItem>, std::string> Collection::containing(const RecordView& query, Page page) const {
    std::vector<ContainedItem> found;
    // A query without bands can be compared with nothing here, which is an empty result and not an
    // error.
    if (!query.banded()) return Paged<ContainedItem>{};
    const BandedView asked{query.length, query.band, query.fine, query.coarse};
    auto test = [&](std::uint64_t id, const RecordView& record, const ItemMeta& meta) {
        if (!record.banded()) return;
        const Containment containment =
            banded_containment(asked, BandedView{record.length, record.band, record.fine, record.coarse});
        if (!contained(containment, CONTAINMENT_SHARE, CONTAINMENT_SIGNIFICANCE)) return;
        // The query was passed as the first of the two, so FirstInSecond means the query lies
        // inside the record.
        found.push_back({id, std::string(record.path), containment, containment.inside == Inside::FirstInSecond, meta});
    };
    const auto stores = snapshot();
    const std::size_t stored = stores != nullptr ? stores->records.size() : 0;
    std::vector<std::size_t> stored_found;  // the records of found
    for (std::size_t k = 0; k < stored; ++k) {
        const auto record = stores->records.view(k);
        if (record) test(stores->id_of(k), *record, stores->meta_of(k));
        // Grows only if test has just added a result, and then notes k for it. If record 4 is the
        // first to pass, found goes from 0 to 1 and stored_found becomes {4}; for a record that
        // fails, the size is already right.
        stored_found.resize(found.size(), k);
    }
    if (stores != nullptr) {
        // Comes after the scan, so that a change made while the records were being read is noticed
        // too.
        stores->records.check_stores();
        if (std::any_of(stored_found.begin(), stored_found.end(),
                        [&](std::size_t record) { return stores->records.changed(record); })) {
            return Unexpected{std::string("a store changed while it was served: replace stores by renaming a "
                                          "new file over them (as hash -o does) and send SIGHUP")};
        }
    }
    {
        const std::shared_lock lock(added_mutex_);
        // The scan ran without the lock, so deletions are applied now, including those made during
        // it. Added items are appended afterwards and carry their own flag.
        std::erase_if(found, [&](const ContainedItem& item) { return deleted_stored_.contains(item.id); });
        for (const Added& item : added_) {
            if (!item.deleted) test(item.id, item.record.view(), item.meta);
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const ContainedItem& x, const ContainedItem& y) {
        // Ends on the id, which no two items share, so the order is the same at each request and
        // pages do not overlap while the items stay the same.
        if (x.found.share != y.found.share) return x.found.share > y.found.share;
        if (x.found.significance != y.found.significance) return x.found.significance > y.found.significance;
        return x.id < y.id;
    });
    return page_of(std::move(found), page);
}

std::optional<StoredItem> Collection::item(std::uint64_t id) const {
    const auto stores = snapshot();
    const std::shared_lock lock(added_mutex_);
    if (const auto record = stores != nullptr ? stores->record_of(id) : std::nullopt) {
        // An id that belongs to a stored record is settled in this branch: deleted or unreadable,
        // it gives nothing and is not looked for among the added items.
        if (deleted_stored_.contains(id)) return std::nullopt;
        const auto view = stores->records.view(*record);
        if (!view) return std::nullopt;
        return StoredItem{id, copy_of(*view), stores->meta_of(*record)};
    }
    const Added* item = added_item(id);
    if (item == nullptr || item->deleted) return std::nullopt;
    return StoredItem{id, copy_of(item->record.view()), item->meta};
}

}  // namespace quorvelin::serve

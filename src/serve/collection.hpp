#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "store/journal.hpp"
#include "store/record.hpp"
#include "store/record_set.hpp"
#include "driver/engine.hpp"

namespace quorvelin::serve {

// The stores as loaded at one moment; replaced whole when they are loaded
// again, while searches that started on the old ones finish with them.
struct StoreSnapshot {
    RecordSet records;
    std::vector<std::string> paths;

    // The id record i is served under: the one its store keeps, else its
    // number among the stores' records.
    std::uint64_t id_of(std::size_t record) const noexcept { return ids.empty() ? record : ids[record]; }
    // The record served under id, if any.
    std::optional<std::size_t> record_of(std::uint64_t id) const;
    // What record i carries (nothing for most).
    const ItemMeta& meta_of(std::size_t record) const;
    // One past every id the stores' records have had.
    std::uint64_t next_id() const noexcept { return next; }

    // Filled only when some store keeps ids: the id of each record, and the
    // records in the order of their ids.
    std::vector<std::uint64_t> ids;
    std::vector<std::size_t> by_id;
    std::unordered_map<std::size_t, ItemMeta> metas;
    std::unordered_map<std::string, std::uint64_t> by_sha256;
    std::uint64_t next = 0;
};

// Loads the stores (text or binary), their indexes too. Problems are
// reported through report, which must outlive the snapshot (damaged binary
// records are reported when first read); a store that yields no record at
// all is an error.
Expected<std::shared_ptr<const StoreSnapshot>, std::string> load_stores(const std::vector<std::string>& paths,
                                                                        const OpenedStore::Report& report);

// One search result. The stores' records are numbered in their order, or
// carry the ids their store keeps (folded in by convert); the added ones
// carry the ids given them when they were added (kept in the journal),
// which no store's record reaches.
struct SimilarItem {
    std::uint64_t id;
    std::string path;  // raw bytes
    std::uint8_t score;
    ItemMeta meta;
};

// A record that the query lies inside, or that lies inside the query.
struct ContainedItem {
    std::uint64_t id;
    std::string path;  // raw bytes
    Containment found;
    bool query_inside;  // the query inside the record, else the record inside the query
    ItemMeta meta;
};

// An item as read by its id: its record and what it carries.
struct StoredItem {
    std::uint64_t id;
    Record record;
    ItemMeta meta;
};


// A window of a search's results in their order: at most limit of them
// from the offset-th on.
struct Page {
    std::size_t offset = 0;
    std::size_t limit = 0;
};

// The results in a page, and how many there are in all.
template <class Item>
struct Paged {
    std::vector<Item> items;
    std::size_t total = 0;
};

struct SearchRequest {
    PairRule rule;
    Page page;
    bool include_small;  // pairs with an input under SMALL_INPUT bytes too
};

// What the server searches: the stores, swapped whole on reload, and the
// items added through the journal (kept across reloads, searched by scan
// since they are few beside the stores), less the items deleted. Ids never
// change and are never given twice: an added item takes one past the
// highest id there has been.
class Collection {
public:
    // Nothing until the first stores are installed.
    std::shared_ptr<const StoreSnapshot> snapshot() const;
    // The stores to serve, refused when their ids reach the first id the
    // journal gave (ids would then be shared: the journal must be folded
    // into the stores by convert first).
    Expected<std::monostate, std::string> install(std::shared_ptr<const StoreSnapshot> snapshot);

    // An entry of the journal, as it is read at the start, once the first
    // stores are installed; an item of an earlier version, without id, takes
    // the next one. Why it cannot be served (an id that a store's record
    // holds, or one given twice), or nothing.
    std::optional<std::string> replay(JournalEntry&& entry);

    // The id of an item already present that is the same as record with
    // meta: the same SHA-256, or with none, the same fingerprint and path.
    std::optional<std::uint64_t> duplicate_of(const RecordView& record, const ItemMeta& meta) const;
    // The first of count new ids, given to nothing else from then on
    // (their entries are written next). Stores that would reach them are
    // refused by install from then on, even when they were never used.
    std::uint64_t reserve(std::size_t count);
    // Adds record under id (reserved, once its entry is on the disk).
    void add(std::uint64_t id, Record&& record, ItemMeta meta);
    // Whether id is an item served now (neither unknown nor deleted).
    bool present(std::uint64_t id) const;
    // Hides id from then on; false when it is not present.
    bool remove(std::uint64_t id);

    std::size_t added() const;
    std::size_t deleted() const;
    // The items served now, in all.
    std::size_t total() const;
    // Up to limit items with ids over after (all from the start without
    // after), in the order of their ids.
    std::vector<StoredItem> items_after(std::optional<std::uint64_t> after, std::size_t limit) const;

    // The records scoring at least the threshold, best first, equal scores
    // in the order of their ids; the request's page of them. An error when
    // a store was found changed while it was read.
    Expected<Paged<SimilarItem>, std::string> search(const RecordView& query, const SearchRequest& request) const;

    // The records whose bands meet the query's and that pass the
    // containment rule with it, largest share first, then most significant,
    // then in the order of their ids; a page of them. By scan: the index's
    // keys are made for scores, not for parts of a whole. An error when a
    // store was found changed while it was read.
    Expected<Paged<ContainedItem>, std::string> containing(const RecordView& query, Page page) const;

    // Item id with its record, or nothing for an unknown or deleted id or
    // a damaged record. The view is copied out while the record is held.
    std::optional<StoredItem> item(std::uint64_t id) const;

private:
    struct Added {
        std::uint64_t id;
        Record record;
        ItemMeta meta;
        bool deleted = false;
    };
    // The key that finds an item without SHA-256 by fingerprint and path.
    static std::string identity_of(const RecordView& record);
    const Added* added_item(std::uint64_t id) const;  // under added_mutex_
    std::uint64_t stored_next() const;  // one past every id the stores' records have had

    mutable std::mutex snapshot_mutex_;
    std::shared_ptr<const StoreSnapshot> snapshot_;
    mutable std::shared_mutex added_mutex_;
    std::deque<Added> added_;  // a deque: adding never moves the records searches read; ids ascending
    std::unordered_map<std::uint64_t, std::size_t> added_at_;  // id to place in added_
    std::unordered_set<std::uint64_t> deleted_stored_;         // stores' records deleted
    std::unordered_map<std::string, std::uint64_t> by_sha256_;
    std::unordered_map<std::string, std::uint64_t> by_identity_;
    std::uint64_t next_id_ = 0;  // one past the highest id there has been in the journal
    std::optional<std::uint64_t> first_id_;  // the lowest id the journal has given
    std::size_t deleted_added_ = 0;
};

}  // namespace quorvelin::serve

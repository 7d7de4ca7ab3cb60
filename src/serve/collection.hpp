#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "store/record.hpp"
#include "store/record_set.hpp"
#include "driver/engine.hpp"

namespace quorvelin::serve {

// The stores as loaded at one moment; replaced whole when they are loaded
// again, while searches that started on the old ones finish with them.
struct StoreSnapshot {
    RecordSet records;
    std::vector<std::string> paths;
};

// Loads the stores (text or binary), their indexes too. Problems are
// reported through report, which must outlive the snapshot (damaged binary
// records are reported when first read); a store that yields no record at
// all is an error.
Expected<std::shared_ptr<const StoreSnapshot>, std::string> load_stores(const std::vector<std::string>& paths,
                                                                        const OpenedStore::Report& report);

// One search result. id numbers the stores' records first, then the added
// ones; it holds until the stores are loaded again.
struct SimilarItem {
    std::size_t id;
    std::string path;  // raw bytes
    std::uint8_t score;
};

// A record that the query lies inside, or that lies inside the query.
struct ContainedItem {
    std::size_t id;
    std::string path;  // raw bytes
    Containment found;
    bool query_inside;  // the query inside the record, else the record inside the query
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
// records added since the server started (kept across reloads, searched by
// scan since they are few beside the stores).
class Collection {
public:
    // Nothing until the first stores are installed.
    std::shared_ptr<const StoreSnapshot> snapshot() const;
    void install(std::shared_ptr<const StoreSnapshot> snapshot);

    // Adds record; its id (ids of added records follow the stores').
    std::size_t add(Record&& record);
    std::size_t added() const;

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

    // Record id with its path, or nothing for an id out of range or a
    // damaged record. The view is copied out while the record is held.
    std::optional<Record> item(std::size_t id) const;

private:
    mutable std::mutex snapshot_mutex_;
    std::shared_ptr<const StoreSnapshot> snapshot_;
    mutable std::shared_mutex added_mutex_;
    std::deque<Record> added_;  // a deque: adding never moves the records searches read
};

}  // namespace quorvelin::serve

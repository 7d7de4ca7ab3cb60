#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "driver/engine.hpp"
#include "serve/collection.hpp"
#include "serve/upload.hpp"
#include "store/journal.hpp"
#include "store/record.hpp"

namespace quorvelin::serve {

// An item to add: its record and what it carries.
struct NewItem {
    Record record;
    ItemMeta meta;
};

// What adding one item came to: 201 and its new id, 200 and the id of the
// same item present, or a refusal's status and reason.
struct ItemAnswer {
    int status;
    std::uint64_t id = 0;
    std::string error;

    bool added() const noexcept { return status == 201 || status == 200; }
};

// Where items are written: the journal, then the collection, one writer at
// a time so that two requests adding the same item get the same id.
struct ItemWriter {
    Collection& collection;
    Journal& journal;
    std::mutex& writes;

    // Adds items, each answered in order: the id of the same item when one
    // is present (found by SHA-256, or else by fingerprint and path; the
    // items before it in the same call count), else a new id. The new ones
    // are on the disk, with a single flush, before any is served; when they
    // cannot be written none is kept and each is refused with 500.
    std::vector<ItemAnswer> add(std::vector<NewItem>&& items);

    // Deletes item id: 404 when it is unknown or already deleted, 500 when
    // the deletion cannot be written (it is then still served).
    Expected<std::monostate, Refusal> remove(std::uint64_t id);
};

}  // namespace quorvelin::serve

#pragma once

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/record.hpp"
#include "store/store_format.hpp"
#include "driver/engine.hpp"

namespace quorvelin {

// Writes a store. Records come in any order and are kept in a temporary
// file; finish writes the store, grouped by band, to a stream, so that the
// memory used stays a few bytes per record.
class StoreWriter {
public:
    // The temporary files go into folder: beside the output, whose disk
    // will hold the store anyway, or, for a stream, TMPDIR (or /tmp).
    static Expected<StoreWriter, std::string> create(const std::string& folder);
    // The folder for a store written to a stream.
    ~StoreWriter();
    StoreWriter(StoreWriter&& other) noexcept;
    StoreWriter& operator=(StoreWriter&&) = delete;
    StoreWriter(const StoreWriter&) = delete;

    // False when the temporary file cannot take it (the disk is full).
    bool add(const RecordView& record);
    // The record added last is served under id and carries meta (the
    // store then keeps served ids: version 4). Ids are not checked here:
    // they must be unique and at most MAX_ITEM_ID.
    void add_item(std::uint64_t id, ItemMeta meta);
    // The store keeps served ids, next_id being above every id its records
    // have had (deleted ones' too), even when it has no item.
    void keep_next_id(std::uint64_t next_id) { next_id_ = std::max(next_id_.value_or(0), next_id); }
    // False when writing failed.
    bool finish(std::FILE* out);
    std::size_t size() const noexcept { return bands_.size(); }

private:
    bool add_code(const BandedView& code);

    StoreWriter(std::FILE* records, std::FILE* paths, std::string folder)
        : records_(records), paths_(paths), folder_(std::move(folder)) {}

    std::FILE* records_ = nullptr;
    std::FILE* paths_ = nullptr;
    // The code fingerprints, in the order of their records; made for the
    // first one.
    std::FILE* codes_ = nullptr;
    std::string folder_;
    std::vector<std::uint64_t> code_records_;  // which records (in the order added) have them
    std::uint64_t paths_size_ = 0;
    std::vector<std::uint8_t> bands_;
    std::vector<RecordSummary> summaries_;
    std::vector<StoreItem> items_;  // their records numbered in the order added
    std::optional<std::uint64_t> next_id_;  // set when the store keeps served ids
};

}  // namespace quorvelin

#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/engine.hpp"
#include "store/band_index.hpp"
#include "store/opened_store.hpp"
#include "store/record.hpp"

namespace quorvelin {

// The records of a run, numbered in the order they were added: fingerprinted
// files and text stores held in memory, binary stores read in place. Search
// visits only the records whose bands meet a query's.
class RecordSet {
public:
    void add(std::vector<Record>&& records);
    void add(std::shared_ptr<const OpenedStore> store);
    // Indexes the records added; call once all are, before searching.
    void seal();

    std::size_t size() const noexcept { return size_; }
    // Record i, or nothing when it is a damaged stored record (reported
    // once, by the store).
    std::optional<RecordView> view(std::size_t i) const;
    // What a search looks at first, without touching the record.
    RecordSummary summary(std::size_t i) const noexcept;

    // Asks every binary store among the records whether it is still whole
    // (each one found changed is reported once). Results computed before
    // this call, from records not changed() after it, are sound: call it
    // once what is to be printed has been copied, before printing it.
    void check_stores() const;
    // True when record i is in a store found changed.
    bool changed(std::size_t i) const noexcept;

    // Calls visit(j) for every record j >= first whose band is in bands (bit
    // b for band b; bands_meeting gives the bands a record can score with).
    template <class Visit>
    void for_each_in(std::uint64_t bands, std::size_t first, Visit&& visit) const {
        for (const Segment& segment : segments_) {
            const std::size_t end = segment.base + segment_size(segment);
            if (end <= first) continue;
            const std::size_t from = first > segment.base ? first - segment.base : 0;
            visit_bands(segment, bands, from, visit);
        }
    }

    // Calls visit(j) for every record j >= first that may score with query
    // (a superset of those meeting any rule the index serves, index_serves,
    // with the index's recall): through a store's index when it has
    // one in use, else as for_each_in with bands (those a search of query
    // visits). A record may be visited more than once. Ask indexes_whole()
    // once the candidates are gathered.
    template <class Visit>
    void for_each_candidate(const RecordView& query, std::uint64_t bands, std::size_t first, Visit&& visit) const {
        std::array<std::int64_t, INDEX_KEYS_MAX> keys;
        std::size_t key_count = 0;
        bool keyed = false;
        for (const Segment& segment : segments_) {
            const std::size_t end = segment.base + segment_size(segment);
            if (end <= first) continue;
            const std::size_t from = first > segment.base ? first - segment.base : 0;
            // A plain query has no keys: it meets every banded record.
            const StoreIndex* index = segment.store == nullptr ? nullptr : segment.store->index();
            if (index == nullptr || !query.banded() || !index->usable()) {
                visit_bands(segment, bands, from, visit);
                continue;
            }
            if (!keyed) {
                key_count = banded_keys(BandedView{query.length, query.band, query.fine, query.coarse}, keys);
                keyed = true;
            }
            const std::span<const std::int64_t> query_keys(keys.data(), key_count);
            // Keys shared by a great many records (a store full of copies of
            // one file) list each of them under every key: gathering and
            // sorting many times the bands' records costs more than scanning
            // the bands, which finds every pair. Below a few thousand
            // entries either is quick.
            constexpr std::uint64_t LISTED_PER_RECORD_SCANNED = 4;
            constexpr std::uint64_t LISTED_ALWAYS_GATHERED = 65536;
            const std::uint64_t most =
                std::max(LISTED_ALWAYS_GATHERED, LISTED_PER_RECORD_SCANNED * records_in(segment, bands, from));
            // Plain records have no keys: every search takes them.
            visit_bands(segment, 1, from, visit);
            const auto listed = index->for_each_listed(query_keys, most, [&](std::uint32_t k) {
                if (k >= from) visit(segment.base + k);
            });
            // An index found damaged answers no more, and keys listing too
            // many records give way to the scan: the bands are scanned
            // instead (what was visited already may come again), never a part
            // of the index trusted. An index cut under the search is caught
            // by indexes_whole().
            if (listed != StoreIndex::Listed::Whole) visit_bands(segment, bands, from, visit);
        }
    }

    // A query's sketches, which an index's sketches are held against.
    struct QuerySketches {
        unsigned band = 0;
        FilterSketch fine{};
        FilterSketch coarse{};
        std::uint32_t fine_bits = 0;
        std::uint32_t coarse_bits = 0;
    };
    static QuerySketches sketches_of(const RecordView& query);
    // False when record's store has an index in use and its sketches show
    // that record's filter cannot meet gate's rule with query's (sketch
    // agreement, filter_sketch.hpp); true otherwise, as for records of no
    // indexed store, plain ones, and when the index is found damaged (which
    // stops its use: indexes_whole() then tells the search to scan).
    bool sketch_allows(const QuerySketches& query, std::size_t record, const RecordSummary& summary,
                       const SketchGate& gate) const;

    // False once some store's index in use has shrunk since it was opened
    // (reported once by the store, which uses it no more): what candidates
    // were read from it since may be missing; search the bands again. One
    // system call per store: asked once per block of queries.
    bool indexes_whole() const {
        bool whole = true;
        for (const Segment& segment : segments_) {
            if (segment.store != nullptr && !segment.store->index_whole()) whole = false;
        }
        return whole;
    }

    // True when some store's index is in use.
    bool indexed() const noexcept {
        return std::any_of(segments_.begin(), segments_.end(), [](const Segment& segment) {
            return segment.store != nullptr && segment.store->index() != nullptr && segment.store->index()->usable();
        });
    }

private:
    struct Segment {
        std::size_t base = 0;
        std::vector<Record> records;
        std::vector<RecordSummary> summaries;  // of records, made by seal
        std::unique_ptr<BandIndex> index;
        std::shared_ptr<const OpenedStore> store;
    };
    const Segment& segment_of(std::size_t i) const noexcept;
    template <class Visit>
    static void visit_bands(const Segment& segment, std::uint64_t bands, std::size_t from, Visit& visit) {
        if (segment.store == nullptr) {
            check(segment.index != nullptr, "record set searched before it was sealed");
            segment.index->for_each_in(bands, from, [&](std::size_t k) { visit(segment.base + k); });
            return;
        }
        for (unsigned other = 0; other < STORE_BANDS; ++other) {
            if (((bands >> other) & 1) == 0) continue;
            segment.store->reader().prepare_band(other);
            const auto [low, high] = segment.store->reader().band_range(other);
            for (std::size_t k = std::max<std::size_t>(low, from); k < high; ++k) visit(segment.base + k);
        }
    }
    // The records of a store's segment from from on in bands.
    static std::uint64_t records_in(const Segment& segment, std::uint64_t bands, std::size_t from) {
        std::uint64_t count = 0;
        for (unsigned other = 0; other < STORE_BANDS; ++other) {
            if (((bands >> other) & 1) == 0) continue;
            const auto [low, high] = segment.store->reader().band_range(other);
            const std::size_t start = std::max<std::size_t>(low, from);
            if (high > start) count += high - start;
        }
        return count;
    }
    static std::size_t segment_size(const Segment& segment) noexcept {
        return segment.store != nullptr ? segment.store->reader().size() : segment.records.size();
    }
    std::vector<Segment> segments_;
    std::size_t size_ = 0;
};

}  // namespace quorvelin

/*
 * Keeps a run's records as a row of segments, each either a vector held in memory or one opened
 * store, and turns a record's number into a segment and a place within it. Adding extends that row
 * and the running total, which gives the next segment its base. Sealing then makes the summaries
 * and band index that searches of the in-memory segments need. The sketch test spares a search the
 * reading of filters that cannot match.
 */
#include "store/record_set.hpp"

#include <algorithm>
#include <cstring>

namespace quorvelin {

void RecordSet::add(std::vector<Record>&& records) {
    if (records.empty()) return;
    // Records in memory get a new segment after a store, so that numbers keep the order of adding:
    // files, a store, then files again make three segments.
    if (segments_.empty() || segments_.back().store != nullptr) {
        segments_.push_back(Segment{size_, {}, {}, nullptr, nullptr});
    }
    Segment& segment = segments_.back();
    size_ += records.size();
    // Dropping the index marks the segment as unsealed, since seal() passes over one that has an
    // index.
    segment.index.reset();
    // Records are large: a whole file's are taken over, not moved one by one.
    if (segment.records.empty()) {
        segment.records = std::move(records);
        return;
    }
    // Grown geometrically, never to the exact size: files come one at a
    // time, and an exact fit would move every record so far for each one.
    const std::size_t needed = segment.records.size() + records.size();
    if (needed > segment.records.capacity()) segment.records.reserve(std::max(needed, 2 * segment.records.capacity()));
    std::move(records.begin(), records.end(), std::back_inserter(segment.records));
}

void RecordSet::add(std::shared_ptr<const OpenedStore> store) {
    // Read before the pointer is moved into the segment below.
    const std::size_t count = store->reader().size();
    segments_.push_back(Segment{size_, {}, {}, nullptr, std::move(store)});
    size_ += count;
}

void RecordSet::seal() {
    for (Segment& segment : segments_) {
        if (segment.store != nullptr || segment.index != nullptr) continue;
        std::vector<unsigned> bands;
        bands.reserve(segment.records.size());
        // Records added after an earlier seal() find the old summaries still here; all are made
        // again so that summaries[k] stays the one of records[k].
        segment.summaries.clear();
        for (const Record& record : segment.records) {
            segment.summaries.push_back(summary_of(record.view()));
            bands.push_back(segment.summaries.back().band);
        }
        segment.index = std::make_unique<BandIndex>(bands);
    }
}

const RecordSet::Segment& RecordSet::segment_of(std::size_t i) const noexcept {
    // The last segment that starts at or before i.
    const auto after = std::upper_bound(segments_.begin(), segments_.end(), i,
                                        [](std::size_t index, const Segment& s) { return index < s.base; });
    // The first base is 0, so a segment precedes after for any i once one was added. An empty
    // store shares its base with the segment that follows it, and the later one is chosen: with
    // bases 0, 5 and 5, record 5 is in the third.
    return *(after - 1);
}

std::optional<RecordView> RecordSet::view(std::size_t i) const {
    const Segment& segment = segment_of(i);
    const std::size_t k = i - segment.base;
    if (segment.store != nullptr) return segment.store->reader().record(k);
    return segment.records[k].view();
}

RecordSummary RecordSet::summary(std::size_t i) const noexcept {
    const Segment& segment = segment_of(i);
    const std::size_t k = i - segment.base;
    if (segment.store != nullptr) return segment.store->reader().summary(k);
    check(k < segment.summaries.size(), "record set read before it was sealed");
    return segment.summaries[k];
}

}  // namespace quorvelin

namespace quorvelin {

void RecordSet::check_stores() const {
    for (const Segment& segment : segments_) {
        if (segment.store != nullptr) segment.store->whole();
    }
}

bool RecordSet::changed(std::size_t i) const noexcept {
    const Segment& segment = segment_of(i);
    return segment.store != nullptr && segment.store->changed();
}

RecordSet::QuerySketches RecordSet::sketches_of(const RecordView& query) {
    QuerySketches sketches;
    // A plain query keeps band 0, which sketch_allows() lets through.
    if (!query.banded()) return sketches;
    sketches.band = query.band;
    sketches.fine = filter_sketch(query.fine.bloom);
    sketches.coarse = filter_sketch(query.coarse.bloom);
    sketches.fine_bits = query.fine_bits;
    sketches.coarse_bits = query.coarse_bits;
    return sketches;
}

bool RecordSet::sketch_allows(const QuerySketches& query, std::size_t record, const RecordSummary& summary,
                              const SketchGate& gate) const {
    if (query.band == 0 || summary.band == 0) return true;
    const Segment& segment = segment_of(record);
    const StoreIndex* index = segment.store == nullptr ? nullptr : segment.store->index();
    if (index == nullptr) return true;
    const std::uint8_t* stored = index->sketches(static_cast<std::uint32_t>(record - segment.base));
    if (stored == nullptr) return true;
    // The filters that meet: at the finer modulus both carry.
    const FilterSketch* mine = nullptr;
    std::size_t theirs_offset = 0;
    std::uint32_t my_bits = 0;
    std::uint32_t their_bits = 0;
    // For a query of band 5, a record of band 5 is compared fine with fine, one of band 6 by its
    // fine sketch with the query's coarse one, and one of band 4 by its coarse sketch with the
    // query's fine one. The bit counts must come from the same filters as the sketches.
    if (summary.band == query.band) {
        mine = &query.fine;
        my_bits = query.fine_bits;
        their_bits = summary.fine_bits;
    } else if (summary.band == query.band + 1) {
        mine = &query.coarse;
        my_bits = query.coarse_bits;
        their_bits = summary.fine_bits;
    } else if (summary.band + 1U == query.band) {
        mine = &query.fine;
        my_bits = query.fine_bits;
        their_bits = summary.coarse_bits;
        // A record's fine sketch is stored first, its coarse one right after.
        theirs_offset = SKETCH_BYTES;
    } else {
        return true;  // bands apart: the bit counts rule the pair out before any filter is read
    }
    FilterSketch theirs;
    std::memcpy(theirs.data(), stored + theirs_offset, SKETCH_BYTES);
    return gate.passes(sketch_agreement(*mine, theirs), my_bits, their_bits);
}

}  // namespace quorvelin

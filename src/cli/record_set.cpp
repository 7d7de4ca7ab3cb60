/*
 * Puts records held in memory and records of opened stores under one run of indexes. Each
 * segment's base is the number of records added before it, so view can find the segment of an
 * index by binary search.
 */
#include "record_set.hpp"

#include <algorithm>

namespace quorvelin::cli {

void RecordSet::add(std::vector<Record>&& records) {
    if (records.empty()) return;
    // A store has a segment to itself, so records that follow one start a new segment; this keeps
    // indexes in the order of addition.
    if (segments_.empty() || segments_.back().store != nullptr) {
        segments_.push_back(Segment{size_, {}, nullptr, nullptr});
    }
    Segment& segment = segments_.back();
    size_ += records.size();
    // The index was built without the new records; seal must run again to make another.
    segment.index.reset();
    std::move(records.begin(), records.end(), std::back_inserter(segment.records));
}

void RecordSet::add(std::shared_ptr<const OpenedStore> store) {
    const std::size_t count = store->reader.size();
    segments_.push_back(Segment{size_, {}, nullptr, std::move(store)});
    size_ += count;
}

void RecordSet::seal() {
    for (Segment& segment : segments_) {
        if (segment.store != nullptr || segment.index != nullptr) continue;
        std::vector<unsigned> bands;
        bands.reserve(segment.records.size());
        for (const Record& record : segment.records) bands.push_back(record.view().band);
        segment.index = std::make_unique<BandIndex>(bands);
    }
}

std::optional<RecordView> RecordSet::view(std::size_t i) const {
    // The last segment that starts at or before i.
    const auto after = std::upper_bound(segments_.begin(), segments_.end(), i,
                                        [](std::size_t index, const Segment& s) { return index < s.base; });
    const Segment& segment = *(after - 1);
    // With bases 0, 10 and 25, index 12 falls in the second segment as its record 2. i must be
    // less than size_.
    const std::size_t k = i - segment.base;
    if (segment.store != nullptr) return segment.store->reader.record(k);
    return segment.records[k].view();
}

}  // namespace quorvelin::cli

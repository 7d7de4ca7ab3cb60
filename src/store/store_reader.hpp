#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "store/record.hpp"
#include "store/store_format.hpp"
#include "driver/engine.hpp"

namespace quorvelin {

// The records of a store's bytes, checked as they are read: the header when
// the store is opened, each record (its checksum, and everything a
// generated fingerprint satisfies) the first time it is asked for. A damaged
// record is reported once through on_damage and then left out.
class StoreReader {
public:
    using DamageReport = std::function<void(std::size_t record, const std::string& reason)>;

    static Expected<StoreReader, std::string> open(std::span<const std::uint8_t> bytes, DamageReport on_damage);

    std::size_t size() const noexcept { return count_; }
    // Records [first, last) of band (0 for plain records).
    std::pair<std::size_t, std::size_t> band_range(unsigned band) const noexcept {
        return {band_starts_[band], band_starts_[band + 1]};
    }
    // Record i, or nothing when it is damaged.
    std::optional<RecordView> record(std::size_t i) const;
    // The summary of record i, read without touching the record; checked
    // against the record when the record is.
    RecordSummary summary(std::size_t i) const noexcept;
    // The ids and metadata a server serves the records under (version 4),
    // in record order, checked when the store was opened; a record without
    // one is served under its number.
    const std::vector<StoreItem>& items() const noexcept { return items_; }
    // Above every id the store's records have had, when it keeps ids.
    std::optional<std::uint64_t> next_id() const noexcept { return next_id_; }
    // Maps in the pages of a band's records at once, before a search reads
    // them: one call instead of a page fault every few records. Once per
    // band; a hint only.
    void prepare_band(unsigned band) const;

private:
    StoreReader() = default;
    std::optional<std::string> damage_of(std::size_t i) const;
    RecordView view_of(std::size_t i) const noexcept;

    const std::uint8_t* record_bytes(std::size_t i) const noexcept {
        return bytes_.data() + STORE_HEADER_SIZE + count_ * STORE_SUMMARY_SIZE + i * STORE_RECORD_SIZE;
    }

    // The code fingerprint of record i, found among the code fingerprints
    // by its number; null when there is none with that number.
    const std::uint8_t* code_bytes(std::size_t i) const noexcept;
    std::optional<std::string> code_damage(std::size_t i) const;

    std::span<const std::uint8_t> bytes_;
    std::size_t count_ = 0;
    std::size_t code_count_ = 0;
    const std::uint8_t* codes_ = nullptr;
    bool paths_checked_ = true;
    bool flags_known_ = false;  // version 3: the summary's flags are bits, code among them
    std::array<std::uint64_t, STORE_BANDS + 1> band_starts_{};
    std::span<const std::uint8_t> paths_;
    DamageReport on_damage_;
    std::vector<StoreItem> items_;
    std::optional<std::uint64_t> next_id_;
    // Per record: 0 not yet checked, 1 sound, 2 damaged.
    std::unique_ptr<std::atomic<std::uint8_t>[]> states_;
    std::unique_ptr<std::atomic<bool>[]> prepared_ = std::make_unique<std::atomic<bool>[]>(STORE_BANDS);
};

}  // namespace quorvelin

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "store/index_format.hpp"
#include "driver/engine.hpp"

namespace quorvelin {

// A store's index read in place. The header, the size and the block
// checksums' own checksum are checked when it is opened; each block of
// buckets and entries the first time a search reads it. Once a block is
// found damaged, the index answers no more lookups (reported once through
// on_damage), so that a search never trusts a part it could not check.
class StoreIndex {
public:
    using DamageReport = std::function<void(const std::string& reason)>;

    // The index in bytes, when it belongs to the store of that identity.
    static Expected<StoreIndex, std::string> open(std::span<const std::uint8_t> bytes, const StoreIdentity& store,
                                                  DamageReport on_damage);

    // Calls visit(record) for every record listed under the buckets of keys,
    // some of them more than once. False, after reporting, when the index is
    // or turns out damaged; the records visited until then were read from
    // sound blocks.
    bool for_each_listed(std::span<const std::int64_t> keys, const std::function<void(std::uint32_t)>& visit) const;

    enum class Listed : std::uint8_t { Whole, Damaged, TooMany };
    // The same, stopping before a bucket that would take the entries listed
    // (repeats counted) past most: TooMany, some records visited.
    Listed for_each_listed(std::span<const std::int64_t> keys, std::uint64_t most,
                           const std::function<void(std::uint32_t)>& visit) const;

    // The record's two sketches (INDEX_SKETCH_SIZE bytes: its filter at m,
    // then at 2m), or nullptr, after reporting, when the index is or turns
    // out damaged.
    const std::uint8_t* sketches(std::uint32_t record) const;

    bool usable() const noexcept { return !damaged_->load(std::memory_order_acquire); }

private:
    StoreIndex() = default;
    // The entries of bucket, [first, last), or nothing when damaged.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> bucket_entries(std::uint64_t bucket) const;
    // Checks the blocks holding data bytes [start, end); false on damage.
    bool sound(std::uint64_t start, std::uint64_t end) const;
    void give_up(const std::string& reason) const;

    std::span<const std::uint8_t> bytes_;
    IndexLayout layout_{};
    unsigned bucket_bits_ = 0;
    std::uint64_t entries_ = 0;
    std::uint64_t records_ = 0;
    DamageReport on_damage_;
    // Per block: 0 not yet checked, 1 sound.
    std::unique_ptr<std::atomic<std::uint8_t>[]> checked_;
    std::unique_ptr<std::atomic<bool>> damaged_ = std::make_unique<std::atomic<bool>>(false);
};

}  // namespace quorvelin

#pragma once

#include <cstdint>
#include <span>

#include "algo/bloom.hpp"
#include "algo/entropy.hpp"

namespace quorvelin {

// Folds ASCII letters to lower case and every control byte except tab, line
// feed and carriage return to a space; bytes from 0x80 on are opaque.
constexpr std::uint8_t normalize_byte(std::uint8_t b) noexcept {
    if (b == 0x09 || b == 0x0A || b == 0x0D) return b;
    if (b < 0x20) return 0x20;
    if (b >= 0x41 && b <= 0x5A) return static_cast<std::uint8_t>(b + 0x20);
    return b;
}

// Filter of every 64-byte normalised window, tested from index 64 on, whose
// rolling hash is a multiple of modulus. A modulus of 0 is taken as 1: every
// tested window becomes a feature.
BloomFilter scan_features(std::span<const std::uint8_t> data, std::uint64_t modulus);

// The filters of a power-of-two modulus (fine) and of twice it (coarse), from
// one pass: equal to scan_features(data, modulus) and
// scan_features(data, 2 * modulus).
struct BandFilters {
    BloomFilter fine;
    BloomFilter coarse;

    // Adds the features of another piece of the same input.
    void merge(const BandFilters& other) noexcept {
        fine.merge(other.fine);
        coarse.merge(other.coarse);
    }
};
BandFilters scan_band_features(std::span<const std::uint8_t> data, std::uint64_t modulus);

// Receives the filter bits of a scan's features in batches, each feature
// once per time the scan inserts it: windows that repeat an earlier one may
// come again or be passed over, as they change no filter. Beside each, the
// rolling hash of its window: a feature of a scan at a power-of-two modulus
// is one at every power of two up to 2^countr_zero(hash) as well, so one
// scan at the finest modulus gives the features of all coarser ones.
class FeatureSink {
public:
    virtual void add(std::span<const WindowBits> features, std::span<const std::uint64_t> hashes) = 0;

protected:
    ~FeatureSink() = default;
};

// The scan of scan_features, handing each feature's bits to sink as well:
// the bits handed over, set in an empty filter, give exactly the filter
// returned.
BloomFilter scan_features_into(std::span<const std::uint8_t> data, std::uint64_t modulus, FeatureSink& sink);

// The same scans, with every byte also counted into counter (its base set
// to data's position in the input) for the input's entropy profile.
BloomFilter scan_features_counting(std::span<const std::uint8_t> data, std::uint64_t modulus,
                                   EntropyCounter& counter);
BandFilters scan_band_features_counting(std::span<const std::uint8_t> data, std::uint64_t modulus,
                                        EntropyCounter& counter);

}  // namespace quorvelin

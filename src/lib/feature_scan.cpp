#include "feature_scan.hpp"

#include <array>

#include "algo/buzhash.hpp"

namespace quorvelin {

BloomFilter scan_features(std::span<const std::uint8_t> data, std::uint64_t modulus) {
    BloomFilter filter;
    if (modulus == 0) modulus = 1;
    BuzHash hash;
    for (std::size_t i = 0; i < data.size(); ++i) {
        hash.roll(normalize_byte(data[i]));
        // The byte at index 63 completes the first window but is not tested.
        if (i >= WINDOW_SIZE && hash.is_trigger(modulus)) {
            // The window the hash covers is the last 64 input bytes, normalised.
            std::array<std::uint8_t, WINDOW_SIZE> window;
            const std::uint8_t* start = data.data() + i + 1 - WINDOW_SIZE;
            for (std::size_t k = 0; k < WINDOW_SIZE; ++k) window[k] = normalize_byte(start[k]);
            filter.insert(window);
        }
    }
    return filter;
}

}  // namespace quorvelin

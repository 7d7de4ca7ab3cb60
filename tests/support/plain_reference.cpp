/*
 * Computes a feature filter, an entropy profile, a similarity score and an edit distance directly,
 * one byte, block or table cell at a time. The functions keep no state between calls. The scans
 * and the score use shared helpers such as normalize_byte, entropy_level and mix_score, so a
 * change to one of those changes the results here too.
 */
#include "plain_reference.hpp"

#include <algorithm>
#include <array>
#include <numeric>

namespace quorvelin {

BloomFilter plain_scan_features(std::span<const std::uint8_t> data, std::uint64_t modulus) {
    BloomFilter filter;
    if (modulus == 0) modulus = 1;
    BuzHash hash;
    std::array<std::uint8_t, WINDOW_SIZE> window;
    for (std::size_t i = 0; i < data.size(); ++i) {
        hash.roll(normalize_byte(data[i]));
        // The byte at index 63 completes the first window but is not tested.
        if (i >= WINDOW_SIZE && hash.is_trigger(modulus)) {
            // Copies the WINDOW_SIZE bytes that end at i, normalized as they were for the hash.
            // Adding 1 before subtracting keeps the unsigned index from wrapping.
            for (std::size_t k = 0; k < WINDOW_SIZE; ++k) window[k] = normalize_byte(data[i + 1 - WINDOW_SIZE + k]);
            filter.insert(window);
        }
    }
    return filter;
}

EntropyProfile plain_compute_entropy_profile(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> levels;
    if (data.empty()) return pack_levels(levels);
    const std::size_t block = entropy_block_size(data.size());
    for (std::size_t start = 0; start < data.size(); start += block) {
        // The last block may be shorter, so its level is taken over its own size.
        const auto bytes = data.subspan(start, std::min(block, data.size() - start));
        ByteCounts counts{};
        for (std::uint8_t byte : bytes) ++counts[byte];
        levels.push_back(static_cast<std::uint8_t>(entropy_level(counts, bytes.size())));
    }
    return pack_levels(levels);
}

std::uint8_t similarity(const Fingerprint& a, const Fingerprint& b, float alpha) {
    return mix_score(entropy_similarity(a.entropy, b.entropy), jaccard_of_words(a.bloom, b.bloom), alpha);
}

std::vector<std::uint8_t> unpack_levels(std::span<const std::uint8_t> profile) {
    std::vector<std::uint8_t> levels;
    for (std::uint8_t byte : profile) {
        levels.push_back(static_cast<std::uint8_t>(byte >> 4));
        levels.push_back(static_cast<std::uint8_t>(byte & 0x0F));
    }
    return levels;
}

std::uint64_t plain_edit_distance(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
    if (x.empty()) return y.size();
    if (y.empty()) return x.size();
    // The shorter input spans the columns, which keeps both rows at its length plus one.
    const auto s = x.size() <= y.size() ? x : y;
    const auto t = x.size() <= y.size() ? y : x;
    std::vector<std::uint64_t> previous(s.size() + 1);
    std::vector<std::uint64_t> current(s.size() + 1);
    std::iota(previous.begin(), previous.end(), std::uint64_t{0});
    for (std::size_t i = 1; i <= t.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= s.size(); ++j) {
            const std::uint64_t substitution = previous[j - 1] + (s[j - 1] == t[i - 1] ? 0 : 1);
            // The candidates drop a byte of t, drop a byte of s, or pair the two. For s "ab" and t
            // "acb" the rows are 0 1 2, 1 0 1, 2 1 1 and 3 2 1, so the distance is 1.
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        std::swap(previous, current);
    }
    // The final swap has moved the finished row into previous.
    return previous[s.size()];
}

}  // namespace quorvelin

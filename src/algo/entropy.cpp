#include "entropy.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "utils/abort.hpp"

namespace quorvelin {
namespace {

constexpr unsigned MAX_LEVEL = 15;

unsigned block_level(std::span<const std::uint8_t> block) {
    std::array<std::uint32_t, 256> counts{};
    for (std::uint8_t byte : block) ++counts[byte];
    const float n = static_cast<float>(block.size());
    float entropy = 0.0F;
    for (std::uint32_t c : counts) {
        if (c == 0) continue;
        const float p = static_cast<float>(c) / n;
        // The product is rounded to float before the subtraction; the engine is
        // built without floating-point contraction so no FMA merges the two.
        const float term = p * log2f(p);
        entropy = entropy - term;
    }
    const float scaled = entropy * ENTROPY_LEVEL_SCALE;
    const auto level = static_cast<unsigned>(scaled);
    check(level <= MAX_LEVEL, "entropy level out of range");
    return level;
}

std::uint64_t levenshtein(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
    if (x.empty()) return y.size();
    if (y.empty()) return x.size();
    const auto s = x.size() <= y.size() ? x : y;
    const auto t = x.size() <= y.size() ? y : x;
    std::vector<std::uint64_t> previous(s.size() + 1);
    std::vector<std::uint64_t> current(s.size() + 1);
    std::iota(previous.begin(), previous.end(), std::uint64_t{0});
    for (std::size_t i = 1; i <= t.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= s.size(); ++j) {
            const std::uint64_t substitution = previous[j - 1] + (s[j - 1] == t[i - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        std::swap(previous, current);
    }
    return previous[s.size()];
}

}  // namespace

std::size_t entropy_block_size(std::size_t length) noexcept {
    return std::max(ENTROPY_MIN_BLOCK, length / ENTROPY_BLOCK_DIVISOR);
}

EntropyProfile compute_entropy_profile(std::span<const std::uint8_t> data) {
    EntropyProfile profile;
    if (data.empty()) return profile;
    const std::size_t block = entropy_block_size(data.size());
    const std::size_t blocks = (data.size() + block - 1) / block;
    profile.reserve((blocks + 1) / 2);
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::size_t start = k * block;
        const unsigned level = block_level(data.subspan(start, std::min(block, data.size() - start)));
        if (k % 2 == 0) {
            profile.push_back(static_cast<std::uint8_t>(level << 4));
        } else {
            profile.back() = static_cast<std::uint8_t>(profile.back() | level);
        }
    }
    return profile;
}

std::vector<std::uint8_t> unpack_levels(std::span<const std::uint8_t> profile) {
    std::vector<std::uint8_t> levels;
    levels.reserve(profile.size() * 2);
    for (std::uint8_t packed : profile) {
        levels.push_back(static_cast<std::uint8_t>(packed >> 4));
        levels.push_back(static_cast<std::uint8_t>(packed & 0x0F));
    }
    return levels;
}

float entropy_similarity(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const auto x = unpack_levels(a);
    const auto y = unpack_levels(b);
    const std::size_t longest = std::max(x.size(), y.size());
    if (longest == 0) return 1.0F;
    const std::uint64_t distance = levenshtein(x, y);
    return 1.0F - static_cast<float>(distance) / static_cast<float>(longest);
}

}  // namespace quorvelin

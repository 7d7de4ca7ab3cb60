#include "entropy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "utils/abort.hpp"

namespace quorvelin {
namespace {

constexpr unsigned MAX_LEVEL = 15;
constexpr std::size_t LEVEL_SYMBOLS = 16;

// Blocks at least this long are counted into four interleaved tables, so
// that a run of one byte value does not serialise on one counter.
constexpr std::size_t INTERLEAVED_COUNT_MIN_BLOCK = 256;
// Blocks shorter than this take the small-block path below.
constexpr std::size_t SMALL_BLOCK_LIMIT = 1024;
// Counts up to this value have their entropy terms remembered per block size.
constexpr std::size_t MEMO_MAX_COUNT = 4095;

using Counts = std::array<std::uint32_t, 256>;

// Zeroed scratch memory: inline up to Inline elements, else on the heap.
template <class T, std::size_t Inline>
class SmallBuffer {
public:
    explicit SmallBuffer(std::size_t size) {
        if (size > Inline) heap_.assign(size, T{});
        data_ = size > Inline ? heap_.data() : inline_.data();
        if (size <= Inline) std::fill(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size), T{});
    }
    SmallBuffer(const SmallBuffer&) = delete;
    SmallBuffer& operator=(const SmallBuffer&) = delete;

    T* data() noexcept { return data_; }

private:
    std::array<T, Inline> inline_;
    std::vector<T> heap_;
    T* data_;
};

// The levels of a packed profile, two per byte.
void unpack_into(std::span<const std::uint8_t> profile, std::uint8_t* levels) noexcept {
    for (std::size_t i = 0; i < profile.size(); ++i) {
        levels[2 * i] = static_cast<std::uint8_t>(profile[i] >> 4);
        levels[2 * i + 1] = static_cast<std::uint8_t>(profile[i] & 0x0F);
    }
}

Counts count_bytes(std::span<const std::uint8_t> block) noexcept {
    Counts counts{};
    if (block.size() < INTERLEAVED_COUNT_MIN_BLOCK) {
        for (std::uint8_t byte : block) ++counts[byte];
        return counts;
    }
    std::array<Counts, 4> lanes{};
    std::size_t i = 0;
    // Eight bytes per load, taken apart in registers: the loop is bound by
    // memory operations, and this halves them.
    for (; i + 8 <= block.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, block.data() + i, sizeof word);
        ++lanes[0][word & 0xFF];
        ++lanes[1][(word >> 8) & 0xFF];
        ++lanes[2][(word >> 16) & 0xFF];
        ++lanes[3][(word >> 24) & 0xFF];
        ++lanes[0][(word >> 32) & 0xFF];
        ++lanes[1][(word >> 40) & 0xFF];
        ++lanes[2][(word >> 48) & 0xFF];
        ++lanes[3][word >> 56];
    }
    for (; i < block.size(); ++i) ++lanes[0][block[i]];
    for (std::size_t v = 0; v < 256; ++v) counts[v] = lanes[0][v] + lanes[1][v] + lanes[2][v] + lanes[3][v];
    return counts;
}

// p * log2f(p) for p = c / n, each step rounded to float32. The product is
// rounded before the caller subtracts it (the engine is built without
// floating-point contraction, so no FMA merges the two).
float entropy_term(std::uint32_t c, float n) noexcept {
    const float p = static_cast<float>(c) / n;
    return p * log2f(p);
}

unsigned level_of(float entropy) {
    const float scaled = entropy * ENTROPY_LEVEL_SCALE;
    const auto level = static_cast<unsigned>(scaled);
    check(level <= MAX_LEVEL, "entropy level out of range");
    return level;
}

unsigned plain_block_level(std::span<const std::uint8_t> block) {
    std::array<std::uint32_t, 256> counts{};
    for (std::uint8_t byte : block) ++counts[byte];
    const float n = static_cast<float>(block.size());
    float entropy = 0.0F;
    for (std::uint32_t c : counts) {
        if (c == 0) continue;
        entropy = entropy - entropy_term(c, n);
    }
    return level_of(entropy);
}

// The terms of one block size, computed on first use: every block but the
// last has the same length, so a count seen again costs a table read instead
// of a logarithm. The summation order stays byte value 0 to 255.
class TermMemo {
public:
    explicit TermMemo(std::size_t block) : n_(static_cast<float>(block)) {
        terms_.resize(std::min(block, MEMO_MAX_COUNT) + 1);
        known_.resize(terms_.size());
    }

    float term(std::uint32_t c) {
        if (c >= terms_.size()) return entropy_term(c, n_);
        if (!known_[c]) {
            terms_[c] = entropy_term(c, n_);
            known_[c] = 1;
        }
        return terms_[c];
    }

private:
    float n_;
    std::vector<float> terms_;
    std::vector<std::uint8_t> known_;
};

template <class LevelOfBlock>
EntropyProfile pack_levels(std::span<const std::uint8_t> data, LevelOfBlock&& level_of_block) {
    EntropyProfile profile;
    if (data.empty()) return profile;
    const std::size_t block = entropy_block_size(data.size());
    const std::size_t blocks = (data.size() + block - 1) / block;
    profile.reserve((blocks + 1) / 2);
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::size_t start = k * block;
        const unsigned level = level_of_block(data.subspan(start, std::min(block, data.size() - start)));
        if (k % 2 == 0) {
            profile.push_back(static_cast<std::uint8_t>(level << 4));
        } else {
            profile.back() = static_cast<std::uint8_t>(profile.back() | level);
        }
    }
    return profile;
}

// Hyyrö's block formulation of Myers' bit-vector algorithm: one column of
// the dynamic programme per symbol of the text, 64 rows per word, the
// horizontal delta carried from word to word instead of an addition carry.
// Exact for unit costs.
class BitParallelDistance {
public:
    explicit BitParallelDistance(std::span<const std::uint8_t> pattern)
        : rows_(pattern.size()), words_((rows_ + 63) / 64), storage_(words_ * (LEVEL_SYMBOLS + 2)) {
        match_ = storage_.data();
        for (std::size_t i = 0; i < rows_; ++i) {
            match_[(pattern[i] & 0x0F) * words_ + i / 64] |= std::uint64_t{1} << (i % 64);
        }
    }

    std::uint64_t distance(std::span<const std::uint8_t> text) {
        // Profiles the library computes need at most five words; with the
        // count known at compile time the delta vectors live in registers.
        switch (words_) {
            case 1: return distance_with<1>(text);
            case 2: return distance_with<2>(text);
            case 3: return distance_with<3>(text);
            case 4: return distance_with<4>(text);
            case 5: return distance_with<5>(text);
            default: return columns(text, storage_.data() + LEVEL_SYMBOLS * words_, words_);
        }
    }

private:
    template <std::size_t Words>
    std::uint64_t distance_with(std::span<const std::uint8_t> text) const {
        std::array<std::uint64_t, 2 * Words> deltas;
        return columns(text, deltas.data(), std::integral_constant<std::size_t, Words>{});
    }

    // The dynamic programme, one column per text symbol. deltas holds the
    // vertical +1 and -1 bit vectors, words each; Count is a compile-time
    // constant where the caller can give one.
    template <class Count>
    std::uint64_t columns(std::span<const std::uint8_t> text, std::uint64_t* deltas, Count words) const {
        std::uint64_t* plus = deltas;
        std::uint64_t* minus = deltas + words;
        std::fill(plus, plus + words, ~std::uint64_t{0});
        std::fill(minus, minus + words, 0);
        const std::size_t last = words - 1;
        const unsigned last_bit = static_cast<unsigned>((rows_ - 1) % 64);
        std::uint64_t score = rows_;
        for (std::uint8_t symbol : text) {
            const std::uint64_t* match = &match_[(symbol & 0x0F) * words];
            // The horizontal delta entering each word from above, as a +1 bit
            // and a -1 bit; the top row grows by one per column.
            std::uint64_t carry_plus = 1;
            std::uint64_t carry_minus = 0;
            for (std::size_t w = 0; w < last; ++w) step(match[w], plus[w], minus[w], carry_plus, carry_minus);
            score += step(match[last], plus[last], minus[last], carry_plus, carry_minus, last_bit);
        }
        return score;
    }

    // One word of one column. Returns the change of the score at row bit
    // of this word (+1, 0 or -1 as an unsigned wrap) and updates the carries.
    static std::uint64_t step(std::uint64_t eq, std::uint64_t& plus, std::uint64_t& minus,
                              std::uint64_t& carry_plus, std::uint64_t& carry_minus, unsigned bit = 63) noexcept {
        const std::uint64_t xv = eq | minus;
        eq |= carry_minus;
        const std::uint64_t xh = (((eq & plus) + plus) ^ plus) | eq;
        std::uint64_t hp = minus | ~(xh | plus);
        std::uint64_t hn = plus & xh;
        const std::uint64_t delta = ((hp >> bit) & 1) - ((hn >> bit) & 1);
        const std::uint64_t out_plus = hp >> 63;
        const std::uint64_t out_minus = hn >> 63;
        hp = (hp << 1) | carry_plus;
        hn = (hn << 1) | carry_minus;
        plus = hn | ~(xv | hp);
        minus = hp & xv;
        carry_plus = out_plus;
        carry_minus = out_minus;
        return delta;
    }

    std::size_t rows_;
    std::size_t words_;
    // The match masks of the sixteen levels, then the two delta vectors; on
    // the stack for the profiles the library computes.
    SmallBuffer<std::uint64_t, 8 * (LEVEL_SYMBOLS + 2)> storage_;
    std::uint64_t* match_;
};

// Small blocks (inputs under 256 KiB): every term of the block size is
// tabled up front, a zero count reads +0.0 (subtracting it leaves the sum
// exactly as it was, as skipping does), and four blocks are summed side by
// side. Each block keeps its own strict byte-value order; only independent
// sums overlap, which hides the latency of each subtraction.
EntropyProfile small_block_profile(std::span<const std::uint8_t> data, std::size_t block) {
    constexpr std::size_t SIDE_BY_SIDE = 4;
    std::vector<float> terms(block + 1, 0.0F);
    for (std::uint32_t c = 1; c <= block; ++c) terms[c] = entropy_term(c, static_cast<float>(block));
    const std::size_t full_blocks = data.size() / block;
    std::vector<std::uint8_t> levels;
    levels.reserve(full_blocks + 1);
    std::size_t k = 0;
    for (; k + SIDE_BY_SIDE <= full_blocks; k += SIDE_BY_SIDE) {
        std::array<std::array<std::uint16_t, 256>, SIDE_BY_SIDE> counts{};
        for (std::size_t b = 0; b < SIDE_BY_SIDE; ++b) {
            for (std::uint8_t byte : data.subspan((k + b) * block, block)) ++counts[b][byte];
        }
        std::array<float, SIDE_BY_SIDE> entropy{};
        for (std::size_t v = 0; v < 256; ++v) {
            for (std::size_t b = 0; b < SIDE_BY_SIDE; ++b) entropy[b] = entropy[b] - terms[counts[b][v]];
        }
        for (float e : entropy) levels.push_back(static_cast<std::uint8_t>(level_of(e)));
    }
    for (; k * block < data.size(); ++k) {
        const std::size_t start = k * block;
        levels.push_back(static_cast<std::uint8_t>(plain_block_level(data.subspan(start, std::min(block, data.size() - start)))));
    }
    EntropyProfile profile((levels.size() + 1) / 2, 0);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        profile[i / 2] = static_cast<std::uint8_t>(profile[i / 2] | (i % 2 == 0 ? levels[i] << 4 : levels[i]));
    }
    return profile;
}

}  // namespace

std::size_t entropy_block_size(std::size_t length) noexcept {
    return std::max(ENTROPY_MIN_BLOCK, length / ENTROPY_BLOCK_DIVISOR);
}

EntropyProfile compute_entropy_profile(std::span<const std::uint8_t> data) {
    if (data.empty()) return {};
    const std::size_t full_block = entropy_block_size(data.size());
    if (full_block < SMALL_BLOCK_LIMIT) return small_block_profile(data, full_block);
    TermMemo memo(full_block);
    return pack_levels(data, [&](std::span<const std::uint8_t> block) {
        if (block.size() != full_block) return plain_block_level(block);
        const Counts counts = count_bytes(block);
        float entropy = 0.0F;
        for (std::uint32_t c : counts) {
            if (c != 0) entropy = entropy - memo.term(c);
        }
        return level_of(entropy);
    });
}

EntropyProfile plain_compute_entropy_profile(std::span<const std::uint8_t> data) {
    return pack_levels(data, plain_block_level);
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

std::uint64_t edit_distance(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
    // A shared prefix or suffix never changes a unit-cost edit distance.
    while (!x.empty() && !y.empty() && x.front() == y.front()) {
        x = x.subspan(1);
        y = y.subspan(1);
    }
    while (!x.empty() && !y.empty() && x.back() == y.back()) {
        x = x.first(x.size() - 1);
        y = y.first(y.size() - 1);
    }
    if (x.empty()) return y.size();
    if (y.empty()) return x.size();
    // The shorter sequence is the pattern: fewer words per column.
    if (x.size() > y.size()) std::swap(x, y);
    return BitParallelDistance(x).distance(y);
}

std::uint64_t plain_edit_distance(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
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

float entropy_similarity(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const std::size_t longest = 2 * std::max(a.size(), b.size());
    if (longest == 0) return 1.0F;
    SmallBuffer<std::uint8_t, 2 * 2 * 130> levels(2 * (a.size() + b.size()));
    unpack_into(a, levels.data());
    unpack_into(b, levels.data() + 2 * a.size());
    const std::uint64_t distance = edit_distance({levels.data(), 2 * a.size()}, {levels.data() + 2 * a.size(), 2 * b.size()});
    return 1.0F - static_cast<float>(distance) / static_cast<float>(longest);
}

}  // namespace quorvelin

#include "entropy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "algo/edit_distance.hpp"
#include "utils/check.hpp"
#include "utils/small_buffer.hpp"

namespace quorvelin {
namespace {

constexpr unsigned MAX_LEVEL = 15;

// Blocks at least this long are counted into four interleaved tables, so
// that a run of one byte value does not serialise on one counter.
constexpr std::size_t INTERLEAVED_COUNT_MIN_BLOCK = 256;
// Blocks shorter than this take the small-block path below.
constexpr std::size_t SMALL_BLOCK_LIMIT = 1024;
// Counts up to this value have their entropy terms remembered per block size.
constexpr std::size_t MEMO_MAX_COUNT = 4095;
// Longer blocks are counted a piece at a time: within a piece the counters
// are 32 bits wide (the fast loop), and the pieces add up in 64 bits.
constexpr std::size_t COUNT_PIECE = std::size_t{1} << 31;

using PieceCounts = std::array<std::uint32_t, 256>;

// The levels of a packed profile, two per byte.
void unpack_into(std::span<const std::uint8_t> profile, std::uint8_t* levels) noexcept {
    for (std::size_t i = 0; i < profile.size(); ++i) {
        levels[2 * i] = static_cast<std::uint8_t>(profile[i] >> 4);
        levels[2 * i + 1] = static_cast<std::uint8_t>(profile[i] & 0x0F);
    }
}

// A piece of under 2^32 bytes.
PieceCounts count_piece(std::span<const std::uint8_t> block) noexcept {
    PieceCounts counts{};
    if (block.size() < INTERLEAVED_COUNT_MIN_BLOCK) {
        for (std::uint8_t byte : block) ++counts[byte];
        return counts;
    }
    std::array<PieceCounts, 4> lanes{};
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
// floating-point contraction, so no FMA merges the two). A count converts to
// the same float32 whatever its integer width.
float entropy_term(std::uint64_t c, float n) noexcept {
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
    ByteCounts counts{};
    for (std::uint8_t byte : block) ++counts[byte];
    return entropy_level(counts, block.size());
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

    float term(std::uint64_t c) {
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

// The level of every block from `first` on, by level_of_block.
template <class LevelOfBlock>
void append_levels(std::span<const std::uint8_t> data, std::size_t block, std::size_t first,
                   std::vector<std::uint8_t>& levels, LevelOfBlock&& level_of_block) {
    for (std::size_t start = first * block; start < data.size(); start += block) {
        levels.push_back(
            static_cast<std::uint8_t>(level_of_block(data.subspan(start, std::min(block, data.size() - start)))));
    }
}

template <class LevelOfBlock>
EntropyProfile profile_by_blocks(std::span<const std::uint8_t> data, LevelOfBlock&& level_of_block) {
    std::vector<std::uint8_t> levels;
    if (!data.empty()) append_levels(data, entropy_block_size(data.size()), 0, levels, level_of_block);
    return pack_levels(levels);
}

// The terms c = 0..block of one small block size, zero counts reading
// +0.0. Kept per thread for the last block size: inputs under 32 KiB all
// have the smallest block, so a run over many small files computes these
// logarithms once per thread instead of once a file.
const std::vector<float>& small_block_terms(std::size_t block) {
    thread_local std::size_t tabled_block = 0;
    thread_local std::vector<float> terms;
    if (tabled_block != block) {
        terms.assign(block + 1, 0.0F);
        for (std::uint32_t c = 1; c <= block; ++c) terms[c] = entropy_term(c, static_cast<float>(block));
        tabled_block = block;
    }
    return terms;
}

// Small blocks (inputs under 256 KiB): every term of the block size is
// tabled up front, a zero count reads +0.0 (subtracting it leaves the sum
// exactly as it was, as skipping does), and four blocks are summed side by
// side. Each block keeps its own strict byte-value order; only independent
// sums overlap, which hides the latency of each subtraction.
//
// Byte values are taken VALUES_PER_WORD at a time, and a group of values no
// block of the four holds is passed over: a 64-byte block of text holds a
// few dozen of the 256, so most groups add only zero terms. The sums are
// those of every value in order, as the skipped terms are all +0.0. The
// counts read are cleared as they are, so the next four start from zero.
EntropyProfile small_block_profile(std::span<const std::uint8_t> data, std::size_t block) {
    constexpr std::size_t SIDE_BY_SIDE = 4;
    constexpr std::size_t VALUES_PER_WORD = sizeof(std::uint64_t) / sizeof(std::uint16_t);
    constexpr std::size_t WORDS = 256 / VALUES_PER_WORD;
    static_assert(WORDS == 64, "one bit per group of values in a 64-bit mask");
    const std::vector<float>& terms = small_block_terms(block);
    const std::size_t full_blocks = data.size() / block;
    std::vector<std::uint8_t> levels;
    levels.reserve(full_blocks + 1);
    std::array<std::array<std::uint16_t, 256>, SIDE_BY_SIDE> counts{};
    std::size_t k = 0;
    for (; k + SIDE_BY_SIDE <= full_blocks; k += SIDE_BY_SIDE) {
        for (std::size_t b = 0; b < SIDE_BY_SIDE; ++b) {
            for (std::uint8_t byte : data.subspan((k + b) * block, block)) ++counts[b][byte];
        }
        // Bit w: some block counts one of the values of word w.
        std::uint64_t held = 0;
        for (std::size_t w = 0; w < WORDS; ++w) {
            std::uint64_t any = 0;
            for (std::size_t b = 0; b < SIDE_BY_SIDE; ++b) {
                std::uint64_t word;
                std::memcpy(&word, counts[b].data() + VALUES_PER_WORD * w, sizeof word);
                any |= word;
            }
            held |= static_cast<std::uint64_t>(any != 0) << w;
        }
        std::array<float, SIDE_BY_SIDE> entropy{};
        for (; held != 0; held &= held - 1) {
            const std::size_t first = VALUES_PER_WORD * static_cast<std::size_t>(std::countr_zero(held));
            for (std::size_t v = first; v < first + VALUES_PER_WORD; ++v) {
                for (std::size_t b = 0; b < SIDE_BY_SIDE; ++b) entropy[b] = entropy[b] - terms[counts[b][v]];
            }
            for (std::size_t b = 0; b < SIDE_BY_SIDE; ++b) {
                std::fill_n(counts[b].data() + first, VALUES_PER_WORD, std::uint16_t{0});
            }
        }
        for (float e : entropy) levels.push_back(static_cast<std::uint8_t>(level_of(e)));
    }
    append_levels(data, block, k, levels, plain_block_level);
    return pack_levels(levels);
}

}  // namespace

EntropyProfile pack_levels(const std::vector<std::uint8_t>& levels) {
    EntropyProfile profile((levels.size() + 1) / 2, 0);
    for (std::size_t i = 0; i < levels.size(); ++i) {
        profile[i / 2] = static_cast<std::uint8_t>(profile[i / 2] | (i % 2 == 0 ? levels[i] << 4 : levels[i]));
    }
    return profile;
}

std::size_t entropy_block_size(std::size_t length) noexcept {
    return std::max(ENTROPY_MIN_BLOCK, length / ENTROPY_BLOCK_DIVISOR);
}

std::size_t entropy_profile_size(std::uint64_t length) noexcept {
    if (length == 0) return 0;
    const std::uint64_t block = entropy_block_size(length);
    const std::uint64_t blocks = length / block + (length % block != 0 ? 1 : 0);
    return static_cast<std::size_t>((blocks + 1) / 2);
}

EntropyProfile compute_entropy_profile(std::span<const std::uint8_t> data) {
    if (data.empty()) return {};
    const std::size_t full_block = entropy_block_size(data.size());
    if (full_block < SMALL_BLOCK_LIMIT) return small_block_profile(data, full_block);
    TermMemo memo(full_block);
    return profile_by_blocks(data, [&](std::span<const std::uint8_t> block) {
        if (block.size() != full_block) return plain_block_level(block);
        const ByteCounts counts = count_block_bytes(block);
        float entropy = 0.0F;
        for (std::uint64_t c : counts) {
            if (c != 0) entropy = entropy - memo.term(c);
        }
        return level_of(entropy);
    });
}

ByteCounts count_block_bytes(std::span<const std::uint8_t> block) noexcept {
    ByteCounts counts{};
    for (std::size_t start = 0; start < block.size(); start += COUNT_PIECE) {
        const PieceCounts piece = count_piece(block.subspan(start, std::min(COUNT_PIECE, block.size() - start)));
        for (std::size_t v = 0; v < 256; ++v) counts[v] += piece[v];
    }
    return counts;
}

unsigned entropy_level(const ByteCounts& counts, std::uint64_t block_length) {
    const float n = static_cast<float>(block_length);
    float entropy = 0.0F;
    for (std::uint64_t c : counts) {
        if (c == 0) continue;
        entropy = entropy - entropy_term(c, n);
    }
    return level_of(entropy);
}

bool EntropyCounter::suits(std::size_t length) noexcept {
    const std::size_t block = entropy_block_size(length);
    // A lane's count stays within 32 bits.
    return block >= MIN_BLOCK && block < COUNT_PIECE;
}

EntropyCounter::EntropyCounter(std::size_t length)
    : length_(length), block_(entropy_block_size(length)), block_end_(std::min(block_, length_)) {
    terms_.assign(std::min(block_, MEMO_MAX_COUNT) + 1, std::numeric_limits<float>::quiet_NaN());
    levels_.reserve(2 * entropy_profile_size(length));
}

void EntropyCounter::count_range(const std::uint8_t* piece, std::size_t first, std::size_t last) {
    while (first < last) {
        stop(first, last);  // ends the block first reaches the end of, if any
        const std::size_t end = std::min(last, block_end_ - base_);
        if (end - first >= INTERLEAVED_COUNT_MIN_BLOCK) {
            const PieceCounts counts = count_piece({piece + first, end - first});
            for (std::size_t v = 0; v < 256; ++v) lanes_[0][v] += counts[v];
        } else {
            for (std::size_t k = first; k < end; ++k) ++lanes_[0][piece[k]];
        }
        first = end;
    }
}

void EntropyCounter::end_block() {
    const std::size_t counted = block_end_ - block_start_;
    ByteCounts counts;
    for (std::size_t v = 0; v < 256; ++v) {
        counts[v] = std::uint64_t{lanes_[0][v]} + lanes_[1][v] + lanes_[2][v] + lanes_[3][v];
    }
    lanes_ = {};
    if (counted == block_) {
        // The same terms in the same order as entropy_level, remembered.
        const float n = static_cast<float>(block_);
        float entropy = 0.0F;
        for (const std::uint64_t c : counts) {
            if (c == 0) continue;
            float term;
            if (c < terms_.size()) {
                if (std::isnan(terms_[c])) terms_[c] = entropy_term(c, n);
                term = terms_[c];
            } else {
                term = entropy_term(c, n);
            }
            entropy = entropy - term;
        }
        levels_.push_back(static_cast<std::uint8_t>(level_of(entropy)));
    } else {
        levels_.push_back(static_cast<std::uint8_t>(entropy_level(counts, counted)));
    }
    block_start_ = block_end_;
    block_end_ = std::min(length_, block_end_ + block_);
}

EntropyProfile EntropyCounter::finish() {
    // The last block ends at the input's end, possibly short.
    if (block_start_ < length_) end_block();
    return pack_levels(levels_);
}

std::size_t level_count(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return 2 * std::max(a.size(), b.size());
}

float similarity_of_distance(std::uint64_t distance, std::size_t levels) noexcept {
    if (levels == 0) return 1.0F;
    return 1.0F - static_cast<float>(distance) / static_cast<float>(levels);
}

std::uint64_t bounded_level_distance(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                     std::uint64_t limit) {
    // Two levels per profile byte, two profiles: generated pairs never reach the heap.
    SmallBuffer<std::uint8_t, 2 * 2 * MAX_GENERATED_PROFILE> levels(2 * (a.size() + b.size()));
    unpack_into(a, levels.data());
    unpack_into(b, levels.data() + 2 * a.size());
    return bounded_edit_distance({levels.data(), 2 * a.size()}, {levels.data() + 2 * a.size(), 2 * b.size()}, limit);
}

float entropy_similarity(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const std::size_t levels = level_count(a, b);
    if (levels == 0) return 1.0F;
    return similarity_of_distance(bounded_level_distance(a, b, std::numeric_limits<std::uint64_t>::max()), levels);
}

}  // namespace quorvelin

#include "edit_distance.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <type_traits>
#include <vector>

#include "utils/small_buffer.hpp"

namespace quorvelin {
namespace {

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

    // The distance when it is at most limit, else a value above limit.
    std::uint64_t distance(std::span<const std::uint8_t> text, std::uint64_t limit) {
        // Profiles the library computes need at most five words; with the
        // count known at compile time the delta vectors live in registers.
        switch (words_) {
            case 1: return distance_with<1>(text, limit);
            case 2: return distance_with<2>(text, limit);
            case 3: return distance_with<3>(text, limit);
            case 4: return distance_with<4>(text, limit);
            case 5: return distance_with<5>(text, limit);
            default: return columns(text, storage_.data() + LEVEL_SYMBOLS * words_, words_, limit);
        }
    }

private:
    template <std::size_t Words>
    std::uint64_t distance_with(std::span<const std::uint8_t> text, std::uint64_t limit) const {
        std::array<std::uint64_t, 2 * Words> deltas;
        return columns(text, deltas.data(), std::integral_constant<std::size_t, Words>{}, limit);
    }

    // The dynamic programme, one column per text symbol. deltas holds the
    // vertical +1 and -1 bit vectors, words each; Count is a compile-time
    // constant where the caller can give one.
    template <class Count>
    std::uint64_t columns(std::span<const std::uint8_t> text, std::uint64_t* deltas, Count words,
                          std::uint64_t limit) const {
        std::uint64_t* plus = deltas;
        std::uint64_t* minus = deltas + words;
        std::fill(plus, plus + words, ~std::uint64_t{0});
        std::fill(minus, minus + words, 0);
        const std::size_t last = words - 1;
        const unsigned last_bit = static_cast<unsigned>((rows_ - 1) % 64);
        std::uint64_t score = rows_;
        // Neighbouring cells of the last row differ by at most one, so once
        // the score exceeds the limit by more than the columns still to come,
        // the distance is out of reach.
        std::uint64_t remaining = text.size();
        for (std::uint8_t symbol : text) {
            const std::uint64_t* match = &match_[(symbol & 0x0F) * words];
            // The horizontal delta entering each word from above, as a +1 bit
            // and a -1 bit; the top row grows by one per column.
            std::uint64_t carry_plus = 1;
            std::uint64_t carry_minus = 0;
            for (std::size_t w = 0; w < last; ++w) step(match[w], plus[w], minus[w], carry_plus, carry_minus);
            score += step(match[last], plus[last], minus[last], carry_plus, carry_minus, last_bit);
            --remaining;
            if (score > limit && score - limit > remaining) [[unlikely]]
                return score - remaining;
        }
        return score;
    }

    // One word of one column. Returns the change of the score at row bit
    // of this word (+1, 0 or -1 as an unsigned wrap) and updates the carries.
    static std::uint64_t step(std::uint64_t eq, std::uint64_t& plus, std::uint64_t& minus, std::uint64_t& carry_plus,
                              std::uint64_t& carry_minus, unsigned bit = 63) noexcept {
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

// Strips what a unit-cost distance does not depend on (a shared prefix or
// suffix) and orders the pair so that the shorter one is the pattern, then
// hands a non-empty pair to distance.
template <class Distance>
std::uint64_t trimmed_distance(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y, Distance&& distance) {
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
    if (x.size() > y.size()) std::swap(x, y);
    return distance(x, y);
}

}  // namespace

std::uint64_t edit_distance(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
    return bounded_edit_distance(x, y, std::numeric_limits<std::uint64_t>::max());
}

std::uint64_t bounded_edit_distance(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y,
                                    std::uint64_t limit) {
    return trimmed_distance(x, y, [&](std::span<const std::uint8_t> pattern, std::span<const std::uint8_t> text) {
        // The distance is at least the difference of the lengths.
        if (text.size() - pattern.size() > limit) return text.size() - pattern.size();
        return BitParallelDistance(pattern).distance(text, limit);
    });
}

}  // namespace quorvelin

#include "filter_bins.hpp"

#include <algorithm>
#include <bit>

namespace quorvelin {
namespace {

constexpr std::uint32_t EMPTY_BIN = 0xFFFFFFFFU;
constexpr std::uint32_t FIRST_BINS = 256;
static_assert(BLOOM_BITS / FIRST_BINS == 32);

// Walking backwards from the last filled bin, every empty bin meets its next
// filled one (circularly) before any other.
void fill_empty(std::uint32_t* values, std::size_t count, std::size_t last_filled) noexcept {
    std::uint32_t donor = values[last_filled];
    std::uint32_t distance = 0;
    for (std::size_t step = 1; step <= count; ++step) {
        const std::size_t bin = (last_filled + count - step) % count;
        if (values[bin] == EMPTY_BIN) {
            ++distance;
            values[bin] = donor | (distance << 13);
        } else if (values[bin] < (1U << 13)) {
            donor = values[bin];
            distance = 0;
        }
    }
}

// The second binning's permutation: multiplying by an odd number is a
// bijection modulo 2^13, and it sends neighbouring positions far apart, so
// its bins hold bits the first binning keeps in different bins.
constexpr std::uint32_t PERMUTED_FACTOR = 2533;
constexpr std::uint32_t PERMUTED_OFFSET = 1237;

// The inverse of PERMUTED_FACTOR modulo 2^13: a moved position's original.
constexpr std::uint32_t PERMUTED_INVERSE = [] {
    std::uint32_t inverse = 1;
    // Newton's step doubles the correct low bits: 1, 2, 4, 8, 16 > 13.
    for (int step = 0; step < 4; ++step) inverse *= 2 - PERMUTED_FACTOR * inverse;
    return inverse & (BLOOM_BITS - 1);
}();
static_assert((PERMUTED_FACTOR * PERMUTED_INVERSE) % BLOOM_BITS == 1);

// Set bits from which probing is the quicker way (measured with
// BM_Quorvelin_IndexKeys: the two cost the same near 1,200 bits; at 4,000,
// probing takes a third of the time).
constexpr std::uint32_t DENSE_PROBE_BITS = 1200;

// Two ways to the lowest moved position of each second bin, equal in what
// they give. Walking the set bits costs one step a bit; probing a bin's 32
// moved positions upwards stops at the first set one, after about 1 / density
// probes. Probing wins once about a seventh of the bits are set, which most
// filters of real files are.
void walk_permuted(FilterWords words, std::uint32_t* second) noexcept {
    std::fill(second, second + FIRST_BINS, EMPTY_BIN);
    for (std::size_t word = 0; word < BLOOM_WORDS; ++word) {
        for (std::uint64_t rest = words[word]; rest != 0; rest &= rest - 1) {
            const auto position = static_cast<std::uint32_t>(word * 64 + std::countr_zero(rest));
            const std::uint32_t moved = (position * PERMUTED_FACTOR + PERMUTED_OFFSET) & (BLOOM_BITS - 1);
            // EMPTY_BIN lies above every position.
            std::uint32_t& value = second[moved / 32];
            value = std::min(value, moved);
        }
    }
}

void probe_permuted(FilterWords words, std::uint32_t* second) noexcept {
    for (std::uint32_t bin = 0; bin < FIRST_BINS; ++bin) {
        std::uint32_t value = EMPTY_BIN;
        for (std::uint32_t moved = bin * 32; moved < bin * 32 + 32; ++moved) {
            const std::uint32_t position = ((moved - PERMUTED_OFFSET) * PERMUTED_INVERSE) & (BLOOM_BITS - 1);
            if ((words[position / 64] >> (position % 64)) & 1U) {
                value = moved;
                break;
            }
        }
        second[bin] = value;
    }
}

}  // namespace

bool bin_values(FilterWords words, std::uint32_t bins, BinValues& values) noexcept {
    std::size_t last_filled = FIRST_BINS;
    for (std::size_t bin = 0; bin < FIRST_BINS; ++bin) {
        const auto part = static_cast<std::uint32_t>(words[bin / 2] >> (32 * (bin % 2)));
        if (part == 0) {
            values[bin] = EMPTY_BIN;
        } else {
            values[bin] = static_cast<std::uint32_t>(bin * 32) + static_cast<std::uint32_t>(std::countr_zero(part));
            last_filled = bin;
        }
    }
    if (last_filled == FIRST_BINS) return false;
    fill_empty(values.data(), FIRST_BINS, last_filled);
    if (bins <= FIRST_BINS) return true;

    std::uint32_t* second = values.data() + FIRST_BINS;
    if (bit_count(words) >= DENSE_PROBE_BITS) {
        probe_permuted(words, second);
    } else {
        walk_permuted(words, second);
    }
    std::size_t last = FIRST_BINS;
    for (std::size_t bin = 0; bin < FIRST_BINS; ++bin) {
        if (second[bin] != EMPTY_BIN) last = bin;
    }
    fill_empty(second, FIRST_BINS, last);
    return true;
}

}  // namespace quorvelin

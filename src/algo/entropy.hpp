#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algo/edit_distance.hpp"

namespace quorvelin {

inline constexpr std::size_t ENTROPY_MIN_BLOCK = 64;
inline constexpr std::size_t ENTROPY_BLOCK_DIVISOR = 256;
inline constexpr float ENTROPY_LEVEL_SCALE = 1.875F;  // 15 levels over 8 bits per byte
// The longest profile any input gets, in bytes; the wire format allows longer.
inline constexpr std::size_t MAX_GENERATED_PROFILE = 130;

// Packed 4-bit levels, two per byte, the earlier block in the high nibble.
using EntropyProfile = std::vector<std::uint8_t>;

std::size_t entropy_block_size(std::size_t length) noexcept;
// The number of profile bytes an input of length bytes gets: at most
// MAX_GENERATED_PROFILE.
std::size_t entropy_profile_size(std::uint64_t length) noexcept;
EntropyProfile compute_entropy_profile(std::span<const std::uint8_t> data);
// Levels packed two per byte, the earlier in the high nibble; a lone last
// level takes the high nibble of a byte of its own.
EntropyProfile pack_levels(const std::vector<std::uint8_t>& levels);
// 1 - Levenshtein(levels a, levels b) / max length, in float32; 1.0 when both are empty.
float entropy_similarity(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The parts of entropy_similarity, for callers that need only to know
// whether a similarity reaches a bound: the number of levels of the longer
// profile, the levels' edit distance when it is at most limit (else a value
// above limit), and the similarity of a distance over that many levels.
std::size_t level_count(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
std::uint64_t bounded_level_distance(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                     std::uint64_t limit);
float similarity_of_distance(std::uint64_t distance, std::size_t levels) noexcept;

// How often each byte value occurs in one block. 64 bits wide: a block is
// 1/256 of the input, so from 1 TiB on a count can pass 2^32.
using ByteCounts = std::array<std::uint64_t, 256>;
ByteCounts count_block_bytes(std::span<const std::uint8_t> block) noexcept;
// The level of a block of block_length bytes with these counts, as every
// path computes it.
unsigned entropy_level(const ByteCounts& counts, std::uint64_t block_length);

// The entropy profile of an input counted by a pass that reads every byte
// for another purpose (the feature scan), in order: the counting rides on
// that pass's loads and overlaps its arithmetic instead of reading the input
// a second time. Positions are those of the whole input; a pass that reads
// it in pieces sets the base of each piece. The pass counts pairs of bytes
// that lie before stop(), and any other bytes with count_range; the profile
// equals compute_entropy_profile of the input.
class EntropyCounter {
public:
    // Inputs whose blocks are at least this long (256 KiB and longer): for
    // shorter blocks, clearing and adding up four tables per block costs
    // more than the pass it saves.
    static constexpr std::size_t MIN_BLOCK = 1024;
    static bool suits(std::size_t length) noexcept;

    explicit EntropyCounter(std::size_t length);

    void set_base(std::size_t base) noexcept { base_ = base; }
    // The piece position before which the current block ends (or the piece
    // does): ends the current block first when position is its end.
    std::size_t stop(std::size_t position, std::size_t piece_size) {
        if (base_ + position == block_end_ && block_start_ < block_end_) end_block();
        return std::min(piece_size, block_end_ - base_);
    }
    // The bytes at position and position + 1, both before stop(position).
    void count_pair(std::size_t position, std::uint8_t a, std::uint8_t b) noexcept {
        // Four tables, two for each parity of the pair, so that a run of one
        // byte value does not wait on its own last count.
        const std::size_t lane = position & 2;
        ++lanes_[lane][a];
        ++lanes_[lane + 1][b];
    }
    // The bytes of piece from position first up to last (not included).
    void count_range(const std::uint8_t* piece, std::size_t first, std::size_t last);
    EntropyProfile finish();

private:
    void end_block();

    std::size_t length_;
    std::size_t block_;
    std::size_t block_start_ = 0;
    std::size_t block_end_;  // the current block's end, the input's end for the last
    std::size_t base_ = 0;
    std::array<std::array<std::uint32_t, 256>, 4> lanes_{};
    std::vector<float> terms_;  // the terms of a full block's counts, as they are met
    std::vector<std::uint8_t> levels_;
};

}  // namespace quorvelin

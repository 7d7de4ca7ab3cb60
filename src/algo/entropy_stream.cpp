#include "entropy_stream.hpp"

#include <algorithm>

#include "utils/check.hpp"

namespace quorvelin {
namespace {

// Parts shorter than this are counted byte by byte: the block counter's
// fast loop pays for a table of 256 counts.
constexpr std::size_t SMALL_PART = 1024;

}  // namespace

EntropyStream::EntropyStream(std::uint64_t length) : block_(entropy_block_size(length)), remaining_(length) {
    levels_.reserve(2 * entropy_profile_size(length));
}

void EntropyStream::update(std::span<const std::uint8_t> piece) {
    check(piece.size() <= remaining_, "more bytes than the length given to the entropy stream");
    remaining_ -= piece.size();
    while (!piece.empty()) {
        const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(block_ - in_block_, piece.size()));
        const auto part = piece.first(taken);
        if (taken < SMALL_PART) {
            for (std::uint8_t byte : part) ++counts_[byte];
        } else {
            const ByteCounts counts = count_block_bytes(part);
            for (std::size_t v = 0; v < counts.size(); ++v) counts_[v] += counts[v];
        }
        in_block_ += taken;
        piece = piece.subspan(taken);
        if (in_block_ == block_) end_block();
    }
}

void EntropyStream::end_block() {
    levels_.push_back(static_cast<std::uint8_t>(entropy_level(counts_, in_block_)));
    counts_ = {};
    in_block_ = 0;
}

EntropyProfile EntropyStream::finish() {
    check(remaining_ == 0, "fewer bytes than the length given to the entropy stream");
    if (in_block_ != 0) end_block();  // the last block, shorter than the others
    return pack_levels(levels_);
}

}  // namespace quorvelin

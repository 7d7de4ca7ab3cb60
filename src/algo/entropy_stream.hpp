#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "entropy.hpp"

namespace quorvelin {

// The entropy profile of an input whose length is known in advance, from
// its bytes in pieces of any size: equal to compute_entropy_profile of the
// whole input. Memory is one block's counts and the levels.
class EntropyStream {
public:
    explicit EntropyStream(std::uint64_t length);

    // The pieces must add up to the length.
    void update(std::span<const std::uint8_t> piece);
    EntropyProfile finish();

private:
    void end_block();

    std::uint64_t block_;      // the block size of the length
    std::uint64_t remaining_;  // bytes of the input not yet counted
    std::uint64_t in_block_ = 0;
    ByteCounts counts_{};
    std::vector<std::uint8_t> levels_;
};

}  // namespace quorvelin

// The portable bit counts compiled for the popcnt instruction, which the
// x86-64 baseline lacks; chosen by the dispatch where the processor has it.
#include "bloom_kernels.hpp"

#if defined(__x86_64__)

#include <bit>

namespace quorvelin {

__attribute__((target("popcnt"))) std::uint32_t count_common_popcnt(const std::uint64_t* a,
                                                                    const std::uint64_t* b) noexcept {
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < BLOOM_WORDS; ++i) total += static_cast<std::uint32_t>(std::popcount(a[i] & b[i]));
    return total;
}

__attribute__((target("popcnt"))) std::uint32_t count_set_popcnt(const std::uint64_t* a) noexcept {
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < BLOOM_WORDS; ++i) total += static_cast<std::uint32_t>(std::popcount(a[i]));
    return total;
}

}  // namespace quorvelin

#endif

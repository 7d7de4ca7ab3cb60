#include <array>
#include <bit>

#include "bloom_kernels.hpp"

namespace quorvelin {

// The popcnt instruction where the processor has it, picked at load time;
// the same counts either way.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QUORVELIN_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define QUORVELIN_POPCOUNT_CLONES
#endif

QUORVELIN_POPCOUNT_CLONES
std::uint32_t count_common_portable(const std::uint64_t* a, const std::uint64_t* b) noexcept {
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < BLOOM_WORDS; ++i) total += static_cast<std::uint32_t>(std::popcount(a[i] & b[i]));
    return total;
}

QUORVELIN_POPCOUNT_CLONES
std::uint32_t count_set_portable(const std::uint64_t* a) noexcept {
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < BLOOM_WORDS; ++i) total += static_cast<std::uint32_t>(std::popcount(a[i]));
    return total;
}

void window_bits_portable(const std::uint8_t (*windows)[BLOOM_WINDOW], std::size_t count, WindowBits* bits) noexcept {
    for (std::size_t w = 0; w < count; ++w) {
        // The five chains are independent: written side by side, their
        // multiplies overlap instead of waiting on one another.
        std::array<std::uint64_t, BLOOM_HASHES> h = BLOOM_SEEDS;
        for (std::size_t k = 0; k < BLOOM_WINDOW; ++k) {
            for (std::size_t s = 0; s < BLOOM_HASHES; ++s) {
                h[s] = (std::rotl(h[s], 5) + windows[w][k]) * BLOOM_MULTIPLIER;
            }
        }
        for (std::size_t s = 0; s < BLOOM_HASHES; ++s) bits[w][s] = static_cast<std::uint16_t>(h[s] % BLOOM_BITS);
    }
}

}  // namespace quorvelin

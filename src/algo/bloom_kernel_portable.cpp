/*
 * Counts set bits over the BLOOM_WORDS words of one filter or of the AND of two, and turns every
 * window into BLOOM_HASHES bit positions, using rotate-add-multiply chains that differ only in
 * their seeds. The functions share no state.
 */
#include <array>
#include <bit>

#include "bloom_kernels.hpp"

namespace quorvelin {

std::uint32_t count_common_portable(const std::uint64_t* a, const std::uint64_t* b) noexcept {
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < BLOOM_WORDS; ++i) total += static_cast<std::uint32_t>(std::popcount(a[i] & b[i]));
    return total;
}

std::uint32_t count_set_portable(const std::uint64_t* a) noexcept {
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < BLOOM_WORDS; ++i) total += static_cast<std::uint32_t>(std::popcount(a[i]));
    return total;
}

void window_bits_portable(const std::uint8_t (*windows)[WINDOW_SIZE], std::size_t count, WindowBits* bits) noexcept {
    for (std::size_t w = 0; w < count; ++w) {
        // The five chains are independent: written side by side, their
        // multiplies overlap instead of waiting on one another.
        std::array<std::uint64_t, BLOOM_HASHES> h = BLOOM_SEEDS;
        for (std::size_t k = 0; k < WINDOW_SIZE; ++k) {
            for (std::size_t s = 0; s < BLOOM_HASHES; ++s) {
                h[s] = (std::rotl(h[s], 5) + windows[w][k]) * BLOOM_MULTIPLIER;
            }
        }
        // The remainder keeps each position below BLOOM_BITS, so the cast to 16 bits loses nothing
        // as long as BLOOM_BITS is at most 65536.
        for (std::size_t s = 0; s < BLOOM_HASHES; ++s) bits[w][s] = static_cast<std::uint16_t>(h[s] % BLOOM_BITS);
    }
}

}  // namespace quorvelin

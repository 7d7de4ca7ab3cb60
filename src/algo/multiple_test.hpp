#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace quorvelin {

// Exact "h is a multiple of m" without a division. With m = 2^k * d, d odd,
// and inv the inverse of d modulo 2^64, h is a multiple of m exactly when
// rotr(h * inv, k) <= (2^64 - 1) / m: multiplying by inv maps the multiples of
// d one-to-one onto 0 .. (2^64 - 1) / d, and the rotation moves any of the low
// k bits that are set to the top, above that bound.
class MultipleTest {
public:
    // modulus must be at least 1.
    explicit constexpr MultipleTest(std::uint64_t modulus) noexcept
        : shift_(std::countr_zero(modulus)),
          inverse_(odd_inverse(modulus >> shift_)),
          limit_(std::numeric_limits<std::uint64_t>::max() / modulus) {}

    constexpr bool operator()(std::uint64_t h) const noexcept { return std::rotr(h * inverse_, shift_) <= limit_; }

    // The same test for an odd modulus, where there is nothing to rotate.
    constexpr bool odd_modulus_test(std::uint64_t h) const noexcept { return h * inverse_ <= limit_; }
    constexpr bool modulus_is_odd() const noexcept { return shift_ == 0; }

private:
    static constexpr std::uint64_t odd_inverse(std::uint64_t d) noexcept {
        // Newton's iteration doubles the correct low bits each step; d is its
        // own inverse modulo 8, so five steps reach 96 > 64 bits.
        std::uint64_t x = d;
        for (int step = 0; step < 5; ++step) x *= 2 - d * x;
        return x;
    }

    int shift_;
    std::uint64_t inverse_;
    std::uint64_t limit_;
};

}  // namespace quorvelin
